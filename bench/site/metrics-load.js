'use strict';
// /api/ecosystem/metrics against a static file with the same bytes, both from one service process
// on loopback, each under 200 requests kept in flight. Two interleaved rounds; best of each.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');

const SECONDS = Number(process.env.BENCH_SECONDS || 5);
const CONCURRENCY = 200;
const GOAL = 0.8;
const ROOT = path.resolve(__dirname, '..', '..');

function startService(publicDir, dataDir) {
  const code = `
    const { startServer } = require(${JSON.stringify(path.join(ROOT, 'service/src/server.js'))});
    startServer({ host: '127.0.0.1', port: 0, dataDir: ${JSON.stringify(dataDir)}, publicDir: ${JSON.stringify(publicDir)},
      log: { info() {}, warn() {}, error: console.error } }).then((s) => console.log('URL ' + s.url));`;
  const child = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /URL (\S+)/.exec(out);
      if (m) resolve({ child, url: m[1] });
    });
    child.once('exit', (c) => reject(new Error(`service exited ${c}`)));
  });
}

function load(url, seconds) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  const deadline = Date.now() + seconds * 1000;
  let done = 0;
  let failed = 0;
  const one = () => new Promise((resolve) => {
    http.get(url, { agent }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode === 200) done += 1;
        else failed += 1;
        resolve();
      });
    }).on('error', () => { failed += 1; resolve(); });
  });
  const worker = async () => { while (Date.now() < deadline) await one(); };
  const start = process.hrtime.bigint();
  return Promise.all(Array.from({ length: CONCURRENCY }, worker)).then(() => {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    agent.destroy();
    return { rate: done / secs, failed };
  });
}

(async () => {
  const publicDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-site-public-'));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-site-data-'));
  const { child, url } = await startService(publicDir, dataDir);
  try {
    const body = await (await fetch(`${url}/api/ecosystem/metrics`)).text();
    fs.writeFileSync(path.join(publicDir, 'metrics.json'), body);
    const targets = { endpoint: `${url}/api/ecosystem/metrics`, static: `${url}/metrics.json` };
    await load(targets.static, 1); // warm up
    const best = { endpoint: 0, static: 0 };
    for (let round = 0; round < 2; round++) {
      for (const name of ['static', 'endpoint']) {
        const r = await load(targets[name], SECONDS);
        if (r.failed) throw new Error(`${name}: ${r.failed} requests failed`);
        best[name] = Math.max(best[name], r.rate);
      }
    }
    const ratio = best.endpoint / best.static;
    console.log(`metrics endpoint, ${CONCURRENCY} in flight, ${body.length}-byte answer:`);
    console.log(`  /api/ecosystem/metrics  ${best.endpoint.toFixed(0)} req/s`);
    console.log(`  same JSON, static file  ${best.static.toFixed(0)} req/s (baseline)`);
    console.log(`  ratio ${ratio.toFixed(2)}× (goal ≥ ${GOAL}×) ${ratio >= GOAL ? 'ok' : 'MISSED'}`);
    process.exitCode = ratio >= GOAL ? 0 : 1;
  } finally {
    child.kill('SIGTERM');
    fs.rmSync(publicDir, { recursive: true, force: true });
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(`metrics bench failed: ${err.stack || err}`);
  process.exit(1);
});

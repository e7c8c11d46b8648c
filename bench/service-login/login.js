'use strict';
// Login p99 for the right password, measured twice in one run against the same service:
//   - baseline: nobody else is trying;
//   - under attack: 40 wrong guesses for the same codename are always in flight from one address
//     (each guesser sends its next guess as soon as the last is answered).
// The owner logs in from another loopback address (127.0.0.2), as a person elsewhere would.
// Goal: p99 under attack below 1 s. The service runs with the production password cost.
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const LOGINS = Number(process.env.BENCH_LOGINS || 40);
const GUESSERS = 40;
const GOAL_P99_MS = 1000;

// The guessers keep their connections open, as a determined client would.
const guessAgent = new http.Agent({ keepAlive: true, maxSockets: 40 });

function post(port, route, body, localAddress, agent = false) {
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: route, method: 'POST', localAddress, agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(text);
  });
}

function startService() {
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /\{"port":(\d+)\}/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.once('exit', (code) => reject(new Error(`service exited with ${code}`)));
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function ownerLogins(port) {
  const times = [];
  for (let i = 0; i < LOGINS; i++) {
    const start = performance.now();
    const status = await post(port, '/api/auth/login', { codename: 'owner', password: 'the right password' }, '127.0.0.2');
    if (status !== 200) throw new Error(`owner login answered ${status}`);
    times.push(performance.now() - start);
  }
  return times.sort((a, b) => a - b);
}

// Child mode: 40 guessers for the owner's codename until SIGTERM; prints the answers it got.
async function guess(port) {
  let running = true;
  const answers = new Map();
  process.on('SIGTERM', () => { running = false; });
  const guesser = async (g) => {
    for (let n = 0; running; n++) {
      const status = await post(port, '/api/auth/login', { codename: 'owner', password: `guess ${g}-${n}` }, '127.0.0.1', guessAgent);
      answers.set(status, (answers.get(status) || 0) + 1);
    }
  };
  const all = Array.from({ length: GUESSERS }, (_, g) => guesser(g));
  process.stdout.write('started\n');
  await Promise.all(all);
  guessAgent.destroy();
  process.stdout.write(JSON.stringify([...answers]) + '\n');
}

if (process.argv[2] === 'guess') {
  guess(Number(process.argv[3])).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else (async () => {
  const service = await startService();
  const { port } = service;
  try {
    const signup = await post(port, '/api/auth/signup', { codename: 'owner', password: 'the right password' }, '127.0.0.2');
    if (signup !== 200) throw new Error(`sign-up answered ${signup}`);
    const baseline = await ownerLogins(port);

    // The guessers run in their own process, so that their flood does not delay the owner's side
    // of the measurement.
    const guessing = spawn(process.execPath, [__filename, 'guess', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => guessing.stdout.once('data', resolve));
    const attacked = await ownerLogins(port);
    guessing.kill('SIGTERM');
    const [answers] = await new Promise((resolve) => {
      let out = '';
      guessing.stdout.on('data', (d) => { out += d; });
      guessing.once('exit', () => resolve([new Map(JSON.parse(out.trim().split('\n').pop()))]));
    });

    const fmt = (x) => x.toFixed(1);
    console.log(`login: ${LOGINS} logins with the right password from another address, production password cost`);
    console.log(`${''.padEnd(34)}${'p50, ms'.padStart(10)}${'p99, ms'.padStart(10)}`);
    console.log(`${'baseline (nobody guessing)'.padEnd(34)}${fmt(percentile(baseline, 50)).padStart(10)}${fmt(percentile(baseline, 99)).padStart(10)}`);
    console.log(`${`${GUESSERS} wrong guesses in parallel`.padEnd(34)}${fmt(percentile(attacked, 50)).padStart(10)}${fmt(percentile(attacked, 99)).padStart(10)}`);
    console.log(`guesses answered: ${[...answers].map(([s, n]) => `${n}x ${s}`).join(', ')}`);
    const ok = percentile(attacked, 99) < GOAL_P99_MS;
    console.log(`p99 under attack: ${fmt(percentile(attacked, 99))} ms (goal < ${GOAL_P99_MS} ms) ${ok ? 'met' : 'MISSED'}`);
    process.exitCode = ok ? 0 : 1;
  } finally {
    service.child.kill('SIGTERM');
  }
})().catch((err) => {
  console.error(`login bench failed: ${err.stack || err}`);
  process.exit(2);
});

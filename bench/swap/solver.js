'use strict';
// The reference solver's intent → quote round trip over the realtime socket on loopback: 1,000
// sealed intents one after another, each timed from the emit until its sealed quote is opened.
// Baseline in the same run: a `swap_accept` for an unknown quote, which takes the same door and
// checks but no envelope, no X25519 and no quote.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { io } = require('socket.io-client');
const { startServer } = require('../../service/src/server');
const { sealTo, openWith, rawPublic, rawPrivate } = require('../../service/test/support-tsw1');

const INTENTS = Number(process.env.INTENTS || 1000);
const quiet = { info() {}, warn() {}, error: (m) => console.error(m) };

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const fmt = (ms) => `${ms.toFixed(3)} ms`;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-swap-bench-'));
  const solver = crypto.generateKeyPairSync('x25519');
  fs.writeFileSync(path.join(dir, 'solver.key'), rawPrivate(solver.privateKey).toString('hex'));
  const settingsFile = path.join(dir, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({
    ...JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8')),
    swapSolver: { enabled: true, keyFile: 'solver.key' },
  }));
  const open = { capacity: 1e9, refillPerSecond: 1e9 };
  const server = await startServer({
    dataDir: path.join(dir, 'data'), settingsFile, log: quiet, passwordCost: 1 << 12,
    swapLimits: { swap_intent: open, swap_accept: open },
  });
  const socket = io(server.url, { transports: ['websocket'], forceNew: true, reconnection: false, extraHeaders: {} });
  try {
    const res = await fetch(`${server.url}/api/auth/signup`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ codename: 'benchswapper', password: 'bench-password-1' }),
    });
    if (!res.ok) throw new Error(`sign-up: ${res.status}`);
    const cookie = res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
    socket.io.opts.extraHeaders = { cookie };
    socket.disconnect().connect();
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
    const solverRaw = rawPublic(solver.publicKey);

    function once(event) {
      return new Promise((resolve) => socket.once(event, resolve));
    }
    async function intentRoundTrip() {
      const id = crypto.randomBytes(16).toString('hex');
      const intent = {
        intent_type: 1, client_id: id, from_mint: 'So11111111111111111111111111111111111111112',
        to_mint: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', amount_in: 1500000000, min_out: 0, trigger_price: null,
        max_slippage_bps: 50, expiry_ts: Date.now() + 900000, user_pubkey: null, memo: '',
      };
      const t0 = performance.now();
      const { blob, eph } = sealTo(JSON.stringify(intent), solverRaw);
      const answer = Promise.race([once('swap_quote'), once('dize_error')]);
      socket.emit('swap_intent', { request_id: id, kind: 'market', blob: blob.toString('base64') });
      const quote = await answer;
      if (!quote.blob) throw new Error(`solver refused: ${JSON.stringify(quote)}`);
      openWith(Buffer.from(quote.blob, 'base64'), eph.privateKey);
      return performance.now() - t0;
    }
    async function baselineRoundTrip() {
      const t0 = performance.now();
      const answer = once('dize_error');
      socket.emit('swap_accept', { request_id: 'f'.repeat(32), quote_id: 'none' });
      await answer;
      return performance.now() - t0;
    }

    // The solver holds at most 32 open quotes per socket; a fresh socket every 30 intents keeps it
    // quoting. Warm-up first, then interleaved measurement so both see the same machine.
    const intents = [];
    const baseline = [];
    const WARMUP = 100;
    for (let i = 0; i < WARMUP + INTENTS; i++) {
      if (i % 30 === 0) {
        socket.disconnect().connect();
        await once('connect');
      }
      const quoted = await intentRoundTrip();
      const refused = await baselineRoundTrip();
      if (i < WARMUP) continue;
      intents.push(quoted);
      baseline.push(refused);
    }
    intents.sort((a, b) => a - b);
    baseline.sort((a, b) => a - b);
    console.log(`solver intent → quote over loopback, ${INTENTS} intents (seal, relay, open, quote, seal, open):`);
    console.log(`  p50 ${fmt(percentile(intents, 50))}, p99 ${fmt(percentile(intents, 99))}, max ${fmt(intents.at(-1))}`);
    console.log(`baseline: refused swap_accept round trip (same door, no crypto):`);
    console.log(`  p50 ${fmt(percentile(baseline, 50))}, p99 ${fmt(percentile(baseline, 99))}`);
    console.log(`  quote p50 = ${(percentile(intents, 50) / percentile(baseline, 50)).toFixed(2)} × baseline p50`);
  } finally {
    socket.disconnect();
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

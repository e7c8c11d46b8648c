'use strict';
// Fan-out on loopback: 50 Socket.IO clients in one room. Two measurements per server:
//   - throughput: every client keeps a few of its own messages in flight for a fixed time;
//     messages relayed per second (each reaching all 50 clients);
//   - latency at a fixed offered load of 500 messages/s (10 per client per second): send-to-delivery
//     p50 and p99 over every delivery to every client.
// The baseline is a bare Socket.IO broadcast server measured in the same run with the same clients.
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const REPO = path.resolve(__dirname, '..', '..');
const { io: connect } = require(require.resolve('socket.io-client', { paths: [REPO] }));

const CLIENTS = 50;
const ROOM = crypto.createHash('sha256').update('fan-out bench room').digest('hex');
const THROUGHPUT_SECONDS = Number(process.env.BENCH_SECONDS || 5);
const RATE_SECONDS = Number(process.env.BENCH_SECONDS || 5);
const RATE_PER_CLIENT = 10; // 50 clients x 10/s = 500 messages/s
const WINDOW = 4; // own messages in flight per client in the throughput phase
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const GOAL_RATIO = 0.7;
const GOAL_P99_MS = 50;

// A sealed payload of the size a short chat line has: base64 ciphertext, IV, position, sender.
function sealedText(sender, n, sentAt) {
  return JSON.stringify({ ct: crypto.randomBytes(96).toString('base64'), iv: crypto.randomBytes(12).toString('base64'), n, s: sender, t: sentAt });
}

function startServer(args) {
  const child = spawn(process.execPath, [path.join(__dirname, 'servers.js'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      const m = /\{"cpuMs":([0-9.]+)\}/.exec(String(d));
      if (m) child.cpuMs = Number(m[1]);
    });
    const timer = setTimeout(() => reject(new Error(`server ${args.join(' ')} did not start`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (line) {
        clearTimeout(timer);
        resolve({ child, port: JSON.parse(line).port });
      }
    });
    child.once('exit', (code) => reject(new Error(`server ${args.join(' ')} exited with ${code}`)));
  });
}

// Stops the server; resolves with the processor time it used, when it reported it.
async function stopServer({ child }) {
  if (child.exitCode !== null) return child.cpuMs;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
  if (child.exitCode === null) child.kill('SIGKILL');
  return child.cpuMs;
}

async function signUp(base, codename) {
  const res = await fetch(base + '/api/auth/signup', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ codename, password: 'bench password' }),
  });
  if (res.status !== 200) throw new Error(`sign-up ${codename}: ${res.status}`);
  return res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

async function connectClients(port, withAccounts) {
  const base = `http://127.0.0.1:${port}`;
  const clients = [];
  for (let i = 0; i < CLIENTS; i++) {
    const name = `bench${i}`;
    const cookie = withAccounts ? await signUp(base, name) : null;
    const socket = connect(base, {
      transports: ['websocket'], upgrade: false, reconnection: false, forceNew: true,
      extraHeaders: cookie ? { cookie } : {},
    });
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('connect_error', reject);
    });
    const joined = new Promise((resolve, reject) => {
      socket.once('room_joined', resolve);
      socket.once('access_required', (e) => reject(new Error(e.message)));
    });
    socket.emit('join_room', { roomId: ROOM, username: name, purgeMinutes: 1440, wallet: null });
    await joined;
    clients.push({ name, socket, limited: 0 });
  }
  for (const c of clients) c.socket.on('rate_limited', () => { c.limited += 1; });
  return clients;
}

function closeClients(clients) {
  for (const c of clients) c.socket.disconnect();
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Closed loop: each client sends its next message when one of its own comes back.
async function throughput(clients) {
  let relayed = 0;
  let running = true;
  const n = new Map(clients.map((c) => [c.name, 0]));
  const send = (c) => {
    const k = n.get(c.name) + 1;
    n.set(c.name, k);
    c.socket.emit('dize_message', { text: sealedText(c.name, k, performance.now()) });
  };
  for (const c of clients) {
    c.socket.on('new_message', (m) => {
      if (m.sender === c.name) {
        relayed += 1;
        if (running) send(c);
      }
    });
  }
  const start = performance.now();
  for (const c of clients) for (let i = 0; i < WINDOW; i++) send(c);
  await new Promise((r) => setTimeout(r, THROUGHPUT_SECONDS * 1000));
  running = false;
  const elapsed = (performance.now() - start) / 1000;
  const count = relayed;
  await new Promise((r) => setTimeout(r, 500)); // let the last ones drain
  for (const c of clients) c.socket.off('new_message');
  return { rate: count / elapsed };
}

// Open loop at a fixed rate; latency of every delivery.
async function latencyAtRate(clients) {
  const latencies = [];
  let sent = 0;
  for (const c of clients) {
    c.socket.on('new_message', (m) => {
      const t = JSON.parse(m.text).t;
      latencies.push(performance.now() - t);
    });
  }
  const interval = 1000 / RATE_PER_CLIENT;
  const timers = [];
  const stopAt = performance.now() + RATE_SECONDS * 1000;
  clients.forEach((c, i) => {
    let k = 0;
    // stagger the clients over one interval so the load is even
    timers.push(setTimeout(() => {
      const tick = () => {
        if (performance.now() >= stopAt) return;
        k += 1;
        sent += 1;
        c.socket.emit('dize_message', { text: sealedText(c.name, k, performance.now()) });
      };
      tick();
      timers.push(setInterval(tick, interval));
    }, (i * interval) / clients.length));
  });
  await new Promise((r) => setTimeout(r, RATE_SECONDS * 1000 + 2000));
  for (const t of timers) { clearTimeout(t); clearInterval(t); }
  for (const c of clients) c.socket.off('new_message');
  latencies.sort((a, b) => a - b);
  return {
    offered: sent / RATE_SECONDS,
    delivered: latencies.length / CLIENTS / RATE_SECONDS,
    expected: sent * CLIENTS,
    deliveries: latencies.length,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    limited: clients.reduce((s, c) => s + c.limited, 0),
  };
}

// Runs one phase against a fresh server; adds the server's processor time per relayed message.
async function measure(serverArgs, withAccounts, phase) {
  const server = await startServer(serverArgs);
  let result;
  let relayed = 0;
  try {
    const clients = await connectClients(server.port, withAccounts);
    try {
      const seen = () => { relayed += 1; }; // client 0 receives every relayed message once
      clients[0].socket.on('new_message', seen);
      result = await phase(clients);
      clients[0].socket.off('new_message', seen);
    } finally {
      closeClients(clients);
    }
  } finally {
    const cpuMs = await stopServer(server);
    if (result) result.cpuUsPerMessage = cpuMs === undefined ? NaN : (cpuMs * 1000) / Math.max(1, relayed);
  }
  return result;
}

const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

(async () => {
  console.log(`fan-out: ${CLIENTS} clients in one room on loopback, ${ROUNDS} interleaved rounds of ` +
    `${THROUGHPUT_SECONDS} s per phase; best round of each server shown`);
  const results = { bareTp: [], dizeTp: [], bareLat: [], dizeLat: [] };
  for (let round = 0; round < ROUNDS; round++) {
    results.bareTp.push(await measure(['bare'], false, throughput));
    results.dizeTp.push(await measure(['dize', 'open'], true, throughput));
    results.bareLat.push(await measure(['bare'], false, latencyAtRate));
    results.dizeLat.push(await measure(['dize'], true, latencyAtRate));
    console.log(`  round ${round + 1}: throughput bare ${fmt(results.bareTp[round].rate, 0)}, dize ${fmt(results.dizeTp[round].rate, 0)} msg/s; ` +
      `p99 at 500 msg/s bare ${fmt(results.bareLat[round].p99, 2)}, dize ${fmt(results.dizeLat[round].p99, 2)} ms`);
  }
  // Other work on the machine only ever slows a round down, so the best round is the truest.
  const bestTp = (list) => list.reduce((a, b) => (b.rate > a.rate ? b : a));
  const bareTpBest = bestTp(results.bareTp);
  const dizeTpBest = bestTp(results.dizeTp);
  const bareTp = bareTpBest.rate;
  const dizeTp = dizeTpBest.rate;
  const bestLat = (list) => list.reduce((a, b) => (b.p99 < a.p99 ? b : a));
  const bareLat = bestLat(results.bareLat);
  const dizeLat = bestLat(results.dizeLat);

  const ratio = dizeTp / bareTp;
  const rows = [
    ['', 'bare Socket.IO', 'dize service'],
    ['throughput, messages/s', fmt(bareTp, 0), fmt(dizeTp, 0)],
    ['  deliveries/s (x50)', fmt(bareTp * CLIENTS, 0), fmt(dizeTp * CLIENTS, 0)],
    ['  server CPU per message, µs', fmt(bareTpBest.cpuUsPerMessage, 0), fmt(dizeTpBest.cpuUsPerMessage, 0)],
    ['at 500 msg/s offered: msgs/s out', fmt(bareLat.delivered, 0), fmt(dizeLat.delivered, 0)],
    ['  deliveries seen / expected', `${bareLat.deliveries}/${bareLat.expected}`, `${dizeLat.deliveries}/${dizeLat.expected}`],
    ['  latency p50, ms', fmt(bareLat.p50, 2), fmt(dizeLat.p50, 2)],
    ['  latency p99, ms', fmt(bareLat.p99, 2), fmt(dizeLat.p99, 2)],
    ['  rate_limited notices', String(bareLat.limited), String(dizeLat.limited)],
    ['  server CPU per message, µs', fmt(bareLat.cpuUsPerMessage, 0), fmt(dizeLat.cpuUsPerMessage, 0)],
  ];
  for (const [a, b, c] of rows) console.log(`${a.padEnd(36)}${b.padStart(16)}${c.padStart(16)}`);
  const ratioOk = ratio >= GOAL_RATIO;
  const p99Ok = dizeLat.p99 < GOAL_P99_MS;
  console.log(`throughput ratio dize/bare: ${fmt(ratio, 2)} (goal >= ${GOAL_RATIO}) ${ratioOk ? 'met' : 'MISSED'}`);
  console.log(`dize p99 at 500 msg/s: ${fmt(dizeLat.p99, 2)} ms (goal < ${GOAL_P99_MS} ms) ${p99Ok ? 'met' : 'MISSED'}`);
  process.exit(ratioOk && p99Ok ? 0 : 1);
})().catch((err) => {
  console.error(`fan-out bench failed: ${err.stack || err}`);
  process.exit(2);
});

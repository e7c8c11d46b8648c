'use strict';
// Fan-out on loopback: 50 clients in one room. Two measurements per server:
//   - throughput: every client keeps a few of its own messages in flight for a fixed time;
//     messages relayed per second (each reaching all 50 clients);
//   - latency at a fixed offered load of 500 messages/s (10 per client per second): send-to-delivery
//     p50 and p99 over every delivery to every client.
// The baseline is a bare Socket.IO broadcast server measured in the same run with the same clients.
// The clients speak the Socket.IO wire protocol over plain WebSockets and read only what they need
// from each frame, so that 25,000 deliveries a second do not make the harness the bottleneck.
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const { Client, sealedText, SENT_AT } = require('../lib/wire-client');

const CLIENTS = 50;
const ROOM = crypto.createHash('sha256').update('fan-out bench room').digest('hex');
const PHASE_SECONDS = Number(process.env.BENCH_SECONDS || 5);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const RATE_PER_CLIENT = 10; // 50 clients x 10/s = 500 messages/s
const WINDOW = 4; // own messages in flight per client in the throughput phase
const GOAL_RATIO = 0.7;
const GOAL_P99_MS = 50;

function startServer(args) {
  const child = spawn(process.execPath, [path.join(__dirname, 'servers.js'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server ${args.join(' ')} did not start`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const port = /\{"port":(\d+)\}/.exec(out);
      if (port && !child.port) {
        clearTimeout(timer);
        child.port = Number(port[1]);
        resolve({ child, port: child.port });
      }
      const cpu = /\{"cpuMs":([0-9.]+)\}/.exec(out);
      if (cpu) child.cpuMs = Number(cpu[1]);
    });
    child.once('exit', (code) => reject(new Error(`server ${args.join(' ')} exited with ${code}`)));
  });
}

// Stops the server; resolves with the processor time it reported having used.
async function stopServer({ child }) {
  if (child.exitCode === null) {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (child.exitCode === null) child.kill('SIGKILL');
  }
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
  const clients = [];
  for (let i = 0; i < CLIENTS; i++) {
    const client = new Client(`bench${i}`);
    const cookie = withAccounts ? await signUp(`http://127.0.0.1:${port}`, client.name) : null;
    await client.connect(port, cookie);
    const joined = client.waitFor('room_joined');
    client.emit('join_room', { roomId: ROOM, username: client.name, purgeMinutes: 1440, wallet: null });
    await joined;
    clients.push(client);
  }
  return clients;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Closed loop: each client sends its next message when one of its own comes back.
async function throughput(clients) {
  let relayed = 0;
  let running = true;
  for (const c of clients) {
    let n = 0;
    c.send = () => c.emit('dize_message', { text: sealedText(c.name, ++n, performance.now()) });
    c.onDelivery = (raw) => {
      if (raw.includes(c.senderTag)) {
        relayed += 1;
        if (running) c.send();
      }
    };
  }
  const start = performance.now();
  for (const c of clients) for (let i = 0; i < WINDOW; i++) c.send();
  await sleep(PHASE_SECONDS * 1000);
  running = false;
  const rate = relayed / ((performance.now() - start) / 1000);
  await sleep(500); // let the last ones drain before the server stops
  return { rate };
}

// Open loop at a fixed rate; latency of every delivery to every client.
async function latencyAtRate(clients) {
  const latencies = [];
  let sent = 0;
  for (const c of clients) {
    c.onDelivery = (raw) => {
      const m = SENT_AT.exec(raw);
      if (m) latencies.push(performance.now() - Number(m[1]));
    };
  }
  const interval = 1000 / RATE_PER_CLIENT;
  const stopAt = performance.now() + PHASE_SECONDS * 1000;
  const timers = [];
  clients.forEach((c, i) => {
    let n = 0;
    // the clients are staggered over one interval so that the load is even
    timers.push(setTimeout(() => {
      const tick = () => {
        if (performance.now() >= stopAt) return;
        sent += 1;
        c.emit('dize_message', { text: sealedText(c.name, ++n, performance.now()) });
      };
      tick();
      timers.push(setInterval(tick, interval));
    }, (i * interval) / clients.length));
  });
  await sleep(PHASE_SECONDS * 1000 + 2000);
  for (const t of timers) clearInterval(t);
  latencies.sort((a, b) => a - b);
  return {
    offered: sent / PHASE_SECONDS,
    expected: sent * CLIENTS,
    deliveries: latencies.length,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    limited: clients.reduce((s, c) => s + c.limited, 0),
  };
}

// One phase against a fresh server, with the server's processor time per relayed message.
async function measure(serverArgs, withAccounts, phase) {
  const server = await startServer(serverArgs);
  let result;
  let relayed = 0;
  try {
    const clients = await connectClients(server.port, withAccounts);
    server.child.kill('SIGUSR2'); // count the server's processor time from here
    await sleep(100);
    try {
      result = await phase(clients);
      relayed = result.rate ? result.rate * PHASE_SECONDS : result.expected / CLIENTS;
    } finally {
      for (const c of clients) c.close();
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
    `${PHASE_SECONDS} s per phase; best round of each server shown`);
  const results = { bareTp: [], dizeTp: [], bareLat: [], dizeLat: [] };
  for (let round = 0; round < ROUNDS; round++) {
    results.bareTp.push(await measure(['bare'], false, throughput));
    results.dizeTp.push(await measure(['dize', 'open'], true, throughput));
    results.bareLat.push(await measure(['bare'], false, latencyAtRate));
    results.dizeLat.push(await measure(['dize'], true, latencyAtRate));
    console.log(`  round ${round + 1}: throughput bare ${fmt(results.bareTp[round].rate, 0)}, ` +
      `dize ${fmt(results.dizeTp[round].rate, 0)} msg/s; p99 at 500 msg/s bare ` +
      `${fmt(results.bareLat[round].p99, 2)}, dize ${fmt(results.dizeLat[round].p99, 2)} ms`);
  }
  // Other work on the machine only ever slows a round down, so the best round is the truest.
  const best = (list, better) => list.reduce((a, b) => (better(b, a) ? b : a));
  const bareTp = best(results.bareTp, (a, b) => a.rate > b.rate);
  const dizeTp = best(results.dizeTp, (a, b) => a.rate > b.rate);
  const bareLat = best(results.bareLat, (a, b) => a.p99 < b.p99);
  const dizeLat = best(results.dizeLat, (a, b) => a.p99 < b.p99);

  const ratio = dizeTp.rate / bareTp.rate;
  const rows = [
    ['', 'bare Socket.IO', 'dize service'],
    ['throughput, messages/s', fmt(bareTp.rate, 0), fmt(dizeTp.rate, 0)],
    ['  deliveries/s (x50)', fmt(bareTp.rate * CLIENTS, 0), fmt(dizeTp.rate * CLIENTS, 0)],
    ['  server CPU per message, µs', fmt(bareTp.cpuUsPerMessage, 0), fmt(dizeTp.cpuUsPerMessage, 0)],
    ['at 500 msg/s offered: sent msgs/s', fmt(bareLat.offered, 0), fmt(dizeLat.offered, 0)],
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

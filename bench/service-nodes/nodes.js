'use strict';
// Several nodes on loopback, measured in one run against one node (the baseline):
//   1. 50 clients in one room at 500 msg/s offered: one node, then two nodes + Redis (25/25):
//      send-to-delivery p50/p99 over every delivery, and server processor time per message per node;
//   2. the same on two nodes with Redis killed and restarted mid-run: deliveries lost (every message
//      must reach every client once, filled from the store after the outage);
//   3. BENCH_ROOMS (1,000) rooms x 5 clients over two nodes at 1,000 msg/s in total: p99.
// Every scenario's nodes share one store: a fresh database on a throwaway PostgreSQL (or, with
// BENCH_ENGINE=sqlite, one SQLite file).
// On one 2-core machine throughput cannot show scale; what splits between nodes is the fan-out
// work, so the figure that matters is processor time per message per node.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const REPO = path.resolve(__dirname, '..', '..');
const { Client, sealedText, SENT_AT } = require('../lib/wire-client');
const { startRedis } = require(path.join(REPO, 'service', 'scripts', 'redis-node.js'));
const { startPgCluster } = require(path.join(REPO, 'service', 'scripts', 'pg-cluster.js'));

const ENGINE = process.env.BENCH_ENGINE || 'postgres';
let pg = null;
let databases = 0;
async function freshDatabase() {
  if (ENGINE !== 'postgres') return '';
  pg ||= await startPgCluster();
  databases += 1;
  return pg.createDatabase(`nodes_bench_${databases}`);
}

const PHASE_SECONDS = Number(process.env.BENCH_SECONDS || 8);
const ROOMS = Number(process.env.BENCH_ROOMS || 1000);
const GOAL_P99_MS = 50;
const GOAL_CPU_RATIO = 0.6;

const MESSAGE_ID = /"id":(\d+)/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startNode(dataDir, redisUrl, databaseUrl) {
  const prof = process.env.BENCH_PROFILE_DIR ? ['--cpu-prof', '--cpu-prof-dir', process.env.BENCH_PROFILE_DIR] : [];
  const child = spawn(process.execPath, [...prof, path.join(__dirname, 'node-server.js'), dataDir, redisUrl || '', databaseUrl], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('node did not start')), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const port = /\{"port":(\d+)\}/.exec(out);
      if (port && !child.port) {
        clearTimeout(timer);
        child.port = Number(port[1]);
        resolve(child);
      }
      const cpu = /\{"cpuMs":([0-9.]+)\}/.exec(out);
      if (cpu) child.cpuMs = Number(cpu[1]);
    });
    child.once('exit', (code) => child.port || reject(new Error(`node exited with ${code}`)));
  });
}

async function stopNode(child) {
  if (child.exitCode === null) {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(8000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  return child.cpuMs;
}

let accounts = 0;
async function signUp(port) {
  accounts += 1;
  const codename = `nb${process.pid % 1000}x${accounts}`;
  const res = await fetch(`http://127.0.0.1:${port}/api/auth/signup`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ codename, password: 'bench password' }),
  });
  if (res.status !== 200) throw new Error(`sign-up: ${res.status} ${await res.text()}`);
  return { codename, cookie: res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ') };
}

// `layout`: one entry per room, the node index of each of its clients. One account per room.
async function connectClients(nodes, layout, accountPer) {
  const clients = [];
  let r = 0;
  for (const placement of layout) {
    const room = crypto.createHash('sha256').update(`nodes bench ${r++}`).digest('hex');
    let roomAccount = null;
    for (const nodeIndex of placement) {
      const port = nodes[nodeIndex].port;
      // a person each in the one big room; one account per small room (5 tabs of one person,
      // sessions being valid on every node), so that sign-ups do not dominate the set-up
      const account = accountPer === 'room' ? (roomAccount ||= await signUp(port)) : await signUp(port);
      const c = new Client(account.codename);
      await c.connect(port, account.cookie);
      const joined = c.waitFor('room_joined');
      c.emit('join_room', { roomId: room, username: account.codename, purgeMinutes: 1440, wallet: null });
      await joined;
      c.room = room;
      clients.push(c);
    }
  }
  return clients;
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : NaN;
}

// Open loop: `rate` messages/s in total, spread evenly over the senders; every delivery timed and
// recorded per client by id. `during(elapsedMs)` may disturb the run (a Redis restart).
async function offeredLoad(clients, senders, rate, { during } = {}) {
  const latencies = [];
  const seen = clients.map(() => new Set());
  const sentIds = new Map(); // room -> count sent
  clients.forEach((c, i) => {
    c.onDelivery = (raw) => {
      const t = SENT_AT.exec(raw);
      if (t) latencies.push(performance.now() - Number(t[1]));
      const id = MESSAGE_ID.exec(raw);
      if (id) seen[i].add(Number(id[1]));
    };
  });
  let sent = 0;
  const perSender = rate / senders.length;
  const interval = 1000 / perSender;
  const start = performance.now();
  const stopAt = start + PHASE_SECONDS * 1000;
  const timers = [];
  senders.forEach((c, i) => {
    let n = 0;
    timers.push(setTimeout(() => {
      const tick = () => {
        if (performance.now() >= stopAt) return;
        sent += 1;
        sentIds.set(c.room, (sentIds.get(c.room) || 0) + 1);
        c.emit('dize_message', { text: sealedText(c.name, ++n, performance.now()) });
      };
      tick();
      timers.push(setInterval(tick, interval));
    }, (i * interval) / senders.length));
  });
  if (during) timers.push(setTimeout(during, (PHASE_SECONDS * 1000) / 2));
  await sleep(PHASE_SECONDS * 1000 + 4000);
  for (const t of timers) clearInterval(t);
  latencies.sort((a, b) => a - b);
  // every client should have every message of its room exactly once
  let expected = 0;
  let got = 0;
  clients.forEach((c, i) => {
    expected += sentIds.get(c.room) || 0;
    got += seen[i].size;
  });
  return {
    offered: sent / PHASE_SECONDS,
    sent,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    deliveries: latencies.length,
    expected,
    lost: expected - got,
    duplicates: latencies.length - got,
    limited: clients.reduce((s, c) => s + c.limited, 0),
  };
}

async function scenario({ nodeCount, layout, rate, restartRedis = false, sendersPerRoom = Infinity, accountPer = 'client' }) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dize-nodes-bench-'));
  const redis = nodeCount > 1 ? await startRedis() : null;
  const databaseUrl = await freshDatabase();
  const nodes = [];
  let result;
  try {
    for (let i = 0; i < nodeCount; i++) nodes.push(await startNode(dataDir, redis?.url, databaseUrl));
    const clients = await connectClients(nodes, layout, accountPer);
    const senders = [];
    const perRoom = new Map();
    for (const c of clients) {
      const n = perRoom.get(c.room) || 0;
      if (n < sendersPerRoom) senders.push(c);
      perRoom.set(c.room, n + 1);
    }
    for (const n of nodes) n.kill('SIGUSR2');
    await sleep(200);
    try {
      result = await offeredLoad(clients, senders, rate, {
        during: restartRedis ? () => redis.stop().then(() => sleep(1000)).then(() => redis.start()) : undefined,
      });
    } finally {
      for (const c of clients) c.close();
    }
  } finally {
    const cpu = [];
    for (const n of nodes) cpu.push(await stopNode(n));
    if (result) result.cpuUsPerMessagePerNode = cpu.map((ms) => (ms * 1000) / Math.max(1, result.sent));
    await redis?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  return result;
}

const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

(async () => {
  console.log(`several nodes: ${PHASE_SECONDS} s per phase, Redis adapter, one shared store (${ENGINE})`);
  const oneRoom = (nodeCount) => [Array.from({ length: 50 }, (_, i) => i % nodeCount)];
  // BENCH_ONLY=1 or 2: that one-room scenario alone; BENCH_ONLY=many: the many rooms alone (for profiling with BENCH_PROFILE_DIR)
  const manyLayout = Array.from({ length: ROOMS }, (_, r) => [0, 1, 0, 1, 0].map((x) => (x + r) % 2));
  if (process.env.BENCH_ONLY === 'many') {
    console.log(await scenario({ nodeCount: 2, layout: manyLayout, rate: 1000, accountPer: 'room' }));
    pg?.stop();
    process.exit(0);
  }
  if (process.env.BENCH_ONLY) {
    const count = Number(process.env.BENCH_ONLY);
    console.log(await scenario({ nodeCount: count, layout: oneRoom(count), rate: 500 }));
    pg?.stop();
    process.exit(0);
  }
  const one = await scenario({ nodeCount: 1, layout: oneRoom(1), rate: 500 });
  const two = await scenario({ nodeCount: 2, layout: oneRoom(2), rate: 500 });
  const outage = await scenario({ nodeCount: 2, layout: oneRoom(2), rate: 500, restartRedis: true });
  const many = await scenario({ nodeCount: 2, layout: manyLayout, rate: 1000, accountPer: 'room' });

  const rows = [
    ['', 'one node', 'two nodes', 'two + outage', `${ROOMS}x5 two`],
    ['offered, msg/s', fmt(one.offered, 0), fmt(two.offered, 0), fmt(outage.offered, 0), fmt(many.offered, 0)],
    ['latency p50, ms', fmt(one.p50, 2), fmt(two.p50, 2), fmt(outage.p50, 2), fmt(many.p50, 2)],
    ['latency p99, ms', fmt(one.p99, 2), fmt(two.p99, 2), fmt(outage.p99, 2), fmt(many.p99, 2)],
    ['deliveries lost', String(one.lost), String(two.lost), String(outage.lost), String(many.lost)],
    ['deliveries repeated', String(one.duplicates), String(two.duplicates), String(outage.duplicates), String(many.duplicates)],
    ['rate_limited notices', String(one.limited), String(two.limited), String(outage.limited), String(many.limited)],
    ['CPU per message per node, µs', one.cpuUsPerMessagePerNode.map((x) => fmt(x, 0)).join('/'),
      two.cpuUsPerMessagePerNode.map((x) => fmt(x, 0)).join('/'), outage.cpuUsPerMessagePerNode.map((x) => fmt(x, 0)).join('/'),
      many.cpuUsPerMessagePerNode.map((x) => fmt(x, 0)).join('/')],
  ];
  for (const [a, ...cols] of rows) console.log(a.padEnd(30) + cols.map((c) => c.padStart(15)).join(''));
  const cpuRatio = mean(two.cpuUsPerMessagePerNode) / one.cpuUsPerMessagePerNode[0];
  const goals = [
    [`two nodes p99 at 500 msg/s: ${fmt(two.p99, 2)} ms (goal < ${GOAL_P99_MS})`, two.p99 < GOAL_P99_MS],
    [`CPU per message per node, two/one: ${fmt(cpuRatio, 2)} (goal <= ${GOAL_CPU_RATIO})`, cpuRatio <= GOAL_CPU_RATIO],
    [`Redis restart mid-run: ${outage.lost} deliveries lost (goal 0)`, outage.lost === 0],
    [`${ROOMS} rooms x 5 over two nodes at 1,000 msg/s: p99 ${fmt(many.p99, 2)} ms (goal < ${GOAL_P99_MS})`, many.p99 < GOAL_P99_MS],
  ];
  for (const [text, ok] of goals) console.log(`${text} ${ok ? 'met' : 'MISSED'}`);
  pg?.stop();
  process.exit(goals.every(([, ok]) => ok) ? 0 : 1);
})().catch((err) => {
  pg?.stop();
  console.error(`several-nodes bench failed: ${err.stack || err}`);
  process.exit(2);
});

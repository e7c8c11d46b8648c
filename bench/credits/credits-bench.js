'use strict';
// Credit ledger benchmark, with its baselines measured in the same run:
//  1. ledger appends (chain lock, hash chain, balance check, insert) against bare inserts of the same
//     rows into a table of the same shape, both through the asynchronous store, one transaction per
//     turn of the event loop;
//  2. one minute of room-time metering for 10,000 people in 2,000 rooms: event-loop time spent and
//     the longest single stall, against the same number of bare inserts.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { openStore } = require('../../service/src/store');
const { createLedger } = require('../../service/src/ledger');
const { createCredits } = require('../../service/src/credits');

const ROWS = Number(process.env.BENCH_ROWS || 20000);
const BATCH = 500;
const PEOPLE = 10000;
const ROOMS = 2000;
const quiet = { info() {}, warn() {}, error: (m) => console.error(m) };
const turn = () => new Promise((resolve) => setImmediate(resolve));

async function freshStore() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvc-bench-'));
  const store = await openStore({ dataDir: dir });
  store.sqlite.exec(`CREATE TABLE bare_ledger AS SELECT * FROM credit_ledger WHERE 0;
           CREATE UNIQUE INDEX bare_seq ON bare_ledger(codename_key, seq);
           CREATE UNIQUE INDEX bare_idem ON bare_ledger(idem_key);
           CREATE INDEX bare_room ON bare_ledger(codename_key, room_id) WHERE room_id IS NOT NULL;`);
  return { store, dir };
}

const BARE_INSERT = `INSERT INTO bare_ledger (codename_key, codename, seq, created_at, reason, delta_cents, balance_after_cents,
    meta, reference, room_id, idem_key, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`;
function bareInserter() {
  const seqs = new Map();
  const filler = 'f'.repeat(64);
  return (tx, key, reason, cents, meta, roomId) => {
    const seq = (seqs.get(key) || 0) + 1;
    seqs.set(key, seq);
    return tx.run(BARE_INSERT, [key, key, seq, new Date().toISOString(), reason, cents, 0, meta, null, roomId, null, filler, filler]);
  };
}

// write(tx, j) for every j, BATCH to a transaction (begun by `begin`) and a turn of the event loop.
async function timeBatches(begin, count, write) {
  const start = performance.now();
  for (let i = 0; i < count; i += BATCH) {
    await begin(async (tx) => {
      for (let j = i; j < Math.min(count, i + BATCH); j++) await write(tx, j);
    });
    await turn();
  }
  return performance.now() - start;
}

async function appendBench() {
  const { store, dir } = await freshStore();
  const ledger = createLedger(store);
  const begin = (fn) => ledger.transaction(fn);
  const people = 1000;
  const meta = (j) => ({ room_id: (j % 2000).toString(16).padStart(64, '0'), cumulative_room_sec: 60 * j, rate_tvc_per_min: 0.5 });
  // every person starts with credit so that the debits below are all paid
  await timeBatches(begin, people, (tx, j) => ledger.append({ key: `p${j}`, codename: `p${j}`, createdAt: new Date().toISOString(), reason: 'grant', deltaCents: 1e9 }, tx));
  const bare = bareInserter();
  const bareMs = await timeBatches((fn) => store.transaction(fn), ROWS, (tx, j) => {
    const m = meta(j);
    return bare(tx, `p${j % people}`, 'bubble_time', -50, JSON.stringify(m), m.room_id);
  });
  const chainMs = await timeBatches(begin, ROWS, async (tx, j) => {
    const key = `p${j % people}`;
    const m = meta(j);
    if ((await ledger.balanceCents(key, tx)) < 50) throw new Error('unpaid');
    await ledger.append({ key, codename: key, createdAt: new Date().toISOString(), reason: 'bubble_time', deltaCents: -50, meta: m, roomId: m.room_id }, tx);
  });
  await store.close();
  fs.rmSync(dir, { recursive: true, force: true });
  return { bareMs, chainMs };
}

async function meterBench() {
  const { store, dir } = await freshStore();
  let now = Date.UTC(2026, 11, 16, 8, 0, 0);
  const clock = () => now;
  const people = [];
  for (let i = 0; i < PEOPLE; i++) {
    people.push({ codename: `person${i}`, roomId: (i % ROOMS).toString(16).padStart(64, '0'), since: now });
  }
  const credits = createCredits({ store, clock, settings: { raw: {} }, log: quiet, presence: () => people });
  let entries = 0;
  credits.events.on('entry', () => { entries += 1; });

  await credits.meter(); // the day's first activity: everybody's daily grant
  now += 60000;
  entries = 0;

  // Watch the event loop while one minute is charged: its busy time as CPU time of this process
  // (on a shared, loaded machine wall time also counts the waits for a core), the number of turns it
  // took, and the longest turn in wall time.
  let maxGap = 0;
  let turns = 0;
  let last = performance.now();
  let watching = true;
  (function watch() {
    const t = performance.now();
    maxGap = Math.max(maxGap, t - last);
    last = t;
    turns += 1;
    if (watching) setImmediate(watch);
  })();
  const elu0 = performance.eventLoopUtilization();
  const cpu0 = process.cpuUsage();
  const start = performance.now();
  await credits.meter();
  const wall = performance.now() - start;
  const cpu = process.cpuUsage(cpu0);
  const elu = performance.eventLoopUtilization(elu0);
  watching = false;
  await turn();

  const bare = bareInserter();
  const bareCpu0 = process.cpuUsage();
  const bareMs = await timeBatches((fn) => store.transaction(fn), PEOPLE, (tx, j) => {
    const p = people[j];
    return bare(tx, p.codename, 'bubble_time', -50, JSON.stringify({ room_id: p.roomId, cumulative_room_sec: 60, rate_tvc_per_min: 0.5 }), p.roomId);
  });
  const bareCpu = process.cpuUsage(bareCpu0);
  await credits.stop();
  await store.close();
  fs.rmSync(dir, { recursive: true, force: true });
  return { entries, wall, activeMs: elu.active, cpuMs: (cpu.user + cpu.system) / 1000, maxGap, turns, bareMs, bareCpuMs: (bareCpu.user + bareCpu.system) / 1000 };
}

(async () => {
  if (process.env.BENCH_ONLY === 'meter') return meterBench();
  const a = await appendBench();
  const ratio = a.bareMs / a.chainMs;
  console.log(`ledger appends, ${ROWS} rows, ${BATCH} per transaction and turn`);
  console.log(`  bare inserts (baseline): ${a.bareMs.toFixed(1)} ms  (${Math.round(ROWS / (a.bareMs / 1000))} rows/s)`);
  console.log(`  hash-chained appends:    ${a.chainMs.toFixed(1)} ms  (${Math.round(ROWS / (a.chainMs / 1000))} rows/s)`);
  console.log(`  throughput vs baseline:  ${ratio.toFixed(2)}x  (goal >= 0.5x) ${ratio >= 0.5 ? 'OK' : 'MISSED'}`);

  const m = await meterBench();
  console.log(`metering one minute, ${PEOPLE} people in ${ROOMS} rooms: ${m.entries} debits`);
  const perTurn = m.cpuMs / Math.max(1, m.turns);
  console.log(`  event-loop time, CPU:    ${m.cpuMs.toFixed(1)} ms  (goal < 100 ms) ${m.cpuMs < 100 ? 'OK' : 'MISSED'}`);
  console.log(`  turns: ${m.turns}; CPU per turn: ${perTurn.toFixed(1)} ms  (goal: no stall over 20 ms) ${perTurn <= 20 ? 'OK' : 'MISSED'}`);
  console.log(`  event-loop time, wall:   ${m.activeMs.toFixed(1)} ms;  longest turn, wall: ${m.maxGap.toFixed(1)} ms`);
  console.log(`  load average:            ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  console.log(`  same rows as bare inserts (baseline): ${m.bareMs.toFixed(1)} ms wall, ${m.bareCpuMs.toFixed(1)} ms CPU`);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});

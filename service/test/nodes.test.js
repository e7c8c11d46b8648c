'use strict';
// Several nodes of the service over one store: what one node counts or issues holds on the others,
// and each node answers a load balancer's readiness probe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const Database = require('better-sqlite3');
const { startTestServer, tempDir, postJson, signUp, joinedClient, request, waitFor, manualClock, ENGINE, sqliteOnly, databaseFor, connect } = require('./support');
const sqliteMigrations = require('../src/migrations');
const postgresMigrations = require('../src/migrations-postgres');
const { startRedis } = require('../scripts/redis-node');

// A file stopped by the runner's time limit still ends through 'exit', which stops its Redis.
for (const signal of ['SIGTERM', 'SIGINT']) process.once(signal, () => process.exit(1));

test('two nodes sharing one store', async (t) => {
  const dataDir = tempDir();
  const authLimits = { pair: { limit: 3, windowMs: 15 * 60000 } };
  const node1 = await startTestServer({ dataDir, authLimits, nodeId: 'node-1' });
  const node2 = await startTestServer({ dataDir, authLimits, nodeId: 'node-2' });
  t.after(async () => {
    await node1.stop();
    await node2.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  await t.test('a sign-in throttle reached through node 1 holds on node 2', async () => {
    const account = await signUp(node1);
    for (let i = 0; i < 3; i++) {
      const res = await postJson(node1.url, '/api/auth/login', { codename: account.codename, password: 'wrong horse' });
      assert.equal(res.status, 401);
    }
    const locked = await postJson(node2.url, '/api/auth/login', { codename: account.codename, password: account.password });
    assert.equal(locked.status, 429);
    assert.match(locked.json.message, /^Too many failed attempts\. Try again in \d+ minutes?\.$/);
  });

  await t.test('a session begun on node 1 is valid on node 2, and a room keeps one history across them', async () => {
    const account = await signUp(node1);
    const room = 'c'.repeat(64);
    const onNode1 = await joinedClient(node1, room, { account });
    const sent = await request(onNode1, 'dize_message', { text: 'sealed on node 1' }, 'new_message');
    const onNode2 = await joinedClient(node2, room, { account });
    const history = await request(onNode2, 'join_room', { roomId: room, username: account.codename, purgeMinutes: 1440, wallet: null }, 'dize_history');
    assert.deepEqual(history.map((m) => [m.id, m.text, m.sender]), [[sent.id, 'sealed on node 1', account.codename]]);
  });

  await t.test('each node answers the readiness probe with its own name', async () => {
    for (const [node, name] of [[node1, 'node-1'], [node2, 'node-2']]) {
      const res = await fetch(`${node.url}/readyz`);
      assert.equal(res.status, 200);
      assert.deepEqual(await res.json(), { ok: true, node: name, engine: ENGINE, schema_version: sqliteMigrations.length });
    }
    assert.equal((await fetch(`${node1.url}/readyz`, { method: 'POST' })).status, 405);
  });
});

test('three nodes on one store run the purge sweep once a period between them', async (t) => {
  const dataDir = tempDir();
  const periodMs = 200;
  const nodes = [];
  t.after(async () => {
    for (const n of nodes) await n.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  for (const name of ['a', 'b', 'c']) nodes.push(await startTestServer({ dataDir, nodeId: `sweep-${name}`, purgeIntervalMs: periodMs }));
  const first = Math.floor(Date.now() / periodMs) + 1;
  const runs = () => nodes.flatMap((n) => n.sweptPeriods()).filter((p) => p >= first).sort((a, b) => a - b);
  while (runs().length < 8) await new Promise((r) => setTimeout(r, periodMs));
  const seen = runs();
  assert.deepEqual(seen, [...new Set(seen)], 'no period swept twice');
  // each node looks four times a period, so a period goes unswept only if all three stall through it
  assert.ok(seen[seen.length - 1] - seen[0] < seen.length + 3, `periods swept: ${seen}`);
});

test('a database URL that is not PostgreSQL is refused; a PostgreSQL one is opened', async () => {
  const dataDir = tempDir();
  try {
    await assert.rejects(startTestServer({ dataDir, databaseUrl: 'mysql://127.0.0.1/x' }), { message: 'DIZE_DATABASE_URL must be a postgres:// URL' });
    // nothing listens there: the node tried to connect rather than refusing the URL
    await assert.rejects(startTestServer({ dataDir, databaseUrl: 'postgres://127.0.0.1:1/x' }), { code: 'ECONNREFUSED' });
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a node migrates a database of an older schema version and refuses one of a newer version', async () => {
  const dataDir = tempDir();
  const versions = ENGINE === 'postgres' ? postgresMigrations.length : sqliteMigrations.length;
  // the first two versions, with a row in them, as an older node left them
  let setVersion;
  if (ENGINE === 'postgres') {
    const { Client } = require('pg');
    const client = new Client({ connectionString: await databaseFor(dataDir) });
    await client.connect();
    await client.query('CREATE TABLE schema_version (version INTEGER NOT NULL)');
    await client.query(postgresMigrations[0]);
    await client.query(postgresMigrations[1]);
    await client.query('INSERT INTO schema_version VALUES (2)');
    await client.query("INSERT INTO throttle_events (key, at) VALUES ('pair:x', 5)");
    setVersion = async (v) => {
      await client.query('UPDATE schema_version SET version = $1', [v]);
      await client.end();
    };
  } else {
    const db = new Database(path.join(dataDir, 'dize.sqlite3'));
    db.exec(sqliteMigrations[0]);
    db.exec(sqliteMigrations[1]);
    db.pragma('user_version = 2');
    db.prepare("INSERT INTO throttle_events (key, at) VALUES ('pair:x', 5)").run();
    db.close();
    setVersion = async (v) => {
      const again = new Database(path.join(dataDir, 'dize.sqlite3'));
      again.pragma(`user_version = ${v}`);
      again.close();
    };
  }
  try {
    const node = await startTestServer({ dataDir });
    try {
      const ready = await (await fetch(`${node.url}/readyz`)).json();
      assert.deepEqual([ready.engine, ready.schema_version], [ENGINE, versions]);
      await signUp(node); // the newer tables are there and in use
    } finally {
      await node.stop();
    }
    await setVersion(versions + 1);
    await assert.rejects(startTestServer({ dataDir }), {
      message: `database schema version ${versions + 1} is newer than this service (${versions})`,
    });
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});

test('three nodes with the Redis adapter: one room across them', async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  const nodes = [];
  for (const name of ['node-1', 'node-2', 'node-3']) nodes.push(await startTestServer({ dataDir, nodeId: name, redisUrl: redis.url }));
  t.after(async () => {
    for (const n of nodes) await n.stop();
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const room = 'd'.repeat(64);
  const alice = await joinedClient(nodes[0], room);
  const afterAlice = alice.received.length;
  const bob = await joinedClient(nodes[1], room);
  const carol = await joinedClient(nodes[2], room);
  const everyone = [alice, bob, carol];

  await t.test('member lists span the nodes', async () => {
    const joined = (s) => s.received.find((r) => r.event === 'room_joined').payload.users;
    assert.deepEqual(new Set(joined(carol)), new Set(everyone.map((s) => s.account.codename)));
    const seen = await waitFor(alice, 'user_joined', { after: afterAlice, match: (p) => p.username === carol.account.codename });
    assert.deepEqual(new Set(seen.users), new Set(everyone.map((s) => s.account.codename)));
  });

  await t.test('messages from every node reach every member, those of each sender in the order sent', async () => {
    const marks = everyone.map((s) => s.received.length);
    const perSender = 15;
    for (let i = 0; i < perSender; i++) for (const s of everyone) s.emit('dize_message', { text: `${s.account.codename}#${i}` });
    for (const [k, s] of everyone.entries()) {
      await waitFor(s, 'new_message', { after: marks[k], match: () => s.received.slice(marks[k]).filter((r) => r.event === 'new_message').length >= perSender * 3 });
      const got = s.received.slice(marks[k]).filter((r) => r.event === 'new_message').map((r) => r.payload);
      assert.equal(got.length, perSender * 3);
      for (const sender of everyone) {
        const texts = got.filter((m) => m.sender === sender.account.codename).map((m) => m.text);
        assert.deepEqual(texts, Array.from({ length: perSender }, (_, i) => `${sender.account.codename}#${i}`));
      }
    }
  });

  await t.test('a pop and a purge change reach everybody', async () => {
    const msg = await request(bob, 'dize_message', { text: 'pop me' }, 'new_message');
    const marks = everyone.map((s) => s.received.length);
    bob.emit('pop_bubble', { messageId: msg.id });
    for (const [k, s] of everyone.entries()) {
      assert.deepEqual(await waitFor(s, 'bubble_popped', { after: marks[k] }), { messageId: msg.id, poppedBy: bob.account.codename });
    }
    carol.emit('update_purge', { purgeMinutes: 60 });
    for (const [k, s] of everyone.entries()) assert.deepEqual(await waitFor(s, 'purge_updated', { after: marks[k] }), { purgeMinutes: 60 });
  });

  await t.test('a gift is shared by the people of the room on every node, and each hears their new balance', async () => {
    const marks = [bob.received.length, carol.received.length];
    const sent = await request(alice, 'send_gift', { kind: 'balloon' }, 'gift_received');
    for (const [k, s] of [bob, carol].entries()) {
      assert.deepEqual(await waitFor(s, 'gift_received', { after: marks[k] }), sent);
      const push = await waitFor(s, 'credit_balance', { after: marks[k], match: (p) => p.credit?.reason === 'gift_recv' });
      assert.ok(push.credit.delta > 0);
    }
  });

  await t.test('a join right after messages sent on another node finds them in its history', async () => {
    const sent = await request(carol, 'dize_message', { text: 'before dave' }, 'new_message');
    const dave = await joinedClient(nodes[0], room);
    const history = dave.received.find((r) => r.event === 'dize_history').payload;
    assert.equal(history.at(-1).id, sent.id);
  });

  await t.test('a logout through one node closes the sockets of the session on the others', async () => {
    const erin = await signUp(nodes[0]);
    const elsewhere = await joinedClient(nodes[2], room, { account: erin });
    const closed = new Promise((resolve) => elsewhere.once('disconnect', resolve));
    const markAlice = alice.received.length;
    assert.equal((await postJson(nodes[0].url, '/api/auth/logout', {}, { cookie: erin.cookie })).status, 200);
    assert.equal(await closed, 'io server disconnect');
    assert.equal((await waitFor(alice, 'user_left', { after: markAlice })).username, erin.codename);
  });
});

test('a Redis restart loses no message: each node hands its sockets what the others stored meanwhile', async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  const nodes = [];
  for (const name of ['node-1', 'node-2']) nodes.push(await startTestServer({ dataDir, nodeId: name, redisUrl: redis.url }));
  t.after(async () => {
    for (const n of nodes) await n.stop();
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const room = 'f'.repeat(64);
  const alice = await joinedClient(nodes[0], room);
  const bob = await joinedClient(nodes[1], room);
  const before = await request(alice, 'dize_message', { text: 'before' }, 'new_message');
  await waitFor(bob, 'new_message', { match: (m) => m.id === before.id });
  const marks = [alice.received.length, bob.received.length];

  const texts = (s, mark) => s.received.slice(mark).filter((r) => r.event === 'new_message').map((r) => r.payload.text);
  await redis.stop();
  // sent during the outage: each reaches its own node's sockets only, until Redis is back
  const during = [];
  const send = async (s, text) => {
    const after = s.received.length;
    s.emit('dize_message', { text });
    during.push(await waitFor(s, 'new_message', { after, match: (m) => m.text === text }));
  };
  for (let i = 0; i < 5; i++) {
    await send(alice, `alice ${i}`);
    await send(bob, `bob ${i}`);
  }
  assert.equal(texts(alice, marks[0]).some((x) => x.startsWith('bob')), false, 'nothing crossed during the outage');
  await redis.start();
  for (const [k, s] of [alice, bob].entries()) {
    await waitFor(s, 'new_message', { after: marks[k], timeoutMs: 10000, match: () => texts(s, marks[k]).length >= 10 });
    const got = texts(s, marks[k]);
    assert.deepEqual([...got].sort(), during.map((m) => m.text).sort(), 'every message once');
    for (const who of ['alice', 'bob']) {
      assert.deepEqual(got.filter((x) => x.startsWith(who)), [0, 1, 2, 3, 4].map((i) => `${who} ${i}`));
    }
  }
  // and live relay across the nodes works again
  const after = await request(alice, 'dize_message', { text: 'after' }, 'new_message');
  await waitFor(bob, 'new_message', { match: (m) => m.id === after.id, timeoutMs: 10000 });
});

// A node as its own process, as a deployment runs it.
async function startNodeProcess(t, env) {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'src', 'main.js')], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: '0', DIZE_TOPUP_POLL_MS: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const kill = () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL');
  t.after(kill);
  process.once('exit', kill);
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.on('data', (d) => { output += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line: ${output}`)), 15000);
    child.stdout.on('data', (d) => {
      output += d;
      const m = /on (http:\/\/\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return { child, url, sockets: [] };
}

test('a node killed with SIGKILL loses nothing it relayed: the history on another node holds it all', async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  t.after(async () => {
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const env = { DIZE_DATA_DIR: dataDir, DIZE_REDIS_URL: redis.url, ...(ENGINE === 'postgres' ? { DIZE_DATABASE_URL: await databaseFor(dataDir) } : {}) };
  const doomed = await startNodeProcess(t, env);
  const survivor = await startNodeProcess(t, env);
  t.after(() => [...doomed.sockets, ...survivor.sockets].forEach((s) => s.disconnect()));
  const room = '9'.repeat(64);
  const alice = await joinedClient(doomed, room);
  const bob = await joinedClient(survivor, room);
  const mark = bob.received.length;
  const count = 15; // inside the burst a socket may send at once
  for (let i = 0; i < count; i++) alice.emit('dize_message', { text: `m${i}` });
  // every message bob has seen relayed, the kill lands right after the last
  await waitFor(bob, 'new_message', { after: mark, timeoutMs: 15000, match: (m) => m.text === `m${count - 1}` });
  doomed.child.kill('SIGKILL');
  await once(doomed.child, 'exit');
  const relayed = bob.received.slice(mark).filter((r) => r.event === 'new_message').map((r) => r.payload);
  assert.deepEqual(relayed.map((m) => m.text), Array.from({ length: count }, (_, i) => `m${i}`));

  const carol = await joinedClient(survivor, room, { account: await signUp(survivor) });
  const history = carol.received.find((r) => r.event === 'dize_history').payload;
  assert.deepEqual(history.map((m) => [m.id, m.text]), relayed.map((m) => [m.id, m.text]));
});

test('an account limit holds across nodes: what one node spent is spent on the others', async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  const tight = { dize_message: { capacity: 4, refillPerSecond: 0.001 } };
  const loose = { dize_message: { capacity: 100, refillPerSecond: 100 } };
  const nodes = [];
  for (const name of ['node-1', 'node-2']) {
    nodes.push(await startTestServer({ dataDir, nodeId: name, redisUrl: redis.url, accountLimits: tight, socketLimits: loose }));
  }
  t.after(async () => {
    for (const n of nodes) await n.stop();
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const room = '8'.repeat(64);
  const account = await signUp(nodes[0]);
  const here = await joinedClient(nodes[0], room, { account });
  const there = await joinedClient(nodes[1], room, { account });
  for (let i = 0; i < 4; i++) await request(here, 'dize_message', { text: `spent ${i}` }, 'new_message');
  // the nodes tell each other their spending on a 100 ms timer; no event marks its arrival
  await new Promise((resolve) => setTimeout(resolve, 400));
  assert.deepEqual(await request(there, 'dize_message', { text: 'one too many' }, 'rate_limited'), { event: 'dize_message' });
});

test('open connections of an account count on every node', async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  const nodes = [];
  for (const name of ['node-1', 'node-2']) {
    nodes.push(await startTestServer({ dataDir, nodeId: name, redisUrl: redis.url, connectionLimits: { perAddress: 64, perAccount: 2 } }));
  }
  t.after(async () => {
    for (const n of nodes) await n.stop();
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const account = await signUp(nodes[0]);
  const first = await connect(nodes[0], { cookie: account.cookie });
  await connect(nodes[0], { cookie: account.cookie });
  // the nodes tell each other their counts once a second; no event marks the arrival, so the
  // other node is asked until it refuses (a connection it accepts meanwhile is closed again)
  const refusedThere = async () => {
    for (let i = 0; i < 40; i++) {
      try {
        (await connect(nodes[1], { cookie: account.cookie })).disconnect();
      } catch (err) {
        return err.message;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return 'never refused';
  };
  assert.equal(await refusedThere(), 'too_many_connections');
  // a closed connection frees its place on the other node too
  first.disconnect();
  let opened = null;
  for (let i = 0; i < 40 && !opened; i++) {
    opened = await connect(nodes[1], { cookie: account.cookie }).catch(() => null);
    if (!opened) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(opened && opened.connected, 'accepted once node 1 has told it');
});

test('room time across nodes: charged once a minute per person and room, whichever node meters, on one chain', { skip: sqliteOnly('reads and alters the ledger in the SQLite file') }, async (t) => {
  const dataDir = tempDir();
  const redis = await startRedis();
  const clock = manualClock();
  const nodes = [];
  for (const name of ['node-1', 'node-2']) {
    nodes.push(await startTestServer({ dataDir, nodeId: name, redisUrl: redis.url, now: clock, meterIntervalMs: 0 }));
  }
  t.after(async () => {
    for (const n of nodes) await n.stop();
    await redis.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const account = await signUp(nodes[0]);
  // one room through both nodes (two tabs), another room on the second node only
  await joinedClient(nodes[0], '1'.repeat(64), { account });
  await joinedClient(nodes[1], '1'.repeat(64), { account });
  await joinedClient(nodes[1], '2'.repeat(64), { account });
  for (let minute = 0; minute < 3; minute++) {
    clock.advance(60000);
    // both nodes look each minute, in turn first: the metering hands over from node to node
    const order = minute % 2 ? [nodes[1], nodes[0]] : [nodes[0], nodes[1]];
    for (const n of order) await n.credits.meter();
  }
  const db = new Database(path.join(dataDir, 'dize.sqlite3'), { readonly: true });
  try {
    const rows = db.prepare('SELECT seq, reason, delta_cents, balance_after_cents, prev_hash, hash FROM credit_ledger ORDER BY seq').all();
    assert.deepEqual(rows.map((r) => [r.seq, r.reason, r.delta_cents]), [
      [1, 'daily_grant', 3000], ...Array.from({ length: 6 }, (_, i) => [i + 2, 'bubble_time', -50]),
    ]);
    assert.equal(rows.at(-1).balance_after_cents, 2700);
    rows.forEach((r, i) => assert.equal(r.prev_hash, i ? rows[i - 1].hash : '0'.repeat(64)));
  } finally {
    db.close();
  }

  // a break found by one node halts the writes of every node, and clearing it on one clears it on all
  const writable = new Database(path.join(dataDir, 'dize.sqlite3'));
  writable.exec('DROP TRIGGER credit_ledger_no_update');
  writable.prepare("UPDATE credit_ledger SET delta_cents = delta_cents + 100 WHERE reason = 'bubble_time' AND seq = 3").run();
  writable.close();
  const until = async (what, check) => {
    for (const start = Date.now(); !check();) {
      if (Date.now() - start > 5000) assert.fail(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20)); // the other node hears it through Redis
    }
  };
  assert.equal((await nodes[0].credits.verifyChain()).ok, false);
  await until('node 2 to halt', () => nodes[1].credits.isHalted());
  assert.equal((await nodes[1].credits.debit(account.codename, 'photo_send', 5, null)).halted, true);
  assert.deepEqual(await nodes[1].credits.clearHalt(), { was_halted: true });
  await until('node 1 to resume', () => !nodes[0].credits.isHalted());
  assert.equal((await nodes[0].credits.verifyChain()).ok, false, 'the break is still there');
  assert.equal(nodes[0].credits.isHalted(), false, 'but it was acknowledged, so it halts no node again');
});

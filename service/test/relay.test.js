'use strict';
// Store first, then relay; what a join gets as history; frames as large as an accepted text; limits
// that hold across sockets.
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const Database = require('better-sqlite3');
const {
  startTestServer, tempDir, manualClock, signUp, connect, waitFor, request, joinedClient, ROOM_A, ROOM_B,
} = require('./support');
const { sqliteOnly } = require('./support');

const MIN = 60000;

function settingsWith(values) {
  const base = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));
  const file = path.join(tempDir(), 'settings.json');
  fs.writeFileSync(file, JSON.stringify({ ...base, ...values }));
  return file;
}

test('a message that cannot be stored is answered to its sender and relayed to nobody', { skip: sqliteOnly('locks the SQLite file from another connection') }, async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const alice = await joinedClient(server, ROOM_A);
  const bob = await joinedClient(server, ROOM_A);
  const first = await request(alice, 'dize_message', { text: 'stored' }, 'new_message');
  await waitFor(bob, 'new_message', { match: (m) => m.id === first.id });

  // another process holds the database's write lock
  const other = new Database(path.join(server.dataDir, 'dize.sqlite3'));
  other.exec('BEGIN IMMEDIATE');
  const bobSeen = bob.received.length;
  const refused = await request(alice, 'dize_message', { text: 'lost?' }, 'dize_error');
  assert.equal(refused.event, 'dize_message');
  assert.equal(refused.error, 'storage_failed');
  assert.equal(typeof refused.message, 'string');
  other.exec('ROLLBACK');
  other.close();

  const next = await request(alice, 'dize_message', { text: 'after the lock' }, 'new_message', { match: (m) => m.text === 'after the lock' });
  assert.ok(next.id > first.id);
  await waitFor(bob, 'new_message', { after: bobSeen, match: (m) => m.id === next.id });
  const bobGot = bob.received.slice(bobSeen).filter((r) => r.event === 'new_message').map((r) => r.payload.text);
  assert.deepEqual(bobGot, ['after the lock']);
  assert.equal(alice.received.some((r) => r.event === 'new_message' && r.payload.text === 'lost?'), false);
  const history = await request(bob, 'join_room', { roomId: ROOM_A, username: bob.account.codename, purgeMinutes: 60 }, 'dize_history');
  assert.deepEqual(history.map((m) => m.text), ['stored', 'after the lock']);
});

test('history holds no expired message and keeps to its count and byte budget, oldest first', async (t) => {
  const clock = manualClock();
  const server = await startTestServer({
    now: clock, purgeIntervalMs: 3600000, settingsFile: settingsWith({ historyMaxMessages: 3, historyMaxBytes: 3000 }),
  });
  t.after(() => server.cleanup());
  const alice = await joinedClient(server, ROOM_A, { purgeMinutes: 5 });
  await request(alice, 'dize_message', { text: 'too old' }, 'new_message');
  clock.advance(3 * MIN);
  // a rejoin keeps the room alive; the message keeps its age
  await request(alice, 'join_room', { roomId: ROOM_A, username: alice.account.codename, purgeMinutes: 5 }, 'dize_history');
  clock.advance(2 * MIN + 1000);
  // the sweep has not run yet: the message is still stored, but past its purge time
  const texts = ['one', 'two', 'three', 'four'];
  for (const text of texts) await request(alice, 'dize_message', { text }, 'new_message', { match: (m) => m.text === text });
  const bob = await joinedClient(server, ROOM_A, { purgeMinutes: 5 });
  const history = bob.received.find((r) => r.event === 'dize_history').payload;
  assert.deepEqual(history.map((m) => m.text), ['two', 'three', 'four']);

  // bytes: records of about 1.2 KB each on the wire, 3000 bytes allow two
  const big = (c) => c.repeat(1200);
  for (const c of ['x', 'y', 'z']) await request(alice, 'dize_message', { text: big(c) }, 'new_message', { match: (m) => m.text === big(c) });
  const carol = await joinedClient(server, ROOM_A, { purgeMinutes: 5 });
  const budgeted = carol.received.find((r) => r.event === 'dize_history').payload;
  assert.deepEqual(budgeted.map((m) => m.text[0]), ['y', 'z']);
  assert.ok(Buffer.byteLength(JSON.stringify(budgeted)) <= 3000 + 16);

  // one record larger than the whole budget is still sent, alone
  const huge = 'h'.repeat(5000);
  await request(alice, 'dize_message', { text: huge }, 'new_message', { match: (m) => m.text === huge });
  const dave = await joinedClient(server, ROOM_A, { purgeMinutes: 5 });
  assert.deepEqual(dave.received.find((r) => r.event === 'dize_history').payload.map((m) => m.text.length), [5000]);
});

test('a text at the length limit is answered however it escapes; one beyond it is refused, not dropped', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const alice = await joinedClient(server, ROOM_B);
  const worst = '\u0001'.repeat(64 * 1024); // 393 KB as JSON
  const relayed = await request(alice, 'dize_message', { text: worst }, 'new_message');
  assert.equal(relayed.text, worst);
  const tooLong = await request(alice, 'dize_message', { text: worst + '\u0001' }, 'dize_error');
  assert.equal(tooLong.error, 'text_too_long');
  assert.equal(alice.connected, true);
});

test('limits hold across the sockets of an account and of an address', async (t) => {
  const server = await startTestServer({ connectionLimits: { perAddress: 8, perAccount: 5 } });
  t.after(() => server.cleanup());
  const account = await signUp(server);
  const tabs = [];
  for (let i = 0; i < 5; i++) tabs.push(await joinedClient(server, ROOM_A, { account }));
  const watcher = await joinedClient(server, ROOM_A);

  // a sixth socket of the account is refused
  await assert.rejects(connect(server, { cookie: account.cookie }), (err) => err.message === 'too_many_connections');

  // 5 sockets x 20 messages in one burst: the account's bucket (20) holds for all of them
  tabs.forEach((tab, i) => { for (let n = 0; n < 20; n++) tab.emit('dize_message', { text: `burst ${i}-${n}` }); });
  await Promise.any(tabs.map((tab) => waitFor(tab, 'rate_limited')));
  const barrier = await request(watcher, 'dize_message', { text: 'barrier' }, 'new_message', { match: (m) => m.text === 'barrier' });
  const relayed = watcher.received.filter((r) => r.event === 'new_message' && r.payload.id < barrier.id && r.payload.text.startsWith('burst'));
  assert.ok(relayed.length >= 20 && relayed.length < 30, `${relayed.length} relayed`);

  // a reconnect does not refill it
  tabs[4].disconnect();
  const fresh = await connect(server, { cookie: account.cookie });
  await request(fresh, 'join_room', { roomId: ROOM_A, username: account.codename, purgeMinutes: 60 }, 'room_joined');
  for (let n = 0; n < 20; n++) fresh.emit('dize_message', { text: `again ${n}` });
  assert.deepEqual(await waitFor(fresh, 'rate_limited'), { event: 'dize_message' });

  // connections per address: anonymous sockets fill what is left of the 8 and the next is refused
  const anonymous = [];
  let refused = null;
  for (let i = 0; i < 10 && !refused; i++) {
    try {
      anonymous.push(await connect(server));
    } catch (err) {
      refused = err;
    }
  }
  assert.equal(refused && refused.message, 'too_many_connections');
  assert.equal(refused.data.error, 'too_many_connections');
  // a closed socket frees its place
  anonymous[0].disconnect();
  const again = await connectWhenFree(server);
  assert.equal(again.connected, true);
});

// The service learns of a client's disconnect a moment after the client; retry on that event only.
async function connectWhenFree(server) {
  for (let i = 0; i < 50; i++) {
    try {
      return await connect(server);
    } catch (err) {
      if (err.message !== 'too_many_connections') throw err;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  throw new Error('no place freed');
}

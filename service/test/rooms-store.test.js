'use strict';
// Rooms, messages and counters over the store, on both engines: store first, then relay, in send
// order; pops; expiry and purge with the lifetime counters they move.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ENGINES, freshStore } = require('./engines');
const { createCounters } = require('../src/counters');
const { createRooms } = require('../src/rooms');
const { createMessages } = require('../src/messages');
const { manualClock } = require('./support');

const MIN = 60000;
const ROOM = 'a'.repeat(64);
const OTHER = 'b'.repeat(64);
const alice = { accountId: 1, codename: 'alice' };
const bob = { accountId: 2, codename: 'bob' };

async function node(store, clock) {
  const errors = [];
  const log = { info() {}, warn() {}, error: (m) => errors.push(m) };
  const counters = createCounters(store);
  await counters.init();
  const rooms = createRooms(store, counters, clock);
  const messages = createMessages(store, counters, clock, log);
  return { counters, rooms, messages, errors };
}

// Queues messages in this turn; resolves with every `done` call, in the order they ran.
function send(messages, list, calls) {
  return list.map(([roomId, sender, text, options]) => new Promise((resolve) => {
    messages.store(roomId, sender, text, options, (err, record) => {
      calls.push({ text, err, record });
      resolve();
    });
  }));
}

for (const engine of ENGINES) {
  test(`${engine.name}: messages are stored before they are relayed, in send order, batch after batch`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    try {
      const { counters, rooms, messages, errors } = await node(store, clock);
      await rooms.enter(ROOM, 60, false);
      const calls = [];
      // a stored listener sees each batch before its messages are relayed
      const seenStored = [];
      messages.onStored((records) => seenStored.push({ ids: records.map((r) => r.id), relayedSoFar: calls.length }));
      const first = send(messages, [[ROOM, alice, 'one'], [ROOM, bob, 'two', { kind: 'photo', meta: '{"m":1}' }]], calls);
      // the next turn starts a second batch, which must not overtake the first
      await new Promise((resolve) => setImmediate(resolve));
      const second = send(messages, [[ROOM, alice, 'three']], calls);
      // a batch the database refuses (no room id) fails whole, and nothing of it is relayed
      await new Promise((resolve) => setImmediate(resolve));
      const failing = send(messages, [[ROOM, alice, 'lost'], [null, bob, 'broken']], calls);
      await new Promise((resolve) => setImmediate(resolve));
      const after = send(messages, [[ROOM, bob, 'four', { counts: { photos_sent: 1, photo_bytes: 7 } }]], calls);
      await Promise.all([...first, ...second, ...failing, ...after]);

      assert.deepEqual(calls.map((c) => c.text), ['one', 'two', 'three', 'lost', 'broken', 'four']);
      const ok = calls.filter((c) => !c.err);
      assert.deepEqual(ok.map((c) => c.text), ['one', 'two', 'three', 'four']);
      assert.ok(calls.filter((c) => c.err).every((c) => c.record === null));
      assert.equal(errors.length, 1, 'the failed batch is logged');
      const ids = ok.map((c) => c.record.id);
      assert.ok(ids.every((id, i) => Number.isSafeInteger(id) && (i === 0 || id > ids[i - 1])), `ids rise: ${ids}`);
      assert.deepEqual(seenStored, [
        { ids: ids.slice(0, 2), relayedSoFar: 0 },
        { ids: [ids[2]], relayedSoFar: 2 },
        { ids: [ids[3]], relayedSoFar: 5 },
      ]);
      assert.deepEqual(ok[1].record, {
        id: ids[1], sender: 'bob', text: 'two', timestamp: new Date(clock()).toISOString(), kind: 'photo', meta: '{"m":1}',
      });
      // what was relayed is exactly what is stored, ids included
      assert.deepEqual(await messages.history(ROOM), ok.map((c) => c.record));
      assert.deepEqual(await messages.since(ROOM, ids[1]), ok.slice(2).map((c) => c.record));
      assert.equal(await messages.newestIdBefore(clock()), ids[3]);
      assert.equal(await messages.newestIdBefore(clock() - 1), 0);
      const c = await counters.snapshot();
      assert.deepEqual([c.messages_relayed, c.bytes_relayed, c.photos_sent, c.photo_bytes],
        [4, Buffer.byteLength('onetwo{"m":1}threefour'), 1, 7]);
    } finally {
      await store.close();
      cleanup();
    }
  });

  test(`${engine.name}: pops, purge and expiry delete what they should and count it`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    try {
      const { counters, rooms, messages } = await node(store, clock);
      // a second node over the same store sees the same rooms and writes its own messages
      const other = await node(store, clock);
      assert.ok((await rooms.enter(ROOM, 5, false)).room);
      assert.equal((await other.rooms.enter(ROOM, 5, false)).room.purge_minutes, 5, 'a join of the existing room');
      await other.rooms.enter(OTHER, 60, false);
      const [m1, m2] = await Promise.all([messages.stored(ROOM, alice, 'hello'), other.messages.stored(ROOM, bob, 'hi')]);
      assert.notEqual(m1.id, m2.id);

      // a message stored and popped in one go: the pop waits for the store
      const queued = messages.stored(ROOM, alice, 'oops');
      const popCases = [
        [() => messages.pop(ROOM, m1.id, bob.accountId), 'not_sender'],
        [() => messages.pop(OTHER, m1.id, alice.accountId), 'not_found'],
        [async () => messages.pop(ROOM, (await queued).id, alice.accountId), 'popped'],
        [async () => other.messages.pop(ROOM, (await queued).id, alice.accountId), 'not_found'],
      ];
      for (const [pop, outcome] of popCases) assert.equal(await pop(), outcome);

      const keep = await messages.stored(OTHER, bob, 'kept');
      clock.advance(4 * MIN);
      assert.equal((await rooms.setPurge(OTHER, 60)).expires_at, clock() + 60 * MIN);
      assert.equal(await rooms.setPurge('c'.repeat(64), 60), null);
      assert.equal((await rooms.enter(ROOM, 5, true)).room.expires_at, clock() + 5 * MIN, 'a join restarts the timer');
      const young = await messages.stored(ROOM, alice, 'young');
      clock.advance(MIN + 1);
      // past their room's purge time: the first two; the young one and the other room's stay
      const purged = await messages.purgeExpired();
      assert.deepEqual([...purged], [[ROOM, [m1.id, m2.id]]]);
      assert.deepEqual((await messages.history(ROOM)).map((m) => m.id), [young.id]);
      assert.deepEqual(await rooms.dueRoomIds(), []);
      assert.equal(await rooms.expire(ROOM), null, 'a room that is not due is not expired');

      clock.advance(4 * MIN);
      assert.deepEqual(await rooms.dueRoomIds(), [ROOM]);
      const [expired, again] = await Promise.all([rooms.expire(ROOM), other.rooms.expire(ROOM)]);
      assert.deepEqual([expired, again].filter(Boolean), [[young.id]], 'expired once');
      assert.ok(expired === null || again === null);
      assert.equal(await rooms.get(ROOM), null);
      assert.deepEqual(await rooms.enter(ROOM, 5, true), { expiredBeforeJoin: true });
      const fresh = await rooms.enter(ROOM, 30, false);
      assert.equal(fresh.room.purge_minutes, 30);
      assert.deepEqual(await messages.history(ROOM), []);
      assert.deepEqual((await messages.history(OTHER)).map((m) => m.id), [keep.id]);

      // a message whose room is gone is purged as an orphan
      const late = await messages.stored('d'.repeat(64), bob, 'orphan');
      assert.deepEqual([...await messages.purgeExpired()], [['d'.repeat(64), [late.id]]]);

      const c = await counters.snapshot();
      assert.deepEqual(
        [c.rooms_joined, c.messages_relayed, c.bubbles_popped, c.rooms_expired, c.messages_purged, c.bytes_purged],
        [5, 6, 1, 1, 4, Buffer.byteLength('hellohiyoungorphan')], // a join that finds the room purged is no join
      );
      // a purged room id is remembered for a week, then forgotten
      clock.advance(30 * MIN);
      assert.deepEqual(await rooms.expire(ROOM), []);
      assert.deepEqual(await rooms.enter(ROOM, 5, true), { expiredBeforeJoin: true });
      clock.advance(10080 * MIN);
      await rooms.dropOldTombstones();
      assert.equal((await rooms.enter(ROOM, 5, true)).room.purge_minutes, 5);
    } finally {
      await store.close();
      cleanup();
    }
  });
}

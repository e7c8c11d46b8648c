'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, manualClock, signUp, connect, waitFor, request, joinedClient } = require('./support');

const MIN = 60000;
const ROOM = '5'.repeat(64);
const OTHER_ROOM = '7'.repeat(64);

test('purge sweep and room lifetime', async (t) => {
  const clock = manualClock();
  const server = await startTestServer({ now: clock, purgeIntervalMs: 20 });
  t.after(() => server.cleanup());

  const alice = await joinedClient(server, ROOM, { purgeMinutes: 5 });
  const old1 = await request(alice, 'dize_message', { text: 'old one' }, 'new_message');
  const old2 = await request(alice, 'dize_message', { text: 'old two' }, 'new_message');
  // a room with a longer purge time keeps its messages meanwhile
  const keeper = await joinedClient(server, OTHER_ROOM, { purgeMinutes: 60 });
  const kept = await request(keeper, 'dize_message', { text: 'kept' }, 'new_message');

  clock.advance(2 * MIN);
  const bob = await joinedClient(server, ROOM, { purgeMinutes: 5 }); // restarts the room's timer: ends at +7 min
  const young = await request(bob, 'dize_message', { text: 'young' }, 'new_message');

  await t.test('auto_purge lists exactly the messages past the purge time', async () => {
    const afterA = alice.received.length;
    const afterB = bob.received.length;
    clock.advance(3 * MIN + 1000); // old ones are 5:01 old, the young one 3:01
    const seenByAlice = await waitFor(alice, 'auto_purge', { after: afterA });
    assert.deepEqual(seenByAlice, { messageIds: [old1.id, old2.id] });
    assert.deepEqual(await waitFor(bob, 'auto_purge', { after: afterB }), { messageIds: [old1.id, old2.id] });
    assert.equal(keeper.received.some((r) => r.event === 'auto_purge'), false);
    const history = await request(keeper, 'join_room',
      { roomId: OTHER_ROOM, username: keeper.account.codename, purgeMinutes: 60 }, 'dize_history');
    assert.deepEqual(history.map((m) => m.id), [kept.id]);
  });

  await t.test('the room expires when its timer runs out, and its remaining messages go with it', async () => {
    const afterA = alice.received.length;
    clock.advance(2 * MIN); // +7:01 since the start, +5:01 since Bob's join
    assert.deepEqual(await waitFor(alice, 'auto_purge', { after: afterA }), { messageIds: [young.id] });
    const expired = await waitFor(alice, 'room_expired', { after: afterA });
    assert.deepEqual(expired, { room: ROOM, reason: 'purge_timer', message: "The room's purge timer hit zero. Every message is gone." });
    await waitFor(bob, 'room_expired', { after: 0 });
    // members are out: sending is refused
    assert.equal((await request(bob, 'dize_message', { text: 'late' }, 'dize_error')).error, 'not_in_room');
  });

  await t.test('a page resuming into the purged room learns it expired before the join', async () => {
    const resumed = await request(alice, 'join_room',
      { roomId: ROOM, username: alice.account.codename, purgeMinutes: 5 }, 'room_expired');
    assert.equal(resumed.room, ROOM);
    assert.equal(resumed.reason, 'expired_before_join');
    assert.equal(typeof resumed.message, 'string');
  });

  await t.test('a fresh login with the same link starts a new, empty room', async () => {
    const after = bob.received.length;
    bob.emit('join_room', { roomId: ROOM, username: bob.account.codename, purgeMinutes: 30, wallet: null });
    assert.deepEqual(await waitFor(bob, 'room_joined', { after }), { purgeMinutes: 30, users: [bob.account.codename] });
    assert.deepEqual(await waitFor(bob, 'dize_history', { after }), []);
  });

  await t.test('shortening the purge time purges older messages at the next sweep', async () => {
    const msg = await request(bob, 'dize_message', { text: 'twenty minutes old soon' }, 'new_message');
    clock.advance(20 * MIN);
    const after = bob.received.length;
    bob.emit('update_purge', { purgeMinutes: 15 });
    assert.deepEqual(await waitFor(bob, 'auto_purge', { after }), { messageIds: [msg.id] });
    assert.equal(bob.received.slice(after).some((r) => r.event === 'room_expired'), false,
      'the purge change restarted the room timer');
  });

  await t.test('lifetime counters', async () => {
    const c = (await server.counters());
    assert.equal(c.rooms_expired, 1);
    assert.equal(c.messages_purged, 4);
    assert.equal(c.bytes_purged, Buffer.byteLength('old oneold twoyoungtwenty minutes old soon'));
    assert.equal(c.messages_relayed, 5);
  });
});

test('a join that comes before the sweep still finds the expired room gone', async (t) => {
  const clock = manualClock();
  const server = await startTestServer({ now: clock, purgeIntervalMs: 3600000 });
  t.after(() => server.cleanup());
  const member = await joinedClient(server, ROOM, { purgeMinutes: 5 });
  await request(member, 'dize_message', { text: 'bye' }, 'new_message');
  const account = await signUp(server);
  const returning = await connect(server, { cookie: account.cookie });
  clock.advance(5 * MIN);
  const answer = await request(returning, 'join_room', { roomId: ROOM, username: account.codename, purgeMinutes: 5 }, 'room_expired');
  assert.equal(answer.reason, 'expired_before_join');
  assert.equal((await waitFor(member, 'room_expired')).reason, 'purge_timer');
});

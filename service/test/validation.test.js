'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, waitFor, request, joinedClient } = require('./support');

const ROOM = '9abc'.repeat(16);
const generous = Object.fromEntries(['join_room', 'dize_message', 'update_purge', 'pop_bubble']
  .map((e) => [e, { capacity: 1000, refillPerSecond: 1000 }]));

test('malformed payloads get an error event while the service keeps serving others', async (t) => {
  const server = await startTestServer({ socketLimits: generous, accountLimits: generous, addressLimits: generous });
  t.after(() => server.cleanup());
  const bystander = await joinedClient(server, ROOM);
  const client = await joinedClient(server, ROOM);
  const name = client.account.codename;
  const ok = { roomId: ROOM, username: name, purgeMinutes: 60, wallet: null };

  const cases = [
    ['join_room', undefined, 'invalid_payload'],
    ['join_room', 'room', 'invalid_payload'],
    ['join_room', [ROOM], 'invalid_payload'],
    ['join_room', { ...ok, roomId: ROOM.toUpperCase() }, 'invalid_room_id'],
    ['join_room', { ...ok, roomId: ROOM.slice(1) }, 'invalid_room_id'],
    ['join_room', { ...ok, roomId: { $gt: '' } }, 'invalid_room_id'],
    ['join_room', { ...ok, username: 7 }, 'invalid_username'],
    ['join_room', { ...ok, username: 'x'.repeat(65) }, 'invalid_username'],
    ['join_room', { ...ok, purgeMinutes: 7 }, 'invalid_purge_minutes'],
    ['join_room', { ...ok, purgeMinutes: '60' }, 'invalid_purge_minutes'],
    ['join_room', { ...ok, wallet: 12 }, 'invalid_wallet'],
    ['dize_message', undefined, 'invalid_text'],
    ['dize_message', {}, 'invalid_text'],
    ['dize_message', { text: 5 }, 'invalid_text'],
    ['dize_message', { text: '' }, 'invalid_text'],
    ['dize_message', { text: 'x'.repeat(64 * 1024 + 1) }, 'text_too_long'],
    ['update_purge', null, 'invalid_purge_minutes'],
    ['update_purge', { purgeMinutes: 0 }, 'invalid_purge_minutes'],
    ['update_purge', { purgeMinutes: 15.5 }, 'invalid_purge_minutes'],
    ['update_purge', { purgeMinutes: '15' }, 'invalid_purge_minutes'],
  ];
  for (const [event, payload, error] of cases) {
    const answer = await request(client, event, payload, 'dize_error');
    assert.equal(answer.event, event, `${event} ${JSON.stringify(payload)}`);
    assert.equal(answer.error, error, `${event} ${JSON.stringify(payload)}`);
    assert.ok(answer.message.length > 0);
  }

  const popCases = [
    [undefined, null],
    [{}, null],
    [{ messageId: -1 }, -1],
    [{ messageId: 1.5 }, 1.5],
    [{ messageId: 'abc' }, 'abc'],
    [{ messageId: { id: 1 } }, null],
    [{ messageId: '9'.repeat(20) }, '9'.repeat(20)],
  ];
  for (const [payload, echoed] of popCases) {
    const answer = await request(client, 'pop_bubble', payload, 'pop_error');
    assert.deepEqual(answer, { messageId: echoed, error: 'invalid_message_id' }, JSON.stringify(payload));
  }

  // an acknowledgement callback in place of the payload is just another bad payload
  const after = client.received.length;
  client.emit('dize_message', () => {});
  assert.equal((await waitFor(client, 'dize_error', { after })).error, 'invalid_text');

  // the malformed joins did not take the client out of its room, and everybody is still served
  const relayed = await request(client, 'dize_message', { text: 'still here' }, 'new_message');
  assert.equal(relayed.sender, name);
  const heard = await waitFor(bystander, 'new_message', { match: (m) => m.text === 'still here' });
  assert.equal(heard.id, relayed.id);
  assert.equal(bystander.received.some((r) => r.event === 'dize_error'), false);
  assert.equal(client.connected, true);
});

test('a flood is rate-limited per socket and event', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const flooder = await joinedClient(server, ROOM);
  const calm = await joinedClient(server, ROOM);

  for (let i = 0; i < 100; i++) flooder.emit('dize_message', { text: `flood ${i}` });
  const limited = await waitFor(flooder, 'rate_limited');
  assert.deepEqual(limited, { event: 'dize_message' });

  // the other socket's budget is its own
  const own = await request(calm, 'dize_message', { text: 'calm' }, 'new_message', { match: (m) => m.text === 'calm' });
  assert.equal(own.sender, calm.account.codename);
  await waitFor(flooder, 'new_message', { match: (m) => m.text === 'calm' });
  const relayed = flooder.received.filter((r) => r.event === 'new_message' && r.payload.text.startsWith('flood'));
  assert.ok(relayed.length >= 20 && relayed.length < 100, `${relayed.length} relayed`);
  // the first 20 (the bucket's capacity) all got through, and whatever passed after a refill kept its order
  const numbers = relayed.map((r) => Number(r.payload.text.slice('flood '.length)));
  assert.deepEqual(numbers.slice(0, 20), [...Array(20).keys()]);
  assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), `in order: ${numbers}`);
  // one notice for the whole burst, not one per refused message
  assert.equal(flooder.received.filter((r) => r.event === 'rate_limited').length, 1);

  // other events of the flooder have their own buckets
  const purge = await request(flooder, 'update_purge', { purgeMinutes: 60 }, 'purge_updated');
  assert.deepEqual(purge, { purgeMinutes: 60 });
});

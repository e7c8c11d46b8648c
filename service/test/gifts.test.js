'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startTestServer, connect, waitFor, request, joinedClient, signUp } = require('./support');
const { fakeCredits } = require('./fake-credits');
const { giftSettings, EFFECTS } = require('../src/gifts');
const { DEFAULT_SOCKET_LIMITS } = require('../src/ratelimit');

const SETTINGS = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));

test('gifts', async (t) => {
  const credits = fakeCredits();
  const server = await startTestServer({
    featureCredits: credits,
    socketLimits: { ...DEFAULT_SOCKET_LIMITS, send_gift: { capacity: 100, refillPerSecond: 100 } },
  });
  t.after(() => server.cleanup());

  await t.test('the catalogue comes from the settings, in their order, with all ten effects', async () => {
    const res = await fetch(`${server.url}/api/gifts/catalog`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^application\/json/);
    const body = await res.json();
    assert.deepEqual(Object.keys(body.catalog), Object.keys(SETTINGS.gifts.catalog));
    for (const entry of Object.values(body.catalog)) {
      assert.equal(typeof entry.emoji, 'string');
      assert.equal(typeof entry.name, 'string');
      assert.equal(typeof entry.cost, 'number');
    }
    assert.deepEqual(new Set(Object.values(body.catalog).map((e) => e.effect)), new Set(EFFECTS));
    const post = await fetch(`${server.url}/api/gifts/catalog`, { method: 'POST' });
    assert.equal(post.status, 405);
  });

  await t.test('a gift is paid by the sender, shared by the others and shown to the whole room', async () => {
    const room = 'b1'.repeat(32);
    const alice = await joinedClient(server, room);
    const bob = await joinedClient(server, room);
    const carol = await joinedClient(server, room);
    credits.setBalance(alice.account.codename, 1000);
    const before = credits.calls.length;
    const afterBob = bob.received.length;
    const mine = await request(alice, 'send_gift', { kind: 'crown' }, 'gift_received');
    const theirs = await waitFor(bob, 'gift_received', { after: afterBob });
    assert.deepEqual(theirs, mine);
    assert.equal(typeof mine.id, 'string');
    assert.ok(mine.id.length > 0);
    const { id, ...rest } = mine;
    assert.deepEqual(rest, { sender: alice.account.codename, kind: 'crown', emoji: '👑', name: 'Crown', cost: 100, effect: 'royal' });

    const [debit, ...creditsMade] = credits.calls.slice(before);
    assert.deepEqual(debit, {
      op: 'debit',
      codename: alice.account.codename,
      reason: 'gift_send',
      amount: 100,
      meta: { gift: 'crown', gift_name: 'Crown', recipient: `${bob.account.codename}, ${carol.account.codename}`, room_id: room, gift_id: id },
    });
    // half the price, split between the two others, each credited once under the gift's own key
    assert.deepEqual(creditsMade.map((c) => [c.codename, c.reason, c.amount, c.meta.from, c.meta.gift]), [
      [bob.account.codename, 'gift_recv', 25, alice.account.codename, 'crown'],
      [carol.account.codename, 'gift_recv', 25, alice.account.codename, 'crown'],
    ]);
    assert.equal(new Set(creditsMade.map((c) => c.idempotencyKey)).size, 2);
    assert.ok(creditsMade.every((c) => c.idempotencyKey.includes(id)));

    // a second gift has a new id
    const next = await request(alice, 'send_gift', { kind: 'balloon' }, 'gift_received');
    assert.notEqual(next.id, id);
    assert.equal((await server.counters()).gifts_sent, 2);
    for (const s of [alice, bob, carol]) s.disconnect();
  });

  await t.test('unknown kinds, unpaid gifts and gifts from outside a room are refused with gift_error', async () => {
    const room = 'b2'.repeat(32);
    const poor = await signUp(server);
    credits.setBalance(poor.codename, 9.99);
    const alice = await joinedClient(server, room, { account: poor });
    const bob = await joinedClient(server, room);
    for (const payload of [{ kind: 'unicorn' }, { kind: '__proto__' }, { kind: 'constructor' }, { kind: 42 }, {}, null, 'crown']) {
      const refused = await request(alice, 'send_gift', payload, 'gift_error');
      assert.deepEqual(refused, { code: 'unknown_gift', error: 'unknown gift' }, JSON.stringify(payload));
    }
    const unpaid = await request(alice, 'send_gift', { kind: 'fire' }, 'gift_error');
    assert.deepEqual(unpaid, { code: 'insufficient_credits', error: 'not enough TVC for Fire (10 TVC, your balance is 9.99 TVC)' });
    assert.equal(credits.balanceOf(poor.codename), 9.99);
    // what the balance can pay still goes through
    await request(alice, 'send_gift', { kind: 'star' }, 'gift_received');
    assert.equal(credits.balanceOf(poor.codename), 4.99);
    await waitFor(bob, 'gift_received');
    assert.equal(bob.received.filter((r) => r.event === 'gift_received').length, 1);

    const outsider = await connect(server, { cookie: (await signUp(server)).cookie });
    assert.equal((await request(outsider, 'send_gift', { kind: 'star' }, 'gift_error')).code, 'not_in_room');
    for (const s of [alice, bob, outsider]) s.disconnect();
  });

  await t.test('a gift into an otherwise empty room credits nobody', async () => {
    const alone = await joinedClient(server, 'b3'.repeat(32));
    const before = credits.calls.length;
    await request(alone, 'send_gift', { kind: 'balloon' }, 'gift_received');
    const made = credits.calls.slice(before);
    assert.deepEqual(made.map((c) => [c.op, c.reason, c.meta.recipient]), [['debit', 'gift_send', null]]);
    alone.disconnect();
  });
});

test('with the real ledger a gift is paid from the daily grant, one beyond it is refused; a flood is rate-limited', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const alice = await joinedClient(server, 'b4'.repeat(32));
  const gift = await request(alice, 'send_gift', { kind: 'star' }, 'gift_received');
  assert.equal(gift.effect, 'sparkle');
  // 30 TVC of daily grant less 5 cannot pay for 500
  assert.equal((await request(alice, 'send_gift', { kind: 'atom' }, 'gift_error')).code, 'insufficient_credits');
  const after = alice.received.length;
  for (let i = 0; i < 10; i++) alice.emit('send_gift', { kind: 'star' });
  assert.deepEqual(await waitFor(alice, 'rate_limited', { after }), { event: 'send_gift' });
  alice.disconnect();
});

test('a malformed gift catalogue in the settings stops the service with its reason', () => {
  const cases = [
    [{ catalog: [] }, /gifts\.catalog must be an object/],
    [{ catalog: { x: { emoji: '🎈', name: 'X', cost: -1 } } }, /gifts\.catalog\.x\.cost/],
    [{ catalog: { x: { emoji: '🎈', name: 'X', cost: 1, effect: 'explode' } } }, /gifts\.catalog\.x\.effect must be one of/],
    [{ catalog: { x: { name: 'X', cost: 1 } } }, /gifts\.catalog\.x\.emoji/],
    [{ recipientShare: 2 }, /recipientShare/],
  ];
  for (const [gifts, message] of cases) assert.throws(() => giftSettings({ gifts }), message);
  // an entry without effect floats
  assert.equal(giftSettings({ gifts: { catalog: { x: { emoji: '🎈', name: 'X', cost: 1 } } } }).catalog.get('x').effect, 'float');
  assert.equal(giftSettings({}).catalog.size, 0);
});

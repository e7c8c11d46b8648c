'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startTestServer, tempDir, manualClock, connect, waitFor, request, joinedClient, signUp } = require('./support');
const { fakeCredits } = require('./fake-credits');
const { DEFAULT_SOCKET_LIMITS } = require('../src/ratelimit');

const LIMIT = 64 * 1024;

// Settings with a small photo limit, so the limit is reached with small test bodies.
function settingsFile(maxBytes) {
  const raw = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));
  raw.photos = { maxBytes };
  const file = path.join(tempDir(), 'settings.json');
  fs.writeFileSync(file, JSON.stringify(raw));
  return file;
}

// A photo as a page sends it: the ciphertext is the image plus the 16-byte tag.
function photo(bytes = 1000, extra = {}) {
  const key = crypto.randomBytes(32);
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  const image = crypto.randomBytes(bytes);
  const ct = Buffer.concat([cipher.update(image), cipher.final(), cipher.getAuthTag()]);
  return {
    ciphertext: ct.toString('base64'),
    iv: '__wrapped__',
    mime: 'image/jpeg',
    width: 1600,
    height: 1200,
    size: bytes,
    wrapper: JSON.stringify({ ct: 'c2VhbGVk', iv: 'AAAAAAAAAAAAAAAA', n: 0, s: 'x' }),
    ...extra,
  };
}

test('photos', async (t) => {
  const credits = fakeCredits({ pricing: { photo: 5 } });
  const clock = manualClock();
  const server = await startTestServer({
    featureCredits: credits,
    now: clock,
    settingsFile: settingsFile(LIMIT),
    socketLimits: { ...DEFAULT_SOCKET_LIMITS, dize_photo: { capacity: 100, refillPerSecond: 100 } },
  });
  t.after(() => server.cleanup());

  await t.test('a photo is paid, stored and relayed as a message of kind "photo" with its meta as JSON text', async () => {
    const room = 'a1'.repeat(32);
    const alice = await joinedClient(server, room);
    const bob = await joinedClient(server, room);
    const sent = photo(2000);
    const afterBob = bob.received.length;
    const mine = await request(alice, 'dize_photo', sent, 'new_message');
    const theirs = await waitFor(bob, 'new_message', { after: afterBob });
    assert.deepEqual(theirs, mine);
    assert.equal(mine.kind, 'photo');
    assert.equal(mine.sender, alice.account.codename);
    assert.equal(mine.text, sent.ciphertext);
    assert.equal(typeof mine.meta, 'string');
    assert.deepEqual(JSON.parse(mine.meta), { wrapper: sent.wrapper, mime: 'image/jpeg', width: 1600, height: 1200 });
    assert.deepEqual(Object.keys(JSON.parse(mine.meta)), ['wrapper', 'mime', 'width', 'height']);

    const debit = credits.calls.filter((c) => c.op === 'debit').at(-1);
    assert.deepEqual(debit, { op: 'debit', codename: alice.account.codename, reason: 'photo_send', amount: 5, meta: { room_id: room, bytes: 2000 } });

    // a late joiner gets it in the history, and it pops like any message
    const carol = await joinedClient(server, room);
    const history = carol.received.find((r) => r.event === 'dize_history').payload;
    assert.deepEqual(history.at(-1), mine);
    const popped = await request(alice, 'pop_bubble', { messageId: mine.id }, 'bubble_popped');
    assert.equal(popped.messageId, mine.id);
    const again = await request(carol, 'join_room', { roomId: room, username: carol.account.codename, purgeMinutes: 60 }, 'dize_history');
    assert.equal(again.length, 0);

    const counters = (await server.counters());
    assert.equal(counters.photos_sent, 1);
    assert.equal(counters.photo_bytes, 2000);
    for (const s of [alice, bob, carol]) s.disconnect();
  });

  await t.test('photos are purged with the room\'s messages', async () => {
    const room = 'a2'.repeat(32);
    const alice = await joinedClient(server, room, { purgeMinutes: 5 });
    const sent = await request(alice, 'dize_photo', photo(100), 'new_message');
    clock.advance(5 * 60000 + 1);
    const after = alice.received.length;
    await server.sweep();
    const purged = await waitFor(alice, 'auto_purge', { after });
    assert.deepEqual(purged.messageIds, [sent.id]);
    alice.disconnect();
  });

  await t.test('malformed photos are refused with photo_error and nothing is charged or relayed', async () => {
    const room = 'a3'.repeat(32);
    const alice = await joinedClient(server, room);
    const good = photo(500);
    const cases = [
      ['not an object', 'nope', 'invalid_payload'],
      ['a type the sender never encodes', { ...good, mime: 'text/html' }, 'invalid_mime'],
      ['a width that is not a pixel count', { ...good, width: 0 }, 'invalid_dimensions'],
      ['a height over the scaled maximum', { ...good, height: 1601 }, 'invalid_dimensions'],
      ['a fractional size', { ...good, size: 10.5 }, 'invalid_size'],
      ['a declared size over the limit', { ...good, size: LIMIT + 1 }, 'photo_too_large'],
      ['no wrapper', { ...good, wrapper: undefined }, 'invalid_wrapper'],
      ['a ciphertext that is not base64', { ...good, ciphertext: '<svg onload=alert(1)>' }, 'invalid_ciphertext'],
      ['a declared size that does not match the ciphertext', { ...good, size: 499 }, 'size_mismatch'],
    ];
    const debits = credits.calls.length;
    for (const [what, payload, code] of cases) {
      const refused = await request(alice, 'dize_photo', payload, 'photo_error');
      assert.equal(refused.code, code, what);
      assert.equal(typeof refused.error, 'string', what);
      assert.notEqual(refused.error, '', what);
    }
    const tooLarge = await request(alice, 'dize_photo', { ...good, size: LIMIT + 1 }, 'photo_error');
    assert.equal(tooLarge.error, 'photo too large (65 KB; the limit is 64 KB)');
    assert.equal(credits.calls.length, debits, 'nothing was charged');
    assert.equal(alice.received.filter((r) => r.event === 'new_message').length, 0);

    // exactly at the limit is fine
    const atLimit = await request(alice, 'dize_photo', photo(LIMIT), 'new_message');
    assert.equal(atLimit.kind, 'photo');
    alice.disconnect();
  });

  await t.test('refused with photo_error when the balance cannot pay, and not relayed', async () => {
    const room = 'a4'.repeat(32);
    const poor = await signUp(server);
    credits.setBalance(poor.codename, 4.5);
    const alice = await joinedClient(server, room, { account: poor });
    const bob = await joinedClient(server, room);
    const refused = await request(alice, 'dize_photo', photo(100), 'photo_error');
    assert.equal(refused.code, 'insufficient_credits');
    assert.match(refused.error, /^not enough TVC \(a photo costs 5 TVC, your balance is 4\.50 TVC\)/);
    assert.equal(credits.balanceOf(poor.codename), 4.5);
    // the next message still goes through: nothing of the photo was stored
    await request(alice, 'dize_message', { text: 'barrier' }, 'new_message');
    await waitFor(bob, 'new_message', { match: (m) => m.text === 'barrier' });
    assert.deepEqual(bob.received.filter((r) => r.event === 'new_message').map((r) => r.payload.text), ['barrier']);
    alice.disconnect();
    bob.disconnect();
  });

  await t.test('outside a room a photo is refused', async () => {
    const acct = await signUp(server);
    const sock = await connect(server, { cookie: acct.cookie });
    const refused = await request(sock, 'dize_photo', photo(10), 'photo_error');
    assert.equal(refused.code, 'not_in_room');
    sock.disconnect();
  });
});

test('with the real ledger photos are paid from the daily grant; a flood is rate-limited', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const alice = await joinedClient(server, 'a6'.repeat(32));
  // the default limit lets large photos through the socket, a few at a time
  for (let i = 0; i < 4; i++) {
    const big = await request(alice, 'dize_photo', photo(1024 * 1024), 'new_message', { timeoutMs: 15000 });
    assert.equal(big.kind, 'photo');
  }
  assert.equal((await server.counters()).photos_sent, 4);
  // a burst beyond the bucket is refused, whatever refilled while the large ones travelled
  const after = alice.received.length;
  for (let i = 0; i < 8; i++) alice.emit('dize_photo', photo(10));
  assert.deepEqual(await waitFor(alice, 'rate_limited', { after }), { event: 'dize_photo' });
  alice.disconnect();
});

test('a ledger that answers with promises is waited for', async (t) => {
  const sync = fakeCredits({ pricing: { photo: 5 } });
  const credits = {
    pricing: sync.pricing,
    debit: (...args) => new Promise((resolve) => setTimeout(() => resolve(sync.debit(...args)), 5)),
    credit: (...args) => Promise.resolve(sync.credit(...args)),
  };
  const server = await startTestServer({ featureCredits: credits });
  t.after(() => server.cleanup());
  const account = await signUp(server);
  const alice = await joinedClient(server, 'a7'.repeat(32), { account });
  assert.equal((await request(alice, 'dize_photo', photo(100), 'new_message')).kind, 'photo');
  sync.setBalance(account.codename, 1);
  assert.equal((await request(alice, 'dize_photo', photo(100), 'photo_error')).code, 'insufficient_credits');
  assert.equal((await request(alice, 'send_gift', { kind: 'star' }, 'gift_error')).code, 'insufficient_credits');
  alice.disconnect();
});

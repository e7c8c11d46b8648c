'use strict';
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startTestServer, tempDir, manualClock, signUp, connect, waitFor, request, joinedClient, postJson, cookieFrom, ROOM_A, ROOM_B,
} = require('./support');

test('room protocol', async (t) => {
  const publicDir = tempDir();
  fs.writeFileSync(path.join(publicDir, 'index.html'), '<!doctype html><title>chat</title>');
  const server = await startTestServer({ publicDir, now: manualClock() });
  t.after(() => server.cleanup());

  await t.test('two signed-in clients see each other in send order, with service ids and timestamps', async () => {
    const alice = await joinedClient(server, ROOM_A);
    const bob = await joinedClient(server, ROOM_A);
    const joined = await waitFor(alice, 'user_joined');
    assert.deepEqual(joined, { username: bob.account.codename, users: [alice.account.codename, bob.account.codename] });

    const sent = [
      [alice, '{"ct":"first","iv":"x","n":0,"s":"a"}'],
      [bob, '{"ct":"second","iv":"y","n":0,"s":"b"}'],
      [alice, '{"ct":"third","iv":"z","n":1,"s":"a"}'],
    ];
    for (const [sock, text] of sent) {
      const before = sock.received.length;
      sock.emit('dize_message', { text });
      await waitFor(sock, 'new_message', { after: before, match: (m) => m.text === text });
    }
    for (const viewer of [alice, bob]) {
      await waitFor(viewer, 'new_message', { match: (m) => m.text === sent[2][1] });
      const got = viewer.received.filter((r) => r.event === 'new_message').map((r) => r.payload);
      assert.deepEqual(got.map((m) => m.text), sent.map(([, text]) => text));
      assert.deepEqual(got.map((m) => m.sender),
        [alice.account.codename, bob.account.codename, alice.account.codename]);
      for (const m of got) {
        assert.ok(Number.isSafeInteger(m.id) && m.id > 0);
        assert.ok(!Number.isNaN(Date.parse(m.timestamp)));
        assert.equal(m.kind, undefined);
      }
      assert.ok(got[0].id < got[1].id && got[1].id < got[2].id);
    }

    // a third client that joins later receives the stored records in order
    const carol = await signUp(server);
    const late = await connect(server, { cookie: carol.cookie });
    const joinedAnswer = await request(late, 'join_room',
      { roomId: ROOM_A, username: carol.codename, purgeMinutes: 5, wallet: null }, 'room_joined');
    assert.equal(joinedAnswer.purgeMinutes, 1440, 'the room keeps its own purge time');
    assert.equal(joinedAnswer.users.length, 3);
    const history = await waitFor(late, 'dize_history');
    assert.deepEqual(history.map((m) => m.text), sent.map(([, text]) => text));
    const expires = await waitFor(late, 'room_expires_at');
    assert.equal(expires.room, ROOM_A);
    assert.equal(expires.trialMinutes, 1440);
    assert.ok(expires.expiresAt > expires.nowServer);

    late.disconnect();
    const left = await waitFor(alice, 'user_left');
    assert.deepEqual(left, { username: carol.codename, users: [alice.account.codename, bob.account.codename] });
    alice.disconnect();
    bob.disconnect();
  });

  await t.test('a rejoin after a reconnect gets the history again', async () => {
    const account = await signUp(server);
    const first = await joinedClient(server, ROOM_B, { account });
    await request(first, 'dize_message', { text: 'kept' }, 'new_message');
    first.disconnect();
    const again = await connect(server, { cookie: account.cookie });
    // a page resuming its saved session sends no wallet member
    again.emit('join_room', { roomId: ROOM_B, username: account.codename, purgeMinutes: 60 });
    const history = await waitFor(again, 'dize_history');
    assert.deepEqual(history.map((m) => [m.text, m.sender]), [['kept', account.codename]]);
    again.disconnect();
  });

  await t.test('only the sender can pop a bubble, and the pop reaches everybody', async () => {
    const room = 'b'.repeat(64);
    const owner = await joinedClient(server, room);
    const other = await joinedClient(server, room);
    const msg = await request(owner, 'dize_message', { text: 'pop me' }, 'new_message');

    const refused = await request(other, 'pop_bubble', { messageId: msg.id }, 'pop_error');
    assert.deepEqual(refused, { messageId: msg.id, error: 'not_sender' });

    const after = other.received.length;
    owner.emit('pop_bubble', { messageId: msg.id });
    const popped = await waitFor(other, 'bubble_popped', { after });
    assert.deepEqual(popped, { messageId: msg.id, poppedBy: owner.account.codename });
    await waitFor(owner, 'bubble_popped');

    const gone = await request(owner, 'pop_bubble', { messageId: msg.id }, 'pop_error');
    assert.deepEqual(gone, { messageId: msg.id, error: 'not_found' });

    // a message of another room cannot be popped from here, even by its sender
    const elsewhere = await joinedClient(server, 'c'.repeat(64), { account: owner.account });
    const foreign = await request(elsewhere, 'dize_message', { text: 'elsewhere' }, 'new_message');
    assert.deepEqual(await request(owner, 'pop_bubble', { messageId: foreign.id }, 'pop_error'),
      { messageId: foreign.id, error: 'not_found' });

    const rejoin = await request(other, 'join_room',
      { roomId: room, username: other.account.codename, purgeMinutes: 1440 }, 'dize_history');
    assert.deepEqual(rejoin, [], 'a popped message is deleted from the store');
    for (const s of [owner, other, elsewhere]) s.disconnect();
  });

  await t.test('update_purge reaches every participant', async () => {
    const room = 'd'.repeat(64);
    const a = await joinedClient(server, room);
    const b = await joinedClient(server, room);
    const afterB = b.received.length;
    a.emit('update_purge', { purgeMinutes: 15 });
    assert.deepEqual(await waitFor(b, 'purge_updated', { after: afterB }), { purgeMinutes: 15 });
    assert.deepEqual(await waitFor(a, 'purge_updated'), { purgeMinutes: 15 });
    const meter = await waitFor(b, 'room_expires_at', { after: afterB });
    assert.equal(meter.expiresAt - meter.nowServer, 15 * 60000);
    const c = await joinedClient(server, room);
    assert.equal(c.received.find((r) => r.event === 'room_joined').payload.purgeMinutes, 15);
    for (const s of [a, b, c]) s.disconnect();
  });

  await t.test('a burst of events reaches the room in the order it was sent, and a join amid it misses nothing', async () => {
    const room = '1e'.repeat(32);
    const alice = await joinedClient(server, room);
    const bob = await joinedClient(server, room);
    const x = await request(alice, 'dize_message', { text: 'x' }, 'new_message');
    await waitFor(bob, 'new_message', { match: (m) => m.id === x.id });
    const mark = bob.received.length;
    alice.emit('dize_message', { text: 'y' });
    alice.emit('pop_bubble', { messageId: x.id });
    alice.emit('update_purge', { purgeMinutes: 15 });
    alice.emit('update_purge', { purgeMinutes: 30 });
    await waitFor(bob, 'purge_updated', { after: mark, match: (p) => p.purgeMinutes === 30 });
    const seen = bob.received.slice(mark)
      .filter((r) => ['new_message', 'bubble_popped', 'purge_updated'].includes(r.event))
      .map((r) => [r.event, r.payload.text ?? r.payload.messageId ?? r.payload.purgeMinutes]);
    assert.deepEqual(seen, [['new_message', 'y'], ['bubble_popped', x.id], ['purge_updated', 15], ['purge_updated', 30]]);

    // Carol joins while both keep sending: each message reaches her once, in history or live
    const carol = await signUp(server);
    const late = await connect(server, { cookie: carol.cookie });
    const texts = [];
    late.emit('join_room', { roomId: room, username: carol.codename, purgeMinutes: 30, wallet: null });
    for (let i = 0; i < 6; i++) {
      for (const s of [alice, bob]) {
        texts.push(`m${texts.length}`);
        s.emit('dize_message', { text: texts.at(-1) });
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
    for (const text of texts) await waitFor(alice, 'new_message', { match: (m) => m.text === text });
    const history = await waitFor(late, 'dize_history');
    // her own message comes after everything relayed before it
    await request(late, 'dize_message', { text: 'end' }, 'new_message', { match: (m) => m.text === 'end' });
    const live = late.received.filter((r) => r.event === 'new_message' && r.payload.text !== 'end').map((r) => r.payload);
    // two sockets' messages may reach the service in either order; stored order is id order
    const got = [...history.filter((m) => m.text.startsWith('m')), ...live];
    assert.deepEqual(got.map((m) => m.text).sort(), [...texts].sort());
    assert.ok(got.every((m, i) => i === 0 || m.id > got[i - 1].id), 'once each, in stored order');
    for (const s of [alice, bob, late]) s.disconnect();
  });

  await t.test('a join under someone else\'s codename, or without signing in, is refused', async () => {
    const mallory = await signUp(server);
    const victim = await signUp(server);
    const room = 'e'.repeat(64);
    const owner = await joinedClient(server, room, { account: victim });
    const sock = await connect(server, { cookie: mallory.cookie });
    for (const username of [victim.codename, victim.codename.toUpperCase()]) {
      const refused = await request(sock, 'join_room', { roomId: room, username, purgeMinutes: 60, wallet: null }, 'access_required');
      assert.equal(refused.reason, 'codename_mismatch');
      assert.match(refused.message, new RegExp(`signed in as ${mallory.codename}`));
    }
    const anonymous = await connect(server);
    const noSession = await request(anonymous, 'join_room',
      { roomId: room, username: victim.codename, purgeMinutes: 60, wallet: null }, 'access_required');
    assert.equal(noSession.reason, 'login_required');
    const forged = await connect(server, { cookie: 'tv_session=' + 'A'.repeat(43) });
    assert.equal((await request(forged, 'join_room',
      { roomId: room, username: victim.codename, purgeMinutes: 60, wallet: null }, 'access_required')).reason, 'login_required');

    // none of them got in: the owner heard of nobody and a message from them is refused
    assert.equal(owner.received.filter((r) => r.event === 'user_joined').length, 0);
    const notIn = await request(sock, 'dize_message', { text: 'sneaky' }, 'dize_error');
    assert.equal(notIn.error, 'not_in_room');

    // the letter case of the own codename does not matter; the canonical form is used
    const ok = await request(sock, 'join_room',
      { roomId: room, username: mallory.codename.toUpperCase(), purgeMinutes: 60, wallet: null }, 'room_joined');
    assert.deepEqual(ok.users, [victim.codename, mallory.codename]);
    for (const s of [owner, sock, anonymous, forged]) s.disconnect();
  });

  await t.test('a codename open in two tabs is one participant', async () => {
    const room = '12'.repeat(32);
    const host = await joinedClient(server, room);
    const guest = await signUp(server);
    const tab1 = await joinedClient(server, room, { account: guest });
    const tab2 = await joinedClient(server, room, { account: guest });
    assert.deepEqual(tab2.received.find((r) => r.event === 'room_joined').payload.users,
      [host.account.codename, guest.codename]);
    tab1.disconnect();
    // the codename is still here through the second tab; then it leaves for real
    await request(host, 'dize_message', { text: 'barrier' }, 'new_message');
    tab2.disconnect();
    const left = await waitFor(host, 'user_left');
    assert.deepEqual(left, { username: guest.codename, users: [host.account.codename] });
    assert.equal(host.received.filter((r) => r.event === 'user_joined').length, 1);
    assert.equal(host.received.filter((r) => r.event === 'user_left').length, 1);
    host.disconnect();
  });

  await t.test('a socket takes a session only from its own handshake: a planted browser id signs nobody in', async () => {
    const planted = 'tv_browser=' + 'B'.repeat(43);
    const early = await connect(server, { cookie: planted });
    // somebody logs in from the same address carrying the same planted value
    const res = await postJson(server.url, '/api/auth/signup', { codename: 'latecomer', password: 'password 123' },
      { cookie: planted });
    assert.equal(res.status, 200);
    const refused = await request(early, 'join_room', { roomId: ROOM_A, username: 'latecomer', purgeMinutes: 60, wallet: null },
      'access_required');
    assert.equal(refused.reason, 'login_required');
    // the page that logged in reconnects, and its new handshake carries the session
    const page = await connect(server, { cookie: cookieFrom(res, 'tv_session') });
    const joined = await request(page, 'join_room', { roomId: ROOM_A, username: 'latecomer', purgeMinutes: 60, wallet: null }, 'room_joined');
    assert.ok(joined.users.includes('latecomer'));
    early.disconnect();
    page.disconnect();
  });
});

'use strict';
// Operator sign-in and the console's endpoints: services, concurrents, users, chain state and the
// event stream.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { EventEmitter } = require('node:events');
const { startTestServer, tempDir, cookieFrom, connect, joinedClient, request, ROOM_A, ROOM_B } = require('./support');

const SECRET = 'correct operator secret';

// The stored form, made here with node:crypto rather than by the service (cheap cost for tests).
function secretHash(secret, N = 1 << 10) {
  const salt = crypto.randomBytes(16);
  const key = crypto.scryptSync(secret, salt, 32, { N, r: 8, p: 1 });
  return `scrypt$${N}$8$1$${salt.toString('base64')}$${key.toString('base64')}`;
}

const basic = (user, secret) => `Basic ${Buffer.from(`${user}:${secret}`).toString('base64')}`;

async function signIn(server, secret = SECRET, user = 'operator') {
  const res = await fetch(`${server.url}/admin/login`, { headers: { authorization: basic(user, secret) }, redirect: 'manual' });
  return { res, cookie: cookieFrom(res, 'tv_operator') };
}

function fakeLedger(result = { ok: true, entries: 0, firstBadId: null }) {
  const ledger = { events: new EventEmitter(), result, verifyChain: () => ledger.result };
  return ledger;
}

// A systemctl stand-in that records its arguments and answers like the real one.
function fakeSystemctl(states) {
  const dir = tempDir();
  const log = path.join(dir, 'calls');
  const file = path.join(dir, 'systemctl');
  fs.writeFileSync(file, `#!/bin/sh
echo "$*" >> ${JSON.stringify(log)}
if [ "$1" = "is-active" ]; then
  printf '%s\\n' ${states.map((s) => JSON.stringify(s)).join(' ')}
  exit 3
fi
if [ "$4" = "cloudflared.service" ]; then echo "Failed to restart cloudflared.service: Access denied" >&2; exit 4; fi
exit 0
`, { mode: 0o755 });
  return { file, calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []) };
}

/** Opens the event stream and collects its events until closed. */
function openEvents(server, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${server.url}/api/admin/events`, { headers: cookie ? { cookie } : {} }, (res) => {
      const stream = { res, status: res.statusCode, events: [], ended: false, waiters: new Set() };
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        let cut;
        while ((cut = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, cut);
          buffer = buffer.slice(cut + 2);
          const event = /^event: (.*)$/m.exec(frame);
          const data = /^data: (.*)$/m.exec(frame);
          if (event && data) stream.events.push({ event: event[1], data: JSON.parse(data[1]) });
        }
        for (const w of stream.waiters) w();
      });
      res.on('end', () => { stream.ended = true; for (const w of stream.waiters) w(); });
      stream.next = (predicate, what) => new Promise((done, fail) => {
        const timer = setTimeout(() => fail(new Error(`timed out waiting for ${what}; got ${JSON.stringify(stream.events)}`)), 5000);
        const check = () => {
          const found = stream.events.find(predicate);
          if (found || (what === 'end' && stream.ended)) {
            clearTimeout(timer);
            stream.waiters.delete(check);
            done(found);
          }
        };
        stream.waiters.add(check);
        check();
      });
      stream.close = () => req.destroy();
      resolve(stream);
    });
    req.on('error', reject);
  });
}

test('operator routes refuse without the operator cookie', async (t) => {
  const server = await startTestServer({ operations: { operatorSecretHash: secretHash(SECRET) } });
  t.after(() => server.cleanup());
  const routes = [
    ['GET', '/api/admin/services'],
    ['GET', '/api/admin/live-concurrents'],
    ['GET', '/api/admin/users-today'],
    ['GET', '/api/admin/chain-status'],
    ['GET', '/api/admin/events'],
    ['GET', '/api/admin/no-such-route'],
    ['POST', '/api/admin/restart/tolvar.service'],
    ['POST', '/api/admin/clear-chain-halt'],
  ];
  const forged = 'tv_operator=' + crypto.randomBytes(32).toString('base64url');
  for (const cookie of [null, forged]) {
    for (const [method, route] of routes) {
      const res = await fetch(server.url + route, {
        method,
        headers: { 'content-type': 'application/json', ...(cookie ? { cookie } : {}) },
      });
      assert.equal(res.status, 401, `${method} ${route} ${cookie ? 'forged cookie' : 'no cookie'}`);
      assert.equal((await res.json()).error, 'operator_required');
    }
  }
});

test('operator sign-in with HTTP Basic, throttled per address, and logout', async (t) => {
  const server = await startTestServer({
    operations: { operatorSecretHash: secretHash(SECRET), operatorFailures: { limit: 3, windowMs: 60000 } },
  });
  t.after(() => server.cleanup());

  const challenge = await fetch(`${server.url}/admin/login`, { redirect: 'manual' });
  assert.equal(challenge.status, 401);
  assert.match(challenge.headers.get('www-authenticate'), /^Basic realm="[^"]+"/);
  assert.equal(cookieFrom(challenge, 'tv_operator'), null);

  const { res, cookie } = await signIn(server);
  assert.equal(res.status, 303);
  assert.equal(res.headers.get('location'), '/admin/');
  const line = res.headers.getSetCookie().find((l) => l.startsWith('tv_operator='));
  assert.match(line, /HttpOnly/);
  assert.match(line, /SameSite=Strict/);
  assert.match(line, /Path=\//);
  const services = await fetch(`${server.url}/api/admin/services`, { headers: { cookie } });
  assert.equal(services.status, 200);

  // Wrong secrets and wrong user names count against the address; after 3 even the right one waits.
  assert.equal((await signIn(server, 'wrong secret')).res.status, 401);
  assert.equal((await signIn(server, SECRET, 'admin')).res.status, 401);
  assert.equal((await signIn(server, 'wrong again')).res.status, 401);
  const blocked = await signIn(server);
  assert.equal(blocked.res.status, 429);
  assert.equal(blocked.cookie, null);
  assert.ok(Number(blocked.res.headers.get('retry-after')) > 0);
  // The failures are kept in the store: a restarted service, or a second one on it, still refuses.
  const second = await startTestServer({
    dataDir: server.dataDir,
    operations: { operatorSecretHash: secretHash(SECRET), operatorFailures: { limit: 3, windowMs: 60000 } },
  });
  try {
    assert.equal((await signIn(second)).res.status, 429);
  } finally {
    await second.stop();
  }

  // The event stream of this session ends with the session.
  const stream = await openEvents(server, cookie);
  assert.equal(stream.status, 200);
  assert.match(stream.res.headers['content-type'], /^text\/event-stream/);
  const out = await fetch(`${server.url}/api/admin/logout`, {
    method: 'POST',
    headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
    redirect: 'manual',
  });
  assert.equal(out.status, 303);
  assert.equal(out.headers.get('location'), '/');
  assert.match(out.headers.getSetCookie().find((l) => l.startsWith('tv_operator=')), /^tv_operator=;.*Max-Age=0/);
  await stream.next(() => false, 'end');
  assert.equal((await fetch(`${server.url}/api/admin/services`, { headers: { cookie } })).status, 401);
});

test('without an operator secret in the settings nobody can sign in', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const res = await fetch(`${server.url}/admin/login`, { headers: { authorization: basic('operator', '') } });
  assert.equal(res.status, 503);
  assert.match(await res.text(), /operatorSecretHash/);
});

test('the console endpoints', async (t) => {
  const ledger = fakeLedger({ ok: true, entries: 4, firstBadId: null });
  const systemctl = fakeSystemctl(['active', 'failed', 'inactive', 'bogus-state']);
  const server = await startTestServer({
    operations: { operatorSecretHash: secretHash(SECRET), ledger, hasSystemd: true, systemctl: systemctl.file },
  });
  t.after(() => server.cleanup());
  const { cookie } = await signIn(server);
  const get = async (route) => {
    const res = await fetch(server.url + route, { headers: { cookie } });
    return { status: res.status, body: await res.json() };
  };
  const post = async (route, headers = { 'content-type': 'application/json' }) => {
    const res = await fetch(server.url + route, { method: 'POST', headers: { cookie, ...headers } });
    return { status: res.status, body: await res.json() };
  };

  await t.test('services and restarts go through systemctl, for the configured units only', async () => {
    const { body } = await get('/api/admin/services');
    assert.deepEqual(body.services, {
      'tolvar.service': 'active',
      'tvc-litestream.service': 'failed',
      'tvc-watchdog.service': 'inactive',
      'cloudflared.service': 'unknown',
    });
    assert.ok(!Number.isNaN(Date.parse(body.at)));
    assert.deepEqual(await post('/api/admin/restart/tvc-watchdog.service'), { status: 200, body: { ok: true } });
    const failed = await post('/api/admin/restart/cloudflared.service');
    assert.equal(failed.status, 502);
    assert.equal(failed.body.error, 'Failed to restart cloudflared.service: Access denied');
    assert.equal((await post('/api/admin/restart/sshd.service')).status, 404);
    assert.equal((await post('/api/admin/restart/tolvar.service%3B%20reboot')).status, 404);
    assert.equal((await post('/api/admin/restart/tolvar.service', { 'content-type': 'text/plain' })).status, 415);
    const restarts = systemctl.calls().filter((c) => c.startsWith('restart'));
    assert.deepEqual(restarts, ['restart --no-block -- tvc-watchdog.service', 'restart --no-block -- cloudflared.service']);
  });

  await t.test('live concurrents are rounded to 5, users today come from room stays', async () => {
    const stream = await openEvents(server, cookie);
    t.after(() => stream.close());
    const alice = await joinedClient(server, ROOM_A);
    const bob = await joinedClient(server, ROOM_A);
    await connect(server);
    await connect(server);
    const live = (await get('/api/admin/live-concurrents')).body;
    assert.equal(live.rooms_now, 0, 'one room rounds to 0');
    assert.equal(live.connections_now, 5, 'four connections round to 5');

    const joined = await stream.next((e) => e.event === 'session' && e.data.username === alice.account.codename, 'alice joined');
    assert.equal(joined.data.room_id, ROOM_A);
    assert.equal(joined.data.left_at, null);
    assert.equal(typeof joined.data.joined_at, 'number');

    // A second tab of the same person is the same stay; the stay ends with the last tab.
    const aliceTab = await connect(server, { cookie: alice.account.cookie });
    await request(aliceTab, 'join_room', { roomId: ROOM_A, username: alice.account.codename, purgeMinutes: 1440 }, 'room_joined');
    aliceTab.disconnect();
    alice.disconnect();
    const left = await stream.next((e) => e.event === 'session' && e.data.left_at, 'alice left');
    assert.equal(left.data.username, alice.account.codename);
    assert.equal(left.data.joined_at, joined.data.joined_at);
    assert.ok(left.data.left_at >= left.data.joined_at);
    assert.equal(stream.events.filter((e) => e.event === 'session' && e.data.username === alice.account.codename).length, 2);

    await request(bob, 'join_room', { roomId: ROOM_B, username: bob.account.codename, purgeMinutes: 1440 }, 'room_joined');
    const { body } = await get('/api/admin/users-today');
    const names = body.users.map((u) => u.username);
    assert.deepEqual(names.sort(), [alice.account.codename, bob.account.codename].sort());
    for (const u of body.users) {
      assert.deepEqual(Object.keys(u).sort(), ['earned', 'last_activity', 'spent', 'tx_count', 'username']);
      assert.ok(!Number.isNaN(Date.parse(u.last_activity)));
    }
  });

  await t.test('ledger entries reach the stream as credit_tx with the shown details only', async () => {
    const stream = await openEvents(server, cookie);
    t.after(() => stream.close());
    ledger.events.emit('entry', {
      id: 9, username: 'alice', reason: 'photo_send', delta: -0.5, balance_after: 12,
      meta: JSON.stringify({ room_id: ROOM_A, bytes: 20480, secret_note: 'not for the console' }),
      created_at: '2026-05-19T14:03:00.000Z', hash: 'abc',
    });
    ledger.events.emit('entry', { username: 'bob', reason: 'daily_grant', delta: 10, meta: null, created_at: 1779199380000 });
    const photo = await stream.next((e) => e.event === 'credit_tx' && e.data.reason === 'photo_send', 'photo entry');
    assert.deepEqual(photo.data, {
      reason: 'photo_send', username: 'alice', delta: -0.5, meta: { room_id: ROOM_A, bytes: 20480 }, created_at: '2026-05-19T14:03:00.000Z',
    });
    const grant = await stream.next((e) => e.event === 'credit_tx' && e.data.reason === 'daily_grant', 'grant entry');
    assert.equal(grant.data.meta, null);
    assert.equal(grant.data.created_at, new Date(1779199380000).toISOString());
  });

  await t.test('a broken chain halts until cleared; clearing acknowledges that break only', async () => {
    await server.operations.chain.verify();
    assert.deepEqual(pick((await get('/api/admin/chain-status')).body), { chain_broken: false, state: 'ok', entries: 4 });

    ledger.result = { ok: false, entries: 5, firstBadId: 3 };
    await server.operations.chain.verify();
    const halted = (await get('/api/admin/chain-status')).body;
    assert.deepEqual(pick(halted), { chain_broken: true, state: 'halted', entries: 5 });
    assert.equal(halted.first_bad_id, 3);

    assert.equal((await post('/api/admin/clear-chain-halt', {})).status, 415);
    assert.deepEqual((await post('/api/admin/clear-chain-halt')).body, { ok: true, was_halted: true });
    await server.operations.chain.verify();
    assert.equal((await get('/api/admin/chain-status')).body.chain_broken, false, 'the same break stays acknowledged');
    assert.deepEqual((await post('/api/admin/clear-chain-halt')).body, { ok: true, was_halted: false });

    ledger.result = { ok: false, entries: 6, firstBadId: 2 };
    await server.operations.chain.verify();
    assert.equal((await get('/api/admin/chain-status')).body.chain_broken, true, 'a new break halts again');
  });
});

test('the halt survives a restart; without a ledger the chain state is unknown', async (t) => {
  const dataDir = tempDir();
  const ledger = fakeLedger({ ok: false, entries: 2, firstBadId: 1 });
  const options = { dataDir, operations: { operatorSecretHash: secretHash(SECRET), ledger } };
  let server = await startTestServer(options);
  await server.operations.chain.verify();
  await server.stop();

  ledger.result = { ok: true, entries: 2, firstBadId: null };
  server = await startTestServer(options);
  let { cookie } = await signIn(server);
  const status = await (await fetch(`${server.url}/api/admin/chain-status`, { headers: { cookie } })).json();
  assert.equal(status.chain_broken, true);
  await server.stop();

  // a service built without a ledger
  server = await startTestServer({ dataDir, operations: { operatorSecretHash: secretHash(SECRET), ledger: null } });
  t.after(() => server.cleanup());
  ({ cookie } = await signIn(server));
  const unknown = await (await fetch(`${server.url}/api/admin/chain-status`, { headers: { cookie } })).json();
  assert.equal(unknown.chain_broken, null);
  assert.equal(unknown.state, 'unknown');
  // Hosts without systemd: every unit unknown, restarts refused with a reason.
  const services = await (await fetch(`${server.url}/api/admin/services`, { headers: { cookie } })).json();
  assert.ok(Object.values(services.services).every((s) => s === 'unknown'));
  const restart = await fetch(`${server.url}/api/admin/restart/tolvar.service`, {
    method: 'POST', headers: { cookie, 'content-type': 'application/json' },
  });
  assert.equal(restart.status, 503);
  assert.equal((await restart.json()).error, 'systemd_unavailable');
});

function pick({ chain_broken, state, entries }) {
  return { chain_broken, state, entries };
}

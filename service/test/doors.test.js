'use strict';
// The service's doors: where requests and sockets may come from, how sign-ins are throttled and
// hashed, sessions that end, and which codenames count as the same.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const Database = require('better-sqlite3');
const { io: connectSocket } = require('socket.io-client');
const {
  startTestServer, tempDir, manualClock, postJson, cookieFrom, connect, request, waitFor, signUp, ROOM_A,
} = require('./support');
const { sqliteOnly } = require('./support');

// A JSON POST from a given loopback address (127.0.0.2 is another machine as far as the service knows).
function postFrom(localAddress, baseUrl, route, body, headers = {}) {
  const url = new URL(route, baseUrl);
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', localAddress, agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers },
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(data), headers: res.headers }));
    });
    req.on('error', reject);
    req.end(text);
  });
}

function socketWithOrigin(server, origin) {
  return new Promise((resolve) => {
    const s = connectSocket(server.url, {
      transports: ['websocket'], reconnection: false, forceNew: true, extraHeaders: origin ? { origin } : {},
    });
    s.once('connect', () => { s.disconnect(); resolve('connected'); });
    s.once('connect_error', () => { s.close(); resolve('refused'); });
  });
}

test('only the service\'s own origins may open a socket or change state', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const own = `http://127.0.0.1:${server.port}`;
  const cases = [
    ['https://evil.example', 'refused'],
    ['null', 'refused'],
    [`http://127.0.0.1:${server.port + 1}`, 'refused'],
    [own, 'connected'],
    [`http://localhost:${server.port}`, 'connected'],
    ['http://localhost:8787', 'connected'], // the configured service origin
    [undefined, 'connected'], // not a browser
  ];
  for (const [origin, expected] of cases) {
    assert.equal(await socketWithOrigin(server, origin), expected, String(origin));
  }

  await signUp(server, 'origin-owner', 'right password');
  for (const [origin, expected] of cases) {
    const headers = origin ? { origin } : {};
    const res = await postJson(server.url, '/api/auth/login', { codename: 'origin-owner', password: 'right password' }, headers);
    if (expected === 'refused') {
      assert.equal(res.status, 403, String(origin));
      assert.equal(res.json.error, 'forbidden_origin');
      assert.equal(cookieFrom(res, 'tv_session'), null);
    } else {
      assert.equal(res.status, 200, String(origin));
    }
  }
  // refused before any route: also paths no module has claimed yet, and GETs are not affected
  assert.equal((await postJson(server.url, '/api/anything/new', {}, { origin: 'https://evil.example' })).status, 403);
  assert.equal((await fetch(server.url + '/api/tunnel-url', { headers: { origin: 'https://evil.example' } })).status, 200);
});

test('logout ends the session on the service and closes its sockets', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const account = await signUp(server);
  const other = await signUp(server);
  const socket = await connect(server, { cookie: account.cookie });
  await request(socket, 'join_room', { roomId: ROOM_A, username: account.codename, purgeMinutes: 60, wallet: null }, 'room_joined');
  const bystander = await connect(server, { cookie: other.cookie });
  await request(bystander, 'join_room', { roomId: ROOM_A, username: other.codename, purgeMinutes: 60, wallet: null }, 'room_joined');

  const closed = new Promise((resolve) => socket.once('disconnect', resolve));
  const res = await postJson(server.url, '/api/auth/logout', {}, { cookie: account.cookie });
  assert.equal(res.status, 200);
  assert.deepEqual(res.json, { ok: true });
  const cleared = res.headers.getSetCookie();
  assert.ok(cleared.some((c) => /^tv_session=; .*Max-Age=0/.test(c)), cleared.join(' | '));
  assert.equal(await closed, 'io server disconnect');
  assert.equal((await waitFor(bystander, 'user_left')).username, account.codename);
  assert.equal(bystander.connected, true);

  const again = await connect(server, { cookie: account.cookie });
  const refused = await request(again, 'join_room',
    { roomId: ROOM_A, username: account.codename, purgeMinutes: 60, wallet: null }, 'access_required');
  assert.equal(refused.reason, 'login_required');
  // without a session it still answers, and clears whatever cookie there was
  assert.equal((await postJson(server.url, '/api/auth/logout', {})).status, 200);
});

test('sign-in throttles: counted before hashing, per codename and address, kept across a restart', async (t) => {
  const dataDir = tempDir();
  const clock = manualClock();
  const options = { dataDir, now: clock, authLimits: { pair: { limit: 10, windowMs: 15 * 60000 } } };
  let server = await startTestServer(options);
  t.after(() => server.cleanup());
  await signUp(server, 'owner', 'owner password');

  // 40 parallel wrong guesses from one address
  let maxRunning = 0;
  let sampling = true;
  const sample = () => {
    maxRunning = Math.max(maxRunning, server.hashStats().running);
    if (sampling) setImmediate(sample);
  };
  sample();
  const doneBefore = server.hashStats().done;
  const guesses = await Promise.all(Array.from({ length: 40 }, (_, i) =>
    postJson(server.url, '/api/auth/login', { codename: 'owner', password: `wrong guess ${i}` })));
  sampling = false;
  const statuses = guesses.map((g) => g.status);
  assert.ok(statuses.every((s) => s === 401 || s === 429), statuses.join());
  assert.ok(statuses.includes(401));
  assert.ok(maxRunning <= 1, `at most one hash at a time, saw ${maxRunning}`);
  assert.ok(server.hashStats().done - doneBefore <= 10, 'refused guesses cost no hash');
  for (const g of guesses.filter((x) => x.status === 429)) {
    assert.equal(g.json.error, 'too_many_attempts');
    assert.ok(Number(g.headers.get('retry-after')) >= 1);
  }

  // the attacker's address runs into the lockout for this codename
  let last;
  for (let i = 0; i < 12; i++) last = await postJson(server.url, '/api/auth/login', { codename: 'owner', password: `more ${i} wrong` });
  assert.equal(last.status, 429);
  assert.match(last.json.message, /Try again in 15 minutes\./);
  assert.equal((await postJson(server.url, '/api/auth/login', { codename: 'owner', password: 'owner password' })).status, 429);
  // the owner, elsewhere, still gets in
  const owner = await postFrom('127.0.0.2', server.url, '/api/auth/login', { codename: 'owner', password: 'owner password' });
  assert.equal(owner.status, 200);
  // and recovery follows the same rules from the locked address
  const rec = await postJson(server.url, '/api/auth/recover', { codename: 'owner', recovery_code: 'A'.repeat(22), new_password: 'new password' });
  assert.equal(rec.status, 401);

  // a restart forgets nothing
  await server.stop();
  server = await startTestServer({ ...options, port: server.port });
  // (fresh connections: the client's pooled ones went with the old server)
  assert.equal((await postFrom('127.0.0.1', server.url, '/api/auth/login', { codename: 'owner', password: 'owner password' })).status, 429);
  clock.advance(15 * 60000 + 1);
  assert.equal((await postFrom('127.0.0.1', server.url, '/api/auth/login', { codename: 'owner', password: 'owner password' })).status, 200);
});

test('an address with many failures is slowed down, not walled off; recovery is limited the same way', async (t) => {
  const clock = manualClock();
  const server = await startTestServer({
    now: clock,
    authLimits: { pair: { limit: 3, windowMs: 60000 }, address: { limit: 4, windowMs: 60000, spacingMs: 5000 } },
  });
  t.after(() => server.cleanup());
  const victim = await signUp(server, 'bystander', 'right password');
  for (const codename of ['ghost1', 'ghost2', 'ghost3', 'ghost4']) {
    assert.equal((await postJson(server.url, '/api/auth/login', { codename, password: 'wrong guess' })).status, 401);
  }
  // one attempt per spacing period
  assert.equal((await postJson(server.url, '/api/auth/login', { codename: 'ghost5', password: 'wrong guess' })).status, 401);
  const slowed = await postJson(server.url, '/api/auth/login', { codename: 'bystander', password: 'right password' });
  assert.equal(slowed.status, 429);
  assert.equal(slowed.headers.get('retry-after'), '5');
  clock.advance(5000);
  assert.equal((await postJson(server.url, '/api/auth/login', { codename: 'bystander', password: 'right password' })).status, 200);

  // recovery: three wrong codes lock this address out of the codename, not the owner elsewhere
  clock.advance(60000);
  for (let i = 0; i < 3; i++) {
    const wrong = await postJson(server.url, '/api/auth/recover', { codename: 'bystander', recovery_code: 'B'.repeat(22), new_password: 'new password' });
    assert.equal(wrong.status, 401);
  }
  const body = { codename: 'bystander', recovery_code: victim.recoveryCode, new_password: 'new password' };
  assert.equal((await postJson(server.url, '/api/auth/recover', body)).status, 429);
  assert.equal((await postFrom('127.0.0.2', server.url, '/api/auth/recover', body)).status, 200);
});

test('sign-ups: a taken name costs no hash, sign-ups are limited per address, hashing is bounded', async (t) => {
  const server = await startTestServer({
    authLimits: { signup: { limit: 4, windowMs: 3600000 } }, hashConcurrency: 1, hashQueueLength: 1, passwordCost: 1 << 14,
  });
  t.after(() => server.cleanup());
  await signUp(server, 'taken-name', 'first password');
  const before = server.hashStats().done;
  const taken = await postJson(server.url, '/api/auth/signup', { codename: 'TAKEN-NAME', password: 'second password' });
  assert.equal(taken.status, 409);
  assert.equal(server.hashStats().done, before, 'no hash for a taken name');

  // two slots (one running, one waiting): of four parallel sign-ups from another address, some are
  // answered at once with 429 and a Retry-After
  const burst = await Promise.all(['q1', 'q2', 'q3', 'q4'].map((codename) =>
    postFrom('127.0.0.3', server.url, '/api/auth/signup', { codename: `queue-${codename}`, password: 'long enough' })));
  const busy = burst.filter((r) => r.status === 429);
  assert.ok(busy.length >= 1 && busy.length <= 2, burst.map((r) => r.status).join());
  for (const r of busy) {
    assert.equal(r.json.error, 'busy');
    assert.ok(Number(r.headers['retry-after']) >= 1);
  }
  assert.equal(burst.filter((r) => r.status === 200).length, 4 - busy.length);

  // the first address has used 2 of its 4 sign-ups
  assert.equal((await postJson(server.url, '/api/auth/signup', { codename: 'third-one', password: 'long enough' })).status, 200);
  assert.equal((await postJson(server.url, '/api/auth/signup', { codename: 'fourth-one', password: 'long enough' })).status, 200);
  const limited = await postJson(server.url, '/api/auth/signup', { codename: 'fifth-one', password: 'long enough' });
  assert.equal(limited.status, 429);
  assert.equal(limited.json.error, 'too_many_attempts');
});

test('codenames that look alike are one codename; mixed scripts are refused; existing names keep working', { skip: sqliteOnly('writes older rows into the SQLite file') }, async (t) => {
  const dataDir = tempDir();
  let server = await startTestServer({ dataDir });
  t.after(() => server.cleanup());
  const signup = (codename, password = 'long enough') => postJson(server.url, '/api/auth/signup', { codename, password });
  for (const name of ['bob', 'alice', 'straße', 'Ελένη', '日本かな']) assert.equal((await signup(name)).status, 200, name);
  const cases = [
    ['bоb', 400, 'invalid_codename'], // Cyrillic о among Latin letters
    ['ａｌｉｃｅ', 409, 'codename_taken'], // fullwidth
    ['ALICE', 409, 'codename_taken'],
    ['STRASSE', 409, 'codename_taken'],
    ['ΕΛΈΝΗ', 409, 'codename_taken'],
    ['pаypal', 400, 'invalid_codename'],
    ['a', 400, 'invalid_codename'],
  ];
  for (const [name, status, error] of cases) {
    const res = await signup(name);
    assert.equal(res.status, status, name);
    assert.equal(res.json.error, error, name);
  }
  const login = await postJson(server.url, '/api/auth/login', { codename: 'Strasse', password: 'long enough' });
  assert.deepEqual(login.json, { ok: true, codename: 'straße' });
  assert.deepEqual((await postJson(server.url, '/api/auth/login', { codename: 'ｂｏｂ', password: 'long enough' })).json,
    { ok: true, codename: 'bob' });
  // a password is measured as it is hashed: four accented letters written decomposed are four
  const weak = await signup('accented', 'e\u0301'.repeat(4));
  assert.equal(weak.json.error, 'weak_password');

  // two accounts stored under the keys of an older version, whose folded forms now collide
  await server.stop();
  const db = new Database(path.join(dataDir, 'dize.sqlite3'));
  const hash = db.prepare("SELECT password_hash FROM accounts WHERE codename = 'bob'").pluck().get();
  const insert = db.prepare('INSERT INTO accounts (codename, codename_key, password_hash, created_at, updated_at) VALUES (?, ?, ?, 0, 0)');
  insert.run('GROSS', 'gross', hash);
  insert.run('groß', 'groß', hash);
  db.close();
  server = await startTestServer({ dataDir, port: server.port });
  for (const [typed, canonical] of [['groß', 'groß'], ['GROSS', 'GROSS'], ['gross', 'GROSS']]) {
    assert.deepEqual((await postFrom('127.0.0.1', server.url, '/api/auth/login', { codename: typed, password: 'long enough' })).json,
      { ok: true, codename: canonical }, typed);
  }
});

test('the database folder and files are private whatever existed before', { skip: sqliteOnly('file modes of the SQLite files') }, async (t) => {
  const dataDir = path.join(tempDir(), 'data');
  fs.mkdirSync(dataDir, { mode: 0o755 });
  fs.chmodSync(dataDir, 0o755);
  fs.writeFileSync(path.join(dataDir, 'dize.sqlite3'), '');
  fs.chmodSync(path.join(dataDir, 'dize.sqlite3'), 0o644);
  const server = await startTestServer({ dataDir });
  t.after(() => server.cleanup());
  await signUp(server); // something in the write-ahead log
  assert.equal(fs.statSync(dataDir).mode & 0o777, 0o700);
  for (const name of ['dize.sqlite3', 'dize.sqlite3-wal', 'dize.sqlite3-shm']) {
    assert.equal(fs.statSync(path.join(dataDir, name)).mode & 0o777, 0o600, name);
  }
});

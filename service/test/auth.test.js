'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startTestServer, postJson, cookieFrom, connect, request, waitFor } = require('./support');
const { sqliteOnly } = require('./support');

const ADMIN_SCRIPT = path.join(__dirname, '..', 'scripts', 'create-legacy-codename.js');
const post = (server, route, body, headers) => postJson(server.url, `/api/auth/${route}`, body, headers);

test('accounts', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());

  await t.test('sign-up returns the canonical codename, a one-time recovery code and a session cookie', async () => {
    const res = await post(server, 'signup', { codename: '  Florida ', password: 'sunshine1' });
    assert.equal(res.status, 200);
    assert.equal(res.json.ok, true);
    assert.equal(res.json.codename, 'Florida');
    assert.match(res.json.recovery_code, /^[0-9A-HJKMNP-TV-Z]{22}$/);
    const [cookie] = res.headers.getSetCookie();
    assert.match(cookie, /^tv_session=[A-Za-z0-9_-]{43}; Path=\/; HttpOnly; SameSite=Lax; Max-Age=\d+$/);

    const taken = await post(server, 'signup', { codename: 'FLORIDA', password: 'another one' });
    assert.equal(taken.status, 409);
    assert.equal(taken.json.ok, false);
    assert.equal(taken.json.error, 'codename_taken');
    assert.equal(typeof taken.json.message, 'string');
  });

  await t.test('login: case-insensitive codename, canonical form back; wrong password and unknown codename alike', async () => {
    const ok = await post(server, 'login', { codename: 'florida', password: 'sunshine1' });
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.json, { ok: true, codename: 'Florida' });
    assert.ok(cookieFrom(ok, 'tv_session'));

    for (const body of [{ codename: 'Florida', password: 'sunshine2' }, { codename: 'nobody-here', password: 'sunshine1' }]) {
      const bad = await post(server, 'login', body);
      assert.equal(bad.status, 401);
      assert.equal(bad.json.ok, false);
      assert.equal(bad.json.error, 'invalid_credentials');
      assert.equal(typeof bad.json.message, 'string');
      assert.equal(cookieFrom(bad, 'tv_session'), null);
    }
  });

  await t.test('a legacy codename made by the operator script is claimed through set-password', { skip: sqliteOnly('the operator script writes to the SQLite file') }, async () => {
    const out = execFileSync(process.execPath, [ADMIN_SCRIPT, 'OldTimer'], {
      env: { ...process.env, DIZE_DATA_DIR: server.dataDir },
      encoding: 'utf8',
    });
    assert.match(out, /created legacy codename OldTimer/);

    const login = await post(server, 'login', { codename: 'oldtimer', password: 'whatever1' });
    assert.equal(login.status, 409);
    assert.equal(login.json.error, 'legacy_setup_required');
    assert.equal(login.json.ok, false);

    const claim = await post(server, 'set-password', { codename: 'oldtimer', password: 'claimed it' });
    assert.equal(claim.status, 200);
    assert.equal(claim.json.ok, true);
    assert.equal(claim.json.codename, 'OldTimer');
    assert.match(claim.json.recovery_code, /^[0-9A-Z]{22}$/);
    assert.ok(cookieFrom(claim, 'tv_session'));

    const again = await post(server, 'set-password', { codename: 'OldTimer', password: 'stealing it' });
    assert.equal(again.status, 409);
    assert.equal(again.json.error, 'already_claimed');
    assert.equal((await post(server, 'login', { codename: 'OldTimer', password: 'claimed it' })).status, 200);
    assert.equal((await post(server, 'set-password', { codename: 'never-made', password: 'whatever1' })).status, 404);
  });

  await t.test('recovery: a new password and a new code; the used code stops working', async () => {
    const signup = await post(server, 'signup', { codename: 'forgetful', password: 'first password' });
    const code = signup.json.recovery_code;
    // someone who knew the old password sits in a room with it
    const intruder = await connect(server, { cookie: cookieFrom(signup, 'tv_session') });
    await request(intruder, 'join_room', { roomId: 'f'.repeat(64), username: 'forgetful', purgeMinutes: 60, wallet: null }, 'room_joined');

    const wrong = await post(server, 'recover', { codename: 'forgetful', recovery_code: 'A'.repeat(22), new_password: 'second password' });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.json.error, 'invalid_recovery_code');

    // typed in lower case with a dash in the middle: still the same code
    const typed = code.toLowerCase().slice(0, 11) + '-' + code.toLowerCase().slice(11);
    const rec = await post(server, 'recover', { codename: 'FORGETFUL', recovery_code: typed, new_password: 'second password' });
    assert.equal(rec.status, 200);
    assert.equal(rec.json.ok, true);
    assert.equal(rec.json.codename, 'forgetful');
    assert.match(rec.json.new_recovery_code, /^[0-9A-Z]{22}$/);
    assert.notEqual(rec.json.new_recovery_code, code);

    const reused = await post(server, 'recover', { codename: 'forgetful', recovery_code: code, new_password: 'third password' });
    assert.equal(reused.status, 401);
    assert.equal(reused.json.error, 'invalid_recovery_code');

    const evicted = await waitFor(intruder, 'access_required');
    assert.equal(evicted.reason, 'session_revoked');
    assert.equal((await request(intruder, 'dize_message', { text: 'still here?' }, 'dize_error')).error, 'not_in_room');
    intruder.disconnect();

    assert.equal((await post(server, 'login', { codename: 'forgetful', password: 'first password' })).status, 401);
    assert.equal((await post(server, 'login', { codename: 'forgetful', password: 'second password' })).status, 200);
    // the old session no longer signs a socket in
    const socket = await connect(server, { cookie: cookieFrom(signup, 'tv_session') });
    const refused = await request(socket, 'join_room',
      { roomId: 'f'.repeat(64), username: 'forgetful', purgeMinutes: 60, wallet: null }, 'access_required');
    assert.equal(refused.reason, 'login_required');
    socket.disconnect();
  });

  await t.test('bad requests get a clear error', async () => {
    const cases = [
      ['signup', { codename: 'shorty', password: 'seven77' }, 400, 'weak_password'],
      ['signup', { codename: 'has space', password: 'long enough' }, 400, 'invalid_codename'],
      ['signup', { codename: 'x'.repeat(33), password: 'long enough' }, 400, 'invalid_codename'],
      ['signup', { codename: 'no-password' }, 400, 'weak_password'],
      ['login', { codename: 42, password: 'long enough' }, 400, 'invalid_request'],
      ['recover', { codename: 'forgetful', new_password: 'long enough' }, 400, 'invalid_request'],
      ['login', 'not json', 400, 'invalid_json'],
      ['login', '[1,2]', 400, 'invalid_request'],
      ['nonexistent', {}, 404, 'not_found'],
    ];
    for (const [route, body, status, error] of cases) {
      const res = await post(server, route, body);
      assert.equal(res.status, status, `${route} ${JSON.stringify(body)}`);
      assert.equal(res.json.ok, false);
      assert.equal(res.json.error, error, `${route} ${JSON.stringify(body)}`);
      assert.equal(typeof res.json.message, 'string');
    }
    const form = await post(server, 'login', 'codename=a&password=b', { 'content-type': 'application/x-www-form-urlencoded' });
    assert.equal(form.status, 415);
    const get = await fetch(server.url + '/api/auth/login');
    assert.equal(get.status, 405);
  });
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const {
  startTestServer, tempDir, postJson, cookieFrom, connect, waitFor, request, joinedClient, ROOM_A,
} = require('./support');
const { ENGINE, databaseFor } = require('./support');

test('stored messages, accounts, sessions and counters survive a restart', async (t) => {
  const dataDir = tempDir();
  let server = await startTestServer({ dataDir });
  t.after(() => server.cleanup());

  const alice = await joinedClient(server, ROOM_A);
  const texts = ['one', 'two', 'three'];
  const sent = [];
  for (const text of texts) sent.push(await request(alice, 'dize_message', { text }, 'new_message'));
  await request(alice, 'pop_bubble', { messageId: sent[1].id }, 'bubble_popped');
  const before = (await server.counters());
  assert.equal(before.messages_relayed, 3);
  assert.equal(before.bytes_relayed, Buffer.byteLength('onetwothree'));
  assert.equal(before.bubbles_popped, 1);
  assert.equal(before.rooms_joined, 1);

  await server.stop();
  server = await startTestServer({ dataDir, port: server.port });

  // the same browser cookie still signs the socket in
  const again = await connect(server, { cookie: alice.account.cookie });
  again.emit('join_room', { roomId: ROOM_A, username: alice.account.codename, purgeMinutes: 1440 });
  const history = await waitFor(again, 'dize_history');
  assert.deepEqual(history.map((m) => [m.id, m.text, m.sender, m.timestamp]),
    [sent[0], sent[2]].map((m) => [m.id, m.text, m.sender, m.timestamp]));
  const next = await request(again, 'dize_message', { text: 'four' }, 'new_message');
  assert.ok(next.id > sent[2].id, 'ids are never reused');

  const login = await postJson(server.url, '/api/auth/login', { codename: alice.account.codename, password: alice.account.password });
  assert.equal(login.status, 200);
  const after = (await server.counters());
  assert.equal(after.messages_relayed, 4);
  assert.equal(after.bubbles_popped, 1);
  assert.equal(after.rooms_joined, 2);
});

test('the command line service stops cleanly on SIGTERM and keeps what it wrote', async (t) => {
  const dataDir = tempDir();
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'src', 'main.js')], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: '0', DIZE_DATA_DIR: dataDir, DIZE_TOPUP_POLL_MS: '0', ...(ENGINE === 'postgres' ? { DIZE_DATABASE_URL: await databaseFor(dataDir) } : {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => child.exitCode === null && child.kill('SIGKILL'));
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line: ${output}`)), 10000);
    child.stdout.on('data', () => {
      const m = /on (http:\/\/\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  const signup = await postJson(url, '/api/auth/signup', { codename: 'persistent', password: 'survives restarts' });
  assert.equal(signup.status, 200);
  const session = cookieFrom(signup, 'tv_session');
  assert.ok(session);
  const failed = await postJson(url, '/api/auth/login', { codename: 'persistent', password: 'a wrong guess' });
  assert.equal(failed.status, 401);
  child.kill('SIGTERM');
  const [code] = await once(child, 'exit');
  assert.equal(code, 0, output);
  assert.match(output, /SIGTERM: finishing writes and closing/);
  for (const secret of ['survives restarts', 'a wrong guess', session.split('=')[1]]) {
    assert.equal(output.includes(secret), false, 'passwords and cookies are never logged');
  }
  assert.doesNotMatch(output, new RegExp(signup.json.recovery_code), 'recovery codes are never logged');

  const server = await startTestServer({ dataDir });
  t.after(() => server.cleanup());
  const login = await postJson(server.url, '/api/auth/login', { codename: 'Persistent', password: 'survives restarts' });
  assert.deepEqual(login.json, { ok: true, codename: 'persistent' });
});

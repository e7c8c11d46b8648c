// The main window when the service cannot be reached: the offline screen of the embedded site in
// place of the engine's error text, and retries that reach the service without a click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { once } from 'node:events';
import { Program, until, windowByLabel, isViewable } from './lib/program.mjs';

const port = Number(process.env.TOLVAR_TEST_PORT);
const serviceRoot = `http://127.0.0.1:${port}/`;
const offlinePage = (reason) => new RegExp(
  '^load finished: main tolvar://localhost/desktop/offline\\.html\\?' +
  `reason=${reason}&n=\\d+&to=${encodeURIComponent(serviceRoot).replace(/\./g, '\\.')}$`);

test('no service: the offline screen after the hand-off, then the service page once it answers', async (t) => {
  const program = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => program.stop());

  // Nothing listens yet: the refused load turns into the offline screen, never the engine's page.
  await program.waitForStep(offlinePage('refused'), 30000);
  const start = program.step(/^handoff: start$/);
  const shown = await program.waitForStep(/^window shown: main$/, 30000);
  assert.ok(shown.t - start.t >= 7.0, 'the hand-off kept its 7 s');
  const main = await until('the main X window', () => windowByLabel(program.child.pid, 'main'));
  await until('main on screen', () => isViewable(main), 5000);
  await program.waitForStep(/^window closed: splash$/, 5000);
  // The offline screen is what the window shows now: the last page it finished loading.
  const finished = program.steps.filter((s) => /^load finished: main /.test(s.text));
  assert.match(finished.at(-1).text, offlinePage('refused'));
  assert.ok(!program.steps.some((s) => /^navigation refused: main/.test(s.text)), 'the shell let its own page in');

  // Retries run on a back-off (2 s, 4 s, 8 s, ...): each failure counts up.
  const failures = () => program.steps.filter((s) => /^offline page: main refused/.test(s.text)).length;
  await until('a second automatic retry', () => failures() >= 2, 20000);

  // The service comes up: its page replaces the offline screen with no click.
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>Tolvar Dize</title><form id="login-form"><input name="codename"></form>');
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const up = program.steps.at(-1).t;
  const loaded = await program.waitForStep(new RegExp(`^load finished: main ${serviceRoot.replace(/\./g, '\\.')}$`), 70000);
  assert.ok(loaded.t >= up);
  assert.equal(program.exitStatus, null);
});

test('a connection that drops during the load also gives the offline screen', async (t) => {
  // Accepts the connection, then drops it before any answer.
  const server = createServer((req) => req.socket.destroy());
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const program = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => program.stop());
  const step = await program.waitForStep(/^offline page: main (\w+)/, 30000);
  assert.match(step.text, /^offline page: main (dropped|other) /);
  await program.waitForStep(/^load finished: main tolvar:\/\/localhost\/desktop\/offline\.html\?reason=(dropped|other)&/, 15000);
});

test('a service that takes the connection and never answers gives the offline screen after the wait', async (t) => {
  // Listens and accepts, never writes a byte.
  const sockets = new Set();
  const server = createNetServer((socket) => { sockets.add(socket); socket.on('error', () => {}); });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => { for (const s of sockets) s.destroy(); server.close(); });
  const program = new Program(process.env.TOLVAR_CHAT_QUICK_TIMEOUT);
  t.after(() => program.stop());
  const started = await program.waitForStep(/^load started: main$/, 30000);
  const timedOut = await program.waitForStep(/^load timed out: main$/, 30000);
  assert.ok(timedOut.t - started.t >= 2.0);
  await program.waitForStep(offlinePage('timeout'), 15000);
});

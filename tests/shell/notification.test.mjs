// Pages in the real engine: every call to the shell is refused by the permission check, the
// notification interface stays "default", and nothing reaches the desktop notification service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { Program } from './lib/program.mjs';

const PAGE = `<!DOCTYPE html><html><head><title>probe</title></head><body><script>
(async () => {
  const call = (cmd, args) => window.__TOLVAR_CHANNEL__.invoke(cmd, args)
    .then(() => 'answered', (e) => e.message);
  const out = { permissionAtStart: Notification.permission };
  // Calls are answered in order, so the script's own query at load has been answered by now.
  out.query = await call('plugin:notification|is_permission_granted');
  out.permissionAfterQuery = Notification.permission;
  out.constructed = await new Promise((resolve) => {
    const n = new Notification('Tolvar Dize', { body: 'probe' });
    n.onerror = (e) => resolve('error: ' + e.message);
    n.onshow = () => resolve('shown');
  });
  out.notify = await call('plugin:notification|notify', { options: { title: 'x' } });
  out.request = await Notification.requestPermission().then((p) => 'resolved ' + p, (e) => e.message);
  out.window = await call('plugin:window|show');
  out.updater = [];
  for (const command of ['check', 'download', 'install', 'download_and_install']) {
    out.updater.push(await call('plugin:updater|' + command));
  }
  // The shell's own script world is out of the page's reach.
  out.handlerVisible = !!(window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tolvar);
  out.permissionAtEnd = Notification.permission;
  await fetch('/result', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;

test('page calls are refused by name and the notification permission reads "default"', async (t) => {
  const results = [];
  let resultArrived;
  const arrived = new Promise((resolve) => { resultArrived = resolve; });
  const server = createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/result') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => { results.push(JSON.parse(body)); resultArrived(); res.end(); });
      return;
    }
    res.setHeader('Content-Type', 'text/html');
    res.end(PAGE);
  });
  server.listen(Number(process.env.TOLVAR_TEST_PORT), '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());

  // Anything sent to the notification service on this session bus shows up here.
  const monitor = spawn('dbus-monitor', ['--session', "interface='org.freedesktop.Notifications'"]);
  let monitored = '';
  monitor.stdout.on('data', (c) => { monitored += c; });
  t.after(() => monitor.kill());

  const program = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => program.stop());
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no result from the page\n' + program.output)), 60000);
  });
  await Promise.race([arrived, timeout]).finally(() => clearTimeout(timer));

  const refused = (name) => `Command ${name} not allowed by ACL`;
  assert.deepEqual(results[0], {
    permissionAtStart: 'default',
    query: refused('plugin:notification|is_permission_granted'),
    permissionAfterQuery: 'default',
    constructed: 'error: ' + refused('plugin:notification|notify'),
    notify: refused('plugin:notification|notify'),
    request: refused('plugin:notification|request_permission'),
    window: refused('plugin:window|show'),
    updater: ['check', 'download', 'install', 'download_and_install'].map((c) => refused(`plugin:updater|${c}`)),
    handlerVisible: false,
    permissionAtEnd: 'default',
  });
  // The script's own query at load, from both windows with their own label and origin.
  await program.waitForStep(/^refused plugin:notification\|is_permission_granted from main at http:\/\/127\.0\.0\.1:\d+$/);
  await program.waitForStep(/^refused plugin:notification\|is_permission_granted from splash at tolvar:\/\/localhost$/);
  assert.doesNotMatch(monitored, /member=Notify/);
});

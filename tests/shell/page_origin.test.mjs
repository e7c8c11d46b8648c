// Pages in the main window, as the service origin's pages would be: a call from a frame of
// another origin is judged under that frame's origin, and the window's page stays on the service
// origin; other web addresses go to the desktop's browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { Program, installFakeBrowser, until, windowByLabel, isViewable } from './lib/program.mjs';

const run = promisify(execFile);

const port = Number(process.env.TOLVAR_TEST_PORT);
const SERVICE = `http://127.0.0.1:${port}`;
// The same server under another name: another origin as far as the page is concerned.
const OTHER = `http://localhost:${port}`;

// The page asks the test what to do next (a long poll), so the test drives it step by step. A
// navigation the shell turns away may cut a poll short; each poll says which step the page last
// got, so a step lost that way is given again.
// The page is one big link that asks for a new window, for the user to click.
const PAGE = `<!DOCTYPE html><html><head><title>service page</title></head><body>
<a id="popup" href="https://example.invalid/popup?x=1" target="_blank"
   style="position:fixed;inset:0;display:block">new window</a>
<iframe src="${OTHER}/frame" style="width:10px;height:10px"></iframe><script>
(async () => {
  let done = 0;
  for (;;) {
    let text;
    try { text = await (await fetch('/next?done=' + done)).text(); } catch { continue; }
    const n = Number(text.slice(0, text.indexOf(' ')));
    const step = text.slice(text.indexOf(' ') + 1);
    if (n <= done) continue;
    done = n;
    if (step.startsWith('go ')) location.href = step.slice(3);
    else if (step === 'where') await fetch('/where', { method: 'POST', body: location.href });
  }
})();
</script></body></html>`;
const FRAME = `<!DOCTYPE html><html><body><script>
window.__TOLVAR_CHANNEL__.invoke('plugin:notification|notify', { options: { title: 'x' } })
  .catch((e) => fetch('/frame-answer', { method: 'POST', body: e.message }));
</script></body></html>`;

test('frames are judged under their own origin and the main window keeps to the service', async (t) => {
  let steps = [];
  let sent = 0;
  let nextWaiter = null;
  const deliver = () => {
    if (nextWaiter && steps.length) {
      const w = nextWaiter;
      nextWaiter = null;
      w(`${steps[0].n} ${steps[0].step}`);
    }
  };
  const posted = new Map();
  const postWaiters = new Map();
  const requested = [];
  const server = createServer((req, res) => {
    requested.push(req.url);
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        posted.set(req.url, body);
        postWaiters.get(req.url)?.(body);
        res.end();
      });
      return;
    }
    if (req.url.startsWith('/next?')) {
      const done = Number(new URL(req.url, SERVICE).searchParams.get('done'));
      steps = steps.filter((s) => s.n > done);
      nextWaiter = (text) => res.end(text);
      deliver();
      return;
    }
    res.setHeader('Content-Type', 'text/html');
    res.end(req.url === '/frame' ? FRAME : PAGE);
  });
  const send = (step) => { steps.push({ n: ++sent, step }); deliver(); };
  const postOf = (path, timeoutMs = 60000) => posted.has(path) ? Promise.resolve(posted.get(path))
    : new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${path} from the page\n${program.output}`)), timeoutMs);
      postWaiters.set(path, (body) => { clearTimeout(timer); resolve(body); });
    });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => { server.closeAllConnections(); server.close(); });

  let browserLog;
  const program = new Program(process.env.TOLVAR_CHAT_TEST, {
    prepare(home) { browserLog = installFakeBrowser(home); },
  });
  t.after(() => program.stop());
  const opened = () => (existsSync(browserLog) ? readFileSync(browserLog, 'utf8').split('\n').filter(Boolean) : []);

  // The frame's call carries the frame's origin, not the page's.
  assert.equal(await postOf('/frame-answer'), 'Command plugin:notification|notify not allowed by ACL');
  await program.waitForStep(new RegExp(`^refused plugin:notification\\|notify from main at ${OTHER}$`));
  assert.equal(program.step(new RegExp(`^refused plugin:notification\\|notify from main at ${SERVICE}$`)), undefined);

  // Another web address: the desktop's browser gets it, the window keeps its page.
  send(`go ${OTHER}/elsewhere`);
  await program.waitForStep(new RegExp(`^navigation to browser: main ${OTHER}/elsewhere$`));
  await until('the browser to get the address', () => opened().includes(`${OTHER}/elsewhere`));
  // A link that asks for a new window, clicked by the user once the window is on screen: the shell
  // opens no windows of its own.
  const main = await until('the main X window', () => windowByLabel(program.child.pid, 'main'));
  await until('main on screen', () => isViewable(main), 30000);
  await run('xdotool', ['mousemove', '--window', String(main), '300', '300', 'click', '1']);
  await program.waitForStep(/^navigation to browser: main https:\/\/example\.invalid\/popup\?x=1$/);
  await until('the browser to get the popup', () => opened().includes('https://example.invalid/popup?x=1'));
  // The local origin is not a place for a remote page to go.
  send('go tolvar://localhost/about.html');
  await program.waitForStep(/^navigation refused: main tolvar:\/\/localhost\/about\.html$/);

  send('where');
  assert.equal(await postOf('/where'), `${SERVICE}/`);
  assert.equal(program.step(/^load finished: main .*(elsewhere|about)/), undefined);

  // Within the service origin the window follows.
  send(`go ${SERVICE}/second`);
  await program.waitForStep(new RegExp(`^load finished: main ${SERVICE}/second$`));
  assert.equal(program.exitStatus, null);
});

'use strict';
// A small W3C WebDriver client for Debian's WebKitWebDriver, which drives the MiniBrowser of
// WebKitGTK 4.1 on the current X display. Plain HTTP, no dependencies; one driver process per
// browser, so two people are two drivers with their own (ephemeral) cookies and storage.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const http = require('node:http');

const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const MINIBROWSER = process.env.WEBKIT_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

/** Key codes of the WebDriver keyboard table. */
const Keys = { ENTER: '\uE007', ESCAPE: '\uE00C', TAB: '\uE004', BACKSPACE: '\uE003' };

class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value && value.error ? `${value.error}: ${value.message}` : `HTTP ${status}`}`);
    this.name = 'WebDriverError';
    this.code = value && value.error;
    this.status = status;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function request(port, method, path, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path,
      headers: payload === undefined ? {} : {
        'Content-Type': 'application/json; charset=utf-8',
        'Content-Length': Buffer.byteLength(payload),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* empty or not JSON */ }
        const value = json ? json.value : null;
        if (res.statusCode >= 400 || (value && value.error)) reject(new WebDriverError(`${method} ${path}`, res.statusCode, value));
        else resolve(value);
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Polls `probe` until it returns a truthy value or `timeout` ms have passed. Between probes it waits
 * `interval` ms; WebDriver has no event channel, so polling the page is the way to await a condition.
 */
async function until(probe, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await delay(interval);
  }
}

class Element {
  constructor(session, id) { this.session = session; this.id = id; }
  get base() { return `/element/${this.id}`; }
  click() { return this.session.cmd('POST', `${this.base}/click`, {}); }
  clear() { return this.session.cmd('POST', `${this.base}/clear`, {}); }
  type(text) { return this.session.cmd('POST', `${this.base}/value`, { text: String(text) }); }
  text() { return this.session.cmd('GET', `${this.base}/text`); }
  property(name) { return this.session.cmd('GET', `${this.base}/property/${encodeURIComponent(name)}`); }
  attribute(name) { return this.session.cmd('GET', `${this.base}/attribute/${encodeURIComponent(name)}`); }
  displayed() { return this.session.cmd('GET', `${this.base}/displayed`); }
  rect() { return this.session.cmd('GET', `${this.base}/rect`); }
  toJSON() { return { [ELEMENT_KEY]: this.id }; }
}

class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body) {
    return request(this.driver.port, method, `/session/${this.id}${path}`, body);
  }

  goto(url) { return this.cmd('POST', '/url', { url }); }
  url() { return this.cmd('GET', '/url'); }
  title() { return this.cmd('GET', '/title'); }
  refresh() { return this.cmd('POST', '/refresh', {}); }
  setWindowSize(width, height) { return this.cmd('POST', '/window/rect', { width, height }); }

  /** Runs `fn` (a function or a function body) in the page; arguments pass through JSON. */
  execute(fn, ...args) {
    const script = typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
    return this.cmd('POST', '/execute/sync', { script, args }).then(wrapElements(this));
  }

  /** Like execute, but `fn` returns a promise (or value) whose settled value comes back. */
  evaluate(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message || e) }));`;
    return this.cmd('POST', '/execute/async', { script, args }).then((r) => {
      if (!r || !r.ok) throw new Error(`page script failed: ${r ? r.e : 'no result'}`);
      return wrapElements(this)(r.v);
    });
  }

  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, v[ELEMENT_KEY]);
  }

  async findAll(css) {
    const list = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return list.map((v) => new Element(this, v[ELEMENT_KEY]));
  }

  /** Waits until `fn` (run in the page with `args`) returns a truthy value, and returns it. */
  waitFor(fn, { timeout = 10000, what, args = [] } = {}) {
    return until(() => this.execute(fn, ...args), { timeout, what: what || String(fn).slice(0, 120) });
  }

  /** Waits for a visible element matching `css`. */
  async waitVisible(css, opts = {}) {
    await this.waitFor((sel) => {
      const el = document.querySelector(sel);
      if (!el) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, { what: `visible ${css}`, ...opts, args: [css] });
    return this.find(css);
  }

  alertText() { return this.cmd('GET', '/alert/text'); }
  acceptAlert() { return this.cmd('POST', '/alert/accept', {}); }
  dismissAlert() { return this.cmd('POST', '/alert/dismiss', {}); }

  /** Waits for a user prompt (alert, confirm, prompt) and returns its text. */
  waitForDialog(opts = {}) {
    return until(() => this.alertText().then((t) => (t === null ? '' : String(t)) || ' '), { what: 'a dialog', ...opts });
  }

  /** Pointer actions: a list of {x, y} viewport points clicked in one sequence. */
  clickPoints(points, { pause = 0 } = {}) {
    const actions = [];
    for (const { x, y } of points) {
      actions.push(
        { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      );
      if (pause) actions.push({ type: 'pause', duration: pause });
    }
    return this.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] })
      .finally(() => this.cmd('DELETE', '/actions').catch(() => {}));
  }

  async screenshot(file) {
    const b64 = await this.cmd('GET', '/screenshot');
    const buf = Buffer.from(b64, 'base64');
    if (file) fs.writeFileSync(file, buf);
    return buf;
  }

  async close() {
    try { await this.cmd('DELETE', ''); } catch { /* the browser may be gone already */ }
  }
}

function wrapElements(session) {
  const wrap = (v) => {
    if (Array.isArray(v)) return v.map(wrap);
    if (v && typeof v === 'object') {
      if (typeof v[ELEMENT_KEY] === 'string') return new Element(session, v[ELEMENT_KEY]);
      const out = {};
      for (const k of Object.keys(v)) out[k] = wrap(v[k]);
      return out;
    }
    return v;
  };
  return wrap;
}

class Driver {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.log = '';
    this.exited = false;
    child.stdout.on('data', (d) => { this.log += d; });
    child.stderr.on('data', (d) => { this.log += d; });
    child.on('exit', () => { this.exited = true; });
  }

  /** Opens a MiniBrowser session; `args` are extra MiniBrowser flags. */
  async newSession({ args = [], capabilities = {} } = {}) {
    const value = await request(this.port, 'POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'MiniBrowser',
          // Dialogs stay open until a test accepts or dismisses them.
          unhandledPromptBehavior: 'ignore',
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation', ...args] },
          ...capabilities,
        },
      },
    });
    return new Session(this, value.sessionId, value.capabilities);
  }

  async close() {
    if (this.exited) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(t);
  }
}

/** Starts a WebKitWebDriver on a free loopback port and waits until it is ready. */
async function startDriver() {
  if (!process.env.DISPLAY) throw new Error('WebKit needs an X display: run under scripts/with-display.sh');
  const port = await freePort();
  const env = { ...process.env };
  // WebKit's bubblewrap sandbox cannot start as root in a container; test processes only.
  if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  const child = spawn(DRIVER, [`--port=${port}`, '--host=local'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const driver = new Driver(child, port);
  try {
    await until(async () => {
      if (driver.exited) throw new Error(`WebKitWebDriver exited: ${driver.log}`);
      const s = await request(port, 'GET', '/status');
      return s && s.ready !== false;
    }, { timeout: 15000, what: 'WebKitWebDriver to listen' });
  } catch (err) {
    await driver.close();
    throw err;
  }
  return driver;
}

/** One driver plus one session, closed together. */
async function launch(opts = {}) {
  const driver = await startDriver();
  try {
    const session = await driver.newSession(opts);
    const close = session.close.bind(session);
    session.close = async () => { await close(); await driver.close(); };
    return session;
  } catch (err) {
    await driver.close();
    throw err;
  }
}

module.exports = { launch, startDriver, until, Keys, WebDriverError, MINIBROWSER, DRIVER };

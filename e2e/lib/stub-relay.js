'use strict';
// A scripted stand-in for the chat service: serves the page from public/, answers the auth and
// tunnel endpoints as the test says, and lets the test see and drive the page's socket directly.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Server } = require('socket.io');

const REPO = path.resolve(__dirname, '..', '..');
const PUBLIC = path.join(REPO, 'public');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml' };

function fillTokens(text, origin) {
  const settings = JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8'));
  const url = new URL(origin);
  const values = { ...settings, serviceOrigin: origin, serviceHost: url.hostname, serviceSocketOrigin: origin.replace(/^http/, 'ws') };
  return text.replace(/\{\{dize:([A-Za-z0-9_]+)\}\}/g, (m, key) => (typeof values[key] === 'string' ? values[key] : m));
}

async function startStubRelay({ login = (body) => ({ status: 200, body: { ok: true, codename: body.codename } }), tunnel = { url: null } } = {}) {
  const events = [];
  const waiters = [];
  const authCalls = [];
  let auth = login;
  const httpServer = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://stub.invalid');
    if (pathname === '/api/tunnel-url') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(tunnel));
      return;
    }
    if (pathname.startsWith('/api/auth/')) {
      let raw = '';
      req.on('data', (c) => { raw += c; });
      req.on('end', () => {
        const endpoint = pathname.slice('/api/auth/'.length);
        authCalls.push({ endpoint, body: JSON.parse(raw || '{}') });
        const answer = auth(JSON.parse(raw || '{}'), endpoint);
        res.writeHead(answer.status, { 'Content-Type': answer.raw === undefined ? 'application/json' : 'text/plain' });
        res.end(answer.raw === undefined ? JSON.stringify(answer.body) : answer.raw);
      });
      return;
    }
    const rel = pathname === '/' ? 'index.html' : pathname.slice(1);
    const file = path.join(PUBLIC, rel);
    if (!file.startsWith(PUBLIC + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    let body = fs.readFileSync(file);
    if (/^text\//.test(type) && !rel.startsWith('js/lib/')) body = fillTokens(body.toString('utf8'), origin);
    res.writeHead(200, { 'Content-Type': type });
    res.end(body);
  });
  // A long heartbeat: tests that move page time by minutes must not make the page think the relay died.
  const io = new Server(httpServer, { transports: ['websocket'], pingInterval: 3600000, pingTimeout: 60000 });
  io.on('connection', (socket) => {
    socket.onAny((name, payload) => {
      const event = { name, payload, socket };
      events.push(event);
      for (let i = waiters.length - 1; i >= 0; i--) {
        if (waiters[i].match(event)) waiters.splice(i, 1)[0].resolve(event);
      }
    });
  });
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${httpServer.address().port}`;

  return {
    url: origin,
    io,
    events,
    authCalls,
    /** Replaces the answers of the auth endpoints: (body, endpoint) => { status, body } or { status, raw }. */
    setAuth(fn) { auth = fn; },
    setTunnel(value) { tunnel = value; },
    /** Resolves with the first event (already seen or still to come) that has this name and passes `test`. */
    waitFor(name, test = () => true, timeoutMs = 15000) {
      const match = (e) => e.name === name && test(e.payload);
      const seen = events.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${name} event within ${timeoutMs} ms`)), timeoutMs);
        waiters.push({ match, resolve: (e) => { clearTimeout(timer); resolve(e); } });
      });
    },
    /** Like waitFor, but only for events that arrive from now on. */
    waitForNext(name, test = () => true, timeoutMs = 15000) {
      const match = (e) => e.name === name && test(e.payload);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no new ${name} event within ${timeoutMs} ms`)), timeoutMs);
        waiters.push({ match, resolve: (e) => { clearTimeout(timer); resolve(e); } });
      });
    },
    /**
     * While `down`, the relay's socket endpoint refuses every new handshake while the pages still load,
     * as a relay that is down behind a working front end looks to them.
     */
    setSocketsDown(down) {
      io.engine.opts.allowRequest = down ? (req, callback) => callback('relay down', false) : undefined;
    },
    /** Sends an event to every connected page. */
    emit(name, payload) { io.emit(name, payload); },
    async close() {
      await new Promise((resolve) => io.close(() => resolve()));
    },
  };
}

module.exports = { startStubRelay };

'use strict';
// Composition root of the development service: one HTTP server for the site, the JSON endpoints
// and the realtime socket, over one SQLite database.
const http = require('node:http');
const path = require('node:path');
const { Server: SocketServer } = require('socket.io');

const { loadSettings, REPO_ROOT, DEFAULT_SETTINGS_FILE } = require('./settings');
const { openDatabase } = require('./db');
const { createCounters } = require('./counters');
const { createAccounts } = require('./accounts');
const { createSessions, parseCookies, serializeCookie, newToken, BROWSER_COOKIE, TOKEN_SHAPE } = require('./sessions');
const { createFailureThrottle, DEFAULT_SOCKET_LIMITS } = require('./ratelimit');
const { createAuthRoutes } = require('./auth-routes');
const { createStaticHandler } = require('./static');
const { createRooms } = require('./rooms');
const { createMessages } = require('./messages');
const { createRealtime } = require('./realtime');
const { createPurger } = require('./purge');
const { sendJson, clientAddress } = require('./http-util');
const { MAX_TEXT_CHARS } = require('./validate');
const { createOperations } = require('./operations');

const consoleLog = {
  info: (msg) => console.log(`${new Date().toISOString()} ${msg}`),
  warn: (msg) => console.warn(`${new Date().toISOString()} ${msg}`),
  error: (msg) => console.error(`${new Date().toISOString()} ${msg}`),
};

async function startServer(options = {}) {
  const {
    host = '127.0.0.1',
    port = 0,
    dataDir,
    publicDir = path.join(REPO_ROOT, 'public'),
    settingsFile = DEFAULT_SETTINGS_FILE,
    purgeIntervalMs = 30000,
    now: clock = Date.now,
    log = consoleLog,
    socketLimits = DEFAULT_SOCKET_LIMITS,
    loginFailures = { limit: 10, windowMs: 15 * 60000 },
    addressFailures = { limit: 50, windowMs: 15 * 60000 },
    passwordCost, // scrypt N; the default suits people, tests may lower it
    operations: operationsOptions = {}, // see operations.js (operator secret, systemctl, timings, ledger)
  } = options;
  if (!dataDir) throw new Error('startServer: dataDir is required');

  const settings = loadSettings(settingsFile);
  const db = openDatabase(dataDir);
  const counters = createCounters(db);
  const accounts = createAccounts(db, clock, { passwordCost });
  const sessions = createSessions(db, clock);
  const rooms = createRooms(db, counters, clock);
  const messages = createMessages(db, counters, clock, log);
  const loginThrottle = createFailureThrottle(loginFailures, clock);
  const addressThrottle = createFailureThrottle(addressFailures, clock);
  const secureCookies = settings.secureOrigin;

  // The site's handler is registered before Socket.IO attaches, so that Socket.IO can take its own
  // paths first and hand everything else on.
  const httpServer = http.createServer(onRequest);
  const io = new SocketServer(httpServer, {
    serveClient: true,
    transports: ['websocket'],
    // room for the largest text plus the frame around it
    maxHttpBufferSize: 4 * MAX_TEXT_CHARS + 4096,
  });
  const realtime = createRealtime({ io, sessions, rooms, messages, counters, clock, socketLimits, secureCookies, log });

  const handleAuth = createAuthRoutes({
    accounts,
    sessions,
    loginThrottle,
    addressThrottle,
    secureCookies,
    log,
    onSignedIn(req, tokenHash) {
      const browserId = parseCookies(req.headers.cookie)[BROWSER_COOKIE];
      if (browserId && TOKEN_SHAPE.test(browserId)) realtime.bindBrowser(browserId, clientAddress(req), tokenHash);
    },
    onRevoked: (accountId) => realtime.revokeAccount(accountId),
  });
  const serveStatic = createStaticHandler({
    publicDir,
    tokens: settings.tokens,
    log,
    // Pages hand out the browser id that ties a later login to the page's socket.
    onPage(req, res) {
      const existing = parseCookies(req.headers.cookie)[BROWSER_COOKIE];
      if (existing && TOKEN_SHAPE.test(existing)) return;
      res.setHeader('Set-Cookie', serializeCookie(BROWSER_COOKIE, newToken(), {
        secure: secureCookies || Boolean(req.socket.encrypted),
      }));
    },
  });

  // Public pages' endpoints and the operations console.
  const operations = createOperations({
    db,
    io,
    settings,
    readCounters() {
      messages.flush();
      return counters.snapshot();
    },
    clock,
    log,
    secureCookies,
    options: { ledger: null, ...operationsOptions },
  });

  function onRequest(req, res) {
    route(req, res).catch((err) => {
      log.error(`http: ${req.method} ${req.url.split('?')[0]} failed: ${err.stack || err}`);
      if (!res.headersSent) {
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('Internal error\n');
      } else {
        res.destroy();
      }
    });
  }


  async function route(req, res) {
    let pathname;
    try {
      pathname = new URL(req.url, 'http://service.invalid').pathname;
    } catch {
      res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('Bad request\n');
      return;
    }
    if (pathname === '/api/tunnel-url') {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      sendJson(res, 200, { url: settings.publicBaseUrl });
      return;
    }
    if (pathname.startsWith('/api/auth/')) {
      await handleAuth(req, res, pathname.slice('/api/auth/'.length));
      return;
    }
    if (await operations.handle(req, res, pathname)) return;
    if (pathname === '/api' || pathname.startsWith('/api/')) {
      sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such endpoint.' });
      return;
    }
    await serveStatic(req, res, pathname);
  }

  const sweep = createPurger({ rooms, messages, sessions, realtime, throttles: [loginThrottle, addressThrottle], log });
  sweep();
  const sweepTimer = setInterval(sweep, purgeIntervalMs);

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, host, () => {
      httpServer.off('error', reject);
      resolve();
    });
  });
  const actualPort = httpServer.address().port;
  const shownHost = host.includes(':') ? `[${host}]` : host;

  let closing = null;
  async function close() {
    closing ||= (async () => {
      clearInterval(sweepTimer);
      operations.close();
      // Disconnects every socket and stops accepting; resolves once in-flight requests are done.
      await new Promise((resolve) => io.close(() => resolve()));
      messages.flush();
      db.close();
    })();
    return closing;
  }

  return {
    url: `http://${shownHost}:${actualPort}`,
    port: actualPort,
    close,
    sweep,
    operations,
    counters() {
      messages.flush();
      return counters.snapshot();
    },
  };
}

module.exports = { startServer };

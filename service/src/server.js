'use strict';
// Composition root of the development service: one HTTP server for the site, the JSON endpoints
// and the realtime socket, over one store (SQLite, or PostgreSQL shared by several nodes).
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { Server: SocketServer } = require('socket.io');

const { performance } = require('node:perf_hooks');
const { loadSettings, REPO_ROOT, DEFAULT_SETTINGS_FILE } = require('./settings');
const { createCounters } = require('./counters');
const { createAccounts } = require('./accounts');
const { createSessions } = require('./sessions');
const { createEventLimits, DEFAULT_CONNECTION_LIMITS } = require('./ratelimit');
const { createThrottleStore } = require('./throttle-store');
const { createAuthGuard } = require('./auth-guard');
const { createWorkQueue } = require('./work-queue');
const { createAuthRoutes } = require('./auth-routes');
const { createStaticHandler } = require('./static');
const { createContentSecurityPolicy } = require('./csp');
const { createOriginPolicy, isStateChanging } = require('./origins');
const { createRooms } = require('./rooms');
const { createMessages, DEFAULT_HISTORY_LIMITS } = require('./messages');
const { createRealtime } = require('./realtime');
const { createPurger } = require('./purge');
const { sendJson, forwardedAddress } = require('./http-util');
const { MAX_FRAME_BYTES } = require('./validate');
const { createCredits } = require('./credits');
const { createCreditRoutes } = require('./credit-routes');
const { createTopupWatcher } = require('./topup-watcher');
const { createPhotos, photoSettings, photoFrameBytes } = require('./photos');
const { createGifts } = require('./gifts');
const { createFeeRoute } = require('./fees');
const { createSolanaRpc } = require('./solana-rpc');
const { createAccessGate } = require('./access-gate');
const { createSwapSolver } = require('./swap-solver');
const { createOperations } = require('./operations');
const { openStore } = require('./store');
const { createLeases, nodeId: makeNodeId } = require('./leases');
const { createNodeStatus } = require('./node-status');
const { attachRedisAdapter } = require('./cluster-adapter');
const { createUpdater } = require('./updater');

const consoleLog = {
  info: (msg) => console.log(`${new Date().toISOString()} ${msg}`),
  warn: (msg) => console.warn(`${new Date().toISOString()} ${msg}`),
  error: (msg) => console.error(`${new Date().toISOString()} ${msg}`),
};

// Frames written to the connection in one turn of the event loop are sent together when it ends.
function coalesceWrites(socket) {
  if (typeof socket.cork !== 'function') return;
  const write = socket.write;
  let corked = false;
  const release = () => {
    corked = false;
    socket.uncork();
  };
  socket.write = function coalescedWrite(...args) {
    if (!corked && !socket.destroyed) {
      corked = true;
      socket.cork();
      setImmediate(release);
    }
    return write.apply(this, args);
  };
}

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
    socketLimits, // per socket, per account and per address token buckets by event (see ratelimit.js)
    accountLimits,
    addressLimits,
    connectionLimits = DEFAULT_CONNECTION_LIMITS,
    authLimits = {}, // { pair, address, signup } (see auth-guard.js)
    hashConcurrency = 2, // password hashes at once, service-wide
    hashQueueLength = 16, // hashes waiting beyond those; more are answered 429
    busyTimeoutMs, // how long a write waits for a lock another process holds
    passwordCost, // scrypt N; the default suits people, tests may lower it
    meterIntervalMs, // room-time metering period; default from the settings (60 s)
    topupPollMs = 0, // top-up watcher period; off unless asked (main.js asks, with the setting)
    fetchImpl = fetch, // outside HTTP of the top-up watcher (Solana RPC, price service)
    featureCredits = null, // a stand-in ledger for the photo and gift tests; the real one otherwise
    swapLimits, // per-socket buckets of the swap events; benchmarks raise them
    operations: operationsOptions = {}, // see operations.js (operator secret, systemctl, timings, ledger)
    databaseUrl = '', // postgres://… for a store shared by several nodes (see store.js)
    nodeId = makeNodeId(), // this node's name in leases and in /readyz
    redisUrl = '', // redis://… : rooms span every node that names the same Redis
    trustedProxies = new Set(), // load balancers whose X-Forwarded-For names the client (http-util.js)
    releasesDir, // release manifests and signed packages (scripts/release.mjs); default <dataDir>/releases
  } = options;
  // dataDir holds the SQLite database (without a database URL), the releases and the swap key.
  if (!dataDir) throw new Error('startServer: dataDir is required');
  // Also on PostgreSQL the folder holds files of this node (the swap key, releases).
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });

  const settings = loadSettings(settingsFile);
  const historyLimits = {
    maxMessages: positiveInteger(settings.raw.historyMaxMessages, DEFAULT_HISTORY_LIMITS.maxMessages),
    maxBytes: positiveInteger(settings.raw.historyMaxBytes, DEFAULT_HISTORY_LIMITS.maxBytes),
  };
  // SQLite in dataDir, or the PostgreSQL database that several nodes share.
  const store = await openStore({ dataDir, databaseUrl, busyTimeoutMs });
  // Work done once per period by one node of those sharing the store.
  const leases = createLeases(store, { clock, holder: nodeId, log });
  const counters = createCounters(store);
  await counters.init();
  // Costly work waits its turn here; other modules may queue theirs on it too.
  const hashQueue = createWorkQueue({ concurrency: hashConcurrency, maxQueued: hashQueueLength });
  const accounts = createAccounts(store, clock, { passwordCost, hashQueue });
  await accounts.init();
  const sessions = createSessions(store, clock);
  const rooms = createRooms(store, counters, clock);
  const messages = createMessages(store, counters, clock, log, { historyLimits });
  const throttleStore = createThrottleStore(store, clock);
  const authGuard = createAuthGuard({ store: throttleStore, clock, limits: authLimits });
  // Buckets run on monotonic time: a wall-clock jump neither floods nor starves a socket.
  const eventLimits = createEventLimits({ socket: socketLimits, account: accountLimits, address: addressLimits }, () => performance.now());
  const origins = createOriginPolicy(settings);
  const secureCookies = settings.secureOrigin;

  // The site's handler is registered before Socket.IO attaches, so that Socket.IO can take its own
  // paths first and hand everything else on.
  const httpServer = http.createServer(onRequest);
  const io = new SocketServer(httpServer, {
    serveClient: true,
    transports: ['websocket'],
    // room for the largest text or photo plus the frame around it
    maxHttpBufferSize: Math.max(MAX_FRAME_BYTES, photoFrameBytes(photoSettings(settings.raw))),
    // A handshake from a page of another origin is refused before any cookie is read.
    allowRequest: (req, callback) => {
      req.dizeAddress = forwardedAddress(req, trustedProxies);
      callback(null, origins.allows(req.headers.origin));
    },
  });
  // Several nodes: emits to a room reach its sockets on every node.
  const clusterAdapter = redisUrl ? await attachRedisAdapter(io, redisUrl, log) : null;
  // Headers every answer carries, Socket.IO's own (its client script) included.
  httpServer.prependListener('request', (req, res) => {
    req.dizeAddress = forwardedAddress(req, trustedProxies);
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
  });
  // A room's message reaches every member's connection: what one turn writes to a connection goes
  // out in one system call instead of one per frame.
  httpServer.prependListener('upgrade', (req, socket) => coalesceWrites(socket));
  // Pay-per-use gate and the reference swap solver, both over the configured Solana RPC.
  const solanaRpc = createSolanaRpc(typeof settings.raw.solanaRpcUrl === 'string' ? settings.raw.solanaRpcUrl : '');
  const accessGate = createAccessGate({ store, settings, rpc: solanaRpc, sessions, clock, log });
  const realtime = createRealtime({ io, sessions, rooms, messages, counters, clock, eventLimits, connectionLimits, log, accessGate, clustered: Boolean(clusterAdapter) });
  let limitsShareTimer = null;
  let openShareTimer = null;
  if (clusterAdapter) {
    clusterAdapter.events.on('down', () => realtime.clusterDown());
    clusterAdapter.events.on('up', () => realtime.clusterUp());
    // Account and address limits across nodes: each node tells the others what it spent, 10 times
    // a second (a flood spread over nodes gets at most that much ahead of the limit).
    eventLimits.shareSpends();
    io.on('dize:limits', (spent) => eventLimits.spentElsewhere(spent));
    limitsShareTimer = setInterval(() => {
      const spent = eventLimits.takeSpends();
      if (spent.length) io.serverSideEmit('dize:limits', spent);
    }, 100);
    // Open connections per account and address, counted across nodes (a second behind at most).
    io.on('dize:open', (node, counts) => realtime.openElsewhere(node, counts));
    openShareTimer = setInterval(() => io.serverSideEmit('dize:open', nodeId, realtime.openCounts()), 1000);
  }
  const swapSolver = createSwapSolver({
    io, settings, settingsDir: path.dirname(settingsFile), dataDir, rpc: solanaRpc, sessions, clock, log, limits: swapLimits,
  });

  // Credits: ledger, metering, credit socket events and the top-up watcher. Registered after the
  // room protocol so that its join handler sees the finished join.
  // With other nodes on the store, ledger chains are read from it, not from this node's memory.
  const credits = createCredits({ store, clock, settings, log, io, sessions, sharedStore: Boolean(clusterAdapter), leases });
  credits.attach();
  credits.start({ meterIntervalMs });
  // An operator reads any ledger (operations is made further down, before the first request).
  const handleCredits = createCreditRoutes({ credits, sessions, log, isOperator: (req) => operations.isOperator(req) });
  const topupWatcher = createTopupWatcher({ credits, accounts, store, clock, log, fetchImpl });
  topupWatcher.start(topupPollMs, { every: leases.every });

  // Photos and gifts: their socket events and the gift catalogue.
  const photos = createPhotos({ messages, counters, credits: featureCredits || credits, settings, log });
  const gifts = createGifts({ counters, credits: featureCredits || credits, settings, log });
  for (const feature of [photos, gifts]) {
    for (const [event, handler] of Object.entries(feature.handlers)) realtime.addHandler(event, handler);
  }

  const handleAuth = createAuthRoutes({
    accounts,
    sessions,
    guard: authGuard,
    secureCookies,
    log,
    onRevoked: (accountId) => realtime.revokeAccount(accountId),
    onSignedOut: (sessionHash) => realtime.signOutSession(sessionHash),
  });
  const serveStatic = createStaticHandler({
    publicDir,
    tokens: settings.tokens,
    log,
    policy: createContentSecurityPolicy({
      origins: origins.list,
      outside: [settings.raw.priceServiceUrl].filter((u) => typeof u === 'string'),
      outsideRpc: [settings.raw.solanaRpcUrl].filter((u) => typeof u === 'string'),
    }),
  });

  // The update client's endpoint and the packages it names.
  const updater = createUpdater({ releasesDir: releasesDir || path.join(dataDir, 'releases'), log });

  // Platform fee of wallet transfers, from the settings' "fee" record.
  const handleFee = createFeeRoute({ settings, clock });

  // Public pages' endpoints and the operations console.
  const operations = createOperations({
    store,
    io,
    settings,
    async readCounters() {
      await messages.flush();
      return counters.snapshot();
    },
    clock,
    log,
    secureCookies,
    throttleStore,
    hashQueue,
    options: { ledger: credits, ...operationsOptions },
  });
  // The console's clear-chain-halt resumes credit writes too.
  operations.chain.events.on('clear', () => {
    credits.clearHalt().catch((err) => log.error(`credits: clearing the halt failed: ${err.stack || err}`));
  });

  // Readiness of this node for a load balancer: its store answers and it is not shutting down.
  const nodeStatus = createNodeStatus({ store, nodeId });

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
    // Every state-changing request of the API, present and future, comes from our own pages or
    // from a client that is not a browser (no Origin header).
    if ((pathname === '/api' || pathname.startsWith('/api/')) && isStateChanging(req.method) && !origins.allows(req.headers.origin)) {
      sendJson(res, 403, { ok: false, error: 'forbidden_origin', message: 'Requests from this origin are not accepted.' });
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
    if (pathname === '/api/gifts/catalog') {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      sendJson(res, 200, gifts.catalogBody);
      return;
    }
    if (pathname === '/api/fee') {
      handleFee(req, res, new URL(req.url, 'http://service.invalid'));
      return;
    }
    if (pathname.startsWith('/api/auth/')) {
      await handleAuth(req, res, pathname.slice('/api/auth/'.length));
      return;
    }
    if (pathname.startsWith('/api/credits/')) {
      await handleCredits(req, res, pathname.slice('/api/credits/'.length), new URL(req.url, 'http://service.invalid').searchParams);
      return;
    }
    if (pathname.startsWith('/api/access/')) {
      await accessGate.handle(req, res, pathname.slice('/api/access/'.length));
      return;
    }
    if (pathname === '/api/swap/config') {
      swapSolver.handleConfig(req, res);
      return;
    }
    if (pathname === '/readyz') {
      await nodeStatus.handleReady(req, res);
      return;
    }
    if (await updater.handle(req, res, pathname)) return;
    if (await operations.handle(req, res, pathname)) return;
    if (pathname === '/api' || pathname.startsWith('/api/')) {
      sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such endpoint.' });
      return;
    }
    await serveStatic(req, res, pathname);
  }

  const sweep = createPurger({
    rooms, messages, sessions, realtime, log, housekeeping: [authGuard.sweep, eventLimits.sweep, credits.sweepLimits, swapSolver.sweepLimits],
  });
  // Expiry and purge once per period among the nodes; each node's own housekeeping on each node.
  // The periods whose shared sweep this node ran (the newest few), for the operator and the tests.
  const sweptPeriods = [];
  const stopSharedSweep = leases.every('purge-sweep', purgeIntervalMs, (period) => {
    sweptPeriods.push(period);
    if (sweptPeriods.length > 100) sweptPeriods.shift();
    return sweep.shared();
  });
  sweep.local();
  const sweepTimer = setInterval(sweep.local, purgeIntervalMs);

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, host, () => {
      httpServer.off('error', reject);
      resolve();
    });
  });
  const actualPort = httpServer.address().port;
  origins.addListening(host, actualPort);
  const shownHost = host.includes(':') ? `[${host}]` : host;

  let closing = null;
  async function close() {
    closing ||= (async () => {
      nodeStatus.draining();
      clearInterval(limitsShareTimer);
      clearInterval(openShareTimer);
      clearInterval(sweepTimer);
      stopSharedSweep();
      leases.stop();
      await operations.close();
      await topupWatcher.stop();
      await credits.stop();
      // Disconnects every socket and stops accepting; resolves once in-flight requests are done.
      realtime.stopClustering();
      await new Promise((resolve) => io.close(() => resolve()));
      await clusterAdapter?.close();
      await messages.flush();
      await store.close();
    })();
    return closing;
  }

  return {
    url: `http://${shownHost}:${actualPort}`,
    port: actualPort,
    close,
    sweep,
    credits,
    topupWatcher,
    operations,
    async counters() {
      await messages.flush();
      return counters.snapshot();
    },
    hashStats: () => hashQueue.stats(),
    sweptPeriods: () => [...sweptPeriods],
  };
}

function positiveInteger(value, fallback) {
  return Number.isSafeInteger(value) && value > 0 ? value : fallback;
}

module.exports = { startServer };

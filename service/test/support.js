'use strict';
// Shared pieces of the service tests: a real server on an ephemeral port over a temporary
// database, HTTP helpers, and Socket.IO clients that carry a browser's cookies.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { io: connectSocket } = require('socket.io-client');
const { startServer } = require('../src/server');
const { openStore } = require('../src/store');

const quietLog = { info() {}, warn() {}, error() {} };

// Every temporary folder of the file goes when its process ends, whatever the tests did with it.
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});
function tempDir(prefix = 'dize-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// A clock the tests move by hand.
function manualClock(start = Date.UTC(2026, 11, 16, 8, 0, 0)) {
  let t = start;
  const clock = () => t;
  clock.advance = (ms) => {
    t += ms;
  };
  return clock;
}

// The engine under every test server of this run: DIZE_TEST_ENGINE=postgres puts them on PostgreSQL
// (a throwaway cluster started once per test file, stopped when the file's process ends).
const ENGINE = process.env.DIZE_TEST_ENGINE === 'postgres' ? 'postgres' : 'sqlite';

// For `test(name, { skip: sqliteOnly('why') })`: a test that looks at SQLite's own files.
function sqliteOnly(reason) {
  return ENGINE === 'postgres' ? `SQLite only: ${reason}` : false;
}

// One fresh database per data folder: servers given the same folder share its database, as nodes
// sharing a store do, or as one node does across a restart.
const databases = new Map();
function databaseFor(dataDir) {
  if (!databases.has(dataDir)) databases.set(dataDir, require('./engines').postgresUrl());
  return databases.get(dataDir);
}

async function startTestServer(options = {}) {
  const dataDir = options.dataDir || tempDir();
  const engineOptions = ENGINE === 'postgres' && options.databaseUrl === undefined ? { databaseUrl: await databaseFor(dataDir) } : {};
  // a cheaper scrypt keeps the suite quick; the hash format records the cost it was made with
  const server = await startServer({ dataDir, log: quietLog, passwordCost: 1 << 12, ...engineOptions, ...options });
  const sockets = [];
  return {
    ...server,
    dataDir,
    databaseUrl: engineOptions.databaseUrl || options.databaseUrl || null,
    sockets,
    async stop() {
      for (const s of sockets) s.disconnect();
      await server.close();
    },
    async cleanup() {
      for (const s of sockets) s.disconnect();
      await server.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Another connection to a test server's store, on its engine, to look at what it stored; close it after.
function openStoreOf(server) {
  return openStore(server.databaseUrl ? { databaseUrl: server.databaseUrl } : { dataDir: server.dataDir });
}

async function postJson(baseUrl, route, body, headers = {}) {
  const res = await fetch(baseUrl + route, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // left null; the test looks at text
  }
  return { status: res.status, json, text, headers: res.headers };
}

function cookieFrom(res, name) {
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(';');
    if (pair.startsWith(name + '=')) return pair;
  }
  return null;
}

let counter = 0;
function uniqueName(prefix = 'agent') {
  counter += 1;
  return `${prefix}${process.pid % 1000}x${counter}`;
}

// Signs a new account up; returns its canonical codename and the session cookie.
async function signUp(server, codename = uniqueName(), password = 'correct horse') {
  const res = await postJson(server.url, '/api/auth/signup', { codename, password });
  if (res.status !== 200) throw new Error(`signup failed: ${res.status} ${res.text}`);
  return { codename: res.json.codename, password, cookie: cookieFrom(res, 'tv_session'), recoveryCode: res.json.recovery_code };
}

// Connects and records every event it receives, so tests can await them in order.
function connect(server, { cookie } = {}) {
  const socket = connectSocket(server.url, {
    transports: ['websocket'],
    upgrade: false,
    reconnection: false,
    forceNew: true,
    extraHeaders: cookie ? { cookie } : {},
  });
  socket.received = [];
  socket.onAny((event, payload) => socket.received.push({ event, payload }));
  server.sockets.push(socket);
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

// Resolves with the payload of the next `event` that matches, counting from the socket's start
// unless `after` (an index into socket.received) says otherwise.
function waitFor(socket, event, { match = () => true, after = 0, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const check = () => {
      for (let i = after; i < socket.received.length; i++) {
        const r = socket.received[i];
        if (r.event === event && match(r.payload)) {
          cleanup();
          resolve(r.payload);
          return true;
        }
      }
      return false;
    };
    const onAny = () => check();
    const timer = setTimeout(() => {
      cleanup();
      const seen = socket.received.map((r) => r.event).join(', ');
      reject(new Error(`timed out waiting for ${event}; received: ${seen}`));
    }, timeoutMs);
    const cleanup = () => {
      clearTimeout(timer);
      socket.offAny(onAny);
    };
    if (!check()) socket.onAny(onAny);
  });
}

// Emits and waits for the answer event that arrives after the emit.
async function request(socket, event, payload, answer, options = {}) {
  const after = socket.received.length;
  socket.emit(event, payload);
  return waitFor(socket, answer, { ...options, after });
}

const ROOM_A = 'a'.repeat(64);
const ROOM_B = '0123456789abcdef'.repeat(4);

// Signs up, connects and joins; returns the socket with its account.
async function joinedClient(server, roomId, { purgeMinutes = 1440, account } = {}) {
  const acct = account || (await signUp(server));
  const socket = await connect(server, { cookie: acct.cookie });
  await request(socket, 'join_room', { roomId, username: acct.codename, purgeMinutes, wallet: null }, 'room_joined');
  await waitFor(socket, 'dize_history');
  socket.account = acct;
  return socket;
}

module.exports = {
  ENGINE,
  sqliteOnly,
  databaseFor,
  openStoreOf,
  quietLog,
  tempDir,
  manualClock,
  startTestServer,
  postJson,
  cookieFrom,
  uniqueName,
  signUp,
  connect,
  waitFor,
  request,
  joinedClient,
  ROOM_A,
  ROOM_B,
};

// Loaded here, at the file's top level, so that its cluster is stopped after the file's last test.
if (ENGINE === 'postgres') require('./engines');

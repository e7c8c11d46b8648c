'use strict';
// Starts the real development service on loopback with its own data directory.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');

/**
 * Starts the service; `restart()` stops it and starts it again on the same port and data, as a
 * network loss followed by the service coming back looks to the pages.
 */
async function startService(options = {}) {
  const { startServer } = require(path.join(REPO, 'service', 'src', 'server.js'));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-service-'));
  const quiet = { info() {}, warn() {}, error: (msg) => console.error(msg) };
  const base = { host: '127.0.0.1', dataDir, log: quiet, ...options };
  let server = await startServer({ ...base, port: 0 });
  const port = server.port;
  const handle = {
    url: server.url,
    port,
    get server() { return server; },
    async stop() { await server.close(); },
    async start() { server = await startServer({ ...base, port }); },
    async close() {
      await server.close().catch(() => {});
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return handle;
}

module.exports = { startService, REPO };

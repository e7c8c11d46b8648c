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
  // `settings`: values laid over the deployment settings file for this service only.
  const { settings, ...rest } = options;
  if (settings) {
    const file = path.join(dataDir, 'settings.json');
    const base = JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8'));
    fs.writeFileSync(file, JSON.stringify({ ...base, ...settings }));
    rest.settingsFile = file;
  }
  const base = { host: '127.0.0.1', dataDir, log: quiet, ...rest };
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

/**
 * Runs the service as its own process, so a test can kill it the hard way (SIGKILL: no goodbye to
 * the sockets, as when the machine or the network goes) and start it again on the same port and data.
 */
async function spawnService() {
  const { spawn } = require('node:child_process');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-service-'));
  let child = null;
  let port = 0;

  function launch() {
    return new Promise((resolve, reject) => {
      child = spawn(process.execPath, [path.join(REPO, 'service', 'src', 'main.js')], {
        env: { DIZE_TOPUP_POLL_MS: '0', ...process.env, HOST: '127.0.0.1', PORT: String(port), DIZE_DATA_DIR: dataDir },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let out = '';
      let err = '';
      const onData = (chunk) => {
        out += chunk;
        const m = out.match(/on (http:\/\/127\.0\.0\.1:(\d+))/);
        if (m) {
          child.stdout.off('data', onData);
          child.stdout.resume();
          port = Number(m[2]);
          resolve(m[1]);
        }
      };
      child.stdout.on('data', onData);
      child.stderr.on('data', (chunk) => { err += chunk; });
      child.once('exit', (code) => reject(new Error(`service exited (${code}) before listening: ${err}`)));
    });
  }

  const url = await launch();
  return {
    url,
    port,
    async kill() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    },
    async start() { await launch(); },
    async close() {
      if (child && child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

module.exports.spawnService = spawnService;

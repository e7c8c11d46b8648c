'use strict';
// Command line entry: `npm --prefix service start`.
const path = require('node:path');
const { parseTrustedProxies } = require('./http-util');
const { startServer } = require('./server');
const { loadSettings } = require('./settings');

async function main() {
  const settings = loadSettings();
  const host = process.env.HOST || '127.0.0.1';
  const port = process.env.PORT ? Number(process.env.PORT) : settings.defaultPort;
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`PORT must be a port number, not ${process.env.PORT}`);
  const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));

  // The top-up watcher polls the configured Solana RPC; DIZE_TOPUP_POLL_MS=0 switches it off.
  const poll = process.env.DIZE_TOPUP_POLL_MS;
  const topupPollMs = poll !== undefined && poll !== '' ? Number(poll) : settings.raw.credits?.topupPollMs ?? 20000;
  if (!Number.isFinite(topupPollMs) || topupPollMs < 0) throw new Error(`DIZE_TOPUP_POLL_MS must be a number of milliseconds, not ${poll}`);
  // A postgres:// URL puts the data in a database several nodes share; unset, SQLite in dataDir.
  const databaseUrl = process.env.DIZE_DATABASE_URL || '';
  // A redis:// URL joins this node's rooms with those of every other node on the same Redis.
  const redisUrl = process.env.DIZE_REDIS_URL || '';
  // Behind a load balancer: the balancers' addresses, whose X-Forwarded-For names the client.
  const trustedProxies = parseTrustedProxies(process.env.DIZE_TRUSTED_PROXIES);
  const server = await startServer({ host, port, dataDir, topupPollMs, databaseUrl, redisUrl, trustedProxies });
  console.log(`Tolvar Dize development service on ${server.url} (data in ${dataDir})`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    console.log(`${signal}: finishing writes and closing`);
    try {
      await server.close();
      process.exit(0);
    } catch (err) {
      console.error(`shutdown failed: ${err.stack || err}`);
      process.exit(1);
    }
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
}

main().catch((err) => {
  console.error(`development service: ${err.message}`);
  process.exit(1);
});

'use strict';
// One node of the service for the several-nodes benchmark, in its own process:
//   node node-server.js DATA_DIR [REDIS_URL] [DATABASE_URL]
// Prints {"port": N} once listening; on SIGUSR2 starts counting processor time; on SIGTERM prints
// {"cpuMs": N} and stops.
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');

(async () => {
  const [dataDir, redisUrl = '', databaseUrl = ''] = process.argv.slice(2);
  const { startServer } = require(path.join(REPO, 'service', 'src', 'server.js'));
  const open = { capacity: 1e9, refillPerSecond: 1e9 };
  const events = ['join_room', 'dize_message', 'update_purge', 'pop_bubble'];
  const every = (spec) => Object.fromEntries(events.map((e) => [e, spec]));
  // The bench clients are many people behind one loopback address: the address's shares of
  // sign-ups, connections and messages are lifted; socket and account limits stay as they are.
  const server = await startServer({
    dataDir,
    redisUrl,
    databaseUrl,
    log: { info() {}, warn: (m) => console.error(m), error: (m) => console.error(m) },
    passwordCost: 1 << 10, // sign-ups are not what is measured
    hashConcurrency: 4,
    hashQueueLength: 10000,
    authLimits: { signup: { limit: 100000, windowMs: 3600000 } },
    addressLimits: every(open),
    connectionLimits: { perAddress: 100000, perAccount: 16 },
  });
  process.stdout.write(JSON.stringify({ port: server.port }) + '\n');
  let cpuAtStart = process.cpuUsage();
  process.on('SIGUSR2', () => {
    cpuAtStart = process.cpuUsage();
  });
  process.on('SIGTERM', async () => {
    const cpu = process.cpuUsage(cpuAtStart);
    process.stdout.write(JSON.stringify({ cpuMs: (cpu.user + cpu.system) / 1000 }) + '\n');
    await server.close();
    process.exit(0);
  });
})().catch((err) => {
  console.error(err);
  process.exit(1);
});

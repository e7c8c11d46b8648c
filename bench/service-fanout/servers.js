'use strict';
// The two servers of the fan-out benchmark, each run in its own process:
//   node servers.js bare            a bare Socket.IO broadcast server (the baseline)
//   node servers.js dize [limits]   the development service; "open" lifts the socket and account limits
// Prints {"port": N} on stdout once listening; on SIGTERM prints {"cpuMs": N}, the processor time
// used since listening or the last SIGUSR2, and stops.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');

const REPO = path.resolve(__dirname, '..', '..');

async function bare() {
  const { Server } = require(require.resolve('socket.io', { paths: [path.join(REPO, 'service')] }));
  const server = http.createServer();
  const io = new Server(server, { transports: ['websocket'] });
  let id = 0;
  io.on('connection', (socket) => {
    socket.on('join_room', ({ roomId, username }) => {
      socket.data.room = roomId;
      socket.data.name = username;
      socket.join(roomId);
      socket.emit('room_joined', { purgeMinutes: 1440, users: [] });
    });
    socket.on('dize_message', ({ text }) => {
      id += 1;
      io.to(socket.data.room).emit('new_message', { id, sender: socket.data.name, text, timestamp: new Date().toISOString() });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((r) => io.close(() => r())) };
}

async function dize(limits) {
  const { startServer } = require(path.join(REPO, 'service', 'src', 'server.js'));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dize-bench-'));
  const open = { capacity: 1e9, refillPerSecond: 1e9 };
  const options = {
    dataDir,
    log: { info() {}, warn() {}, error: (m) => console.error(m) },
    passwordCost: 1 << 12, // sign-up of the bench clients is not what is measured
  };
  const events = ['join_room', 'dize_message', 'update_purge', 'pop_bubble'];
  const every = (spec) => Object.fromEntries(events.map((e) => [e, spec]));
  // The 50 bench clients are 50 people who all come from one loopback address: the address's share
  // of sign-ups, connections and messages is lifted; the socket and account limits stay as they are.
  options.authLimits = { signup: { limit: 1000, windowMs: 3600000 } };
  options.addressLimits = every(open);
  options.connectionLimits = { perAddress: 1000, perAccount: 16 };
  if (limits === 'open') {
    options.socketLimits = every(open);
    options.accountLimits = every(open);
  }
  const server = await startServer(options);
  return {
    port: server.port,
    close: async () => {
      await server.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

(async () => {
  const [kind, limits] = process.argv.slice(2);
  const running = kind === 'bare' ? await bare() : await dize(limits);
  process.stdout.write(JSON.stringify({ port: running.port }) + '\n');
  let cpuAtStart = process.cpuUsage();
  // The bench signals when its clients are in, so that sign-ups and joins are not counted.
  process.on('SIGUSR2', () => {
    cpuAtStart = process.cpuUsage();
  });
  process.on('SIGTERM', async () => {
    const cpu = process.cpuUsage(cpuAtStart);
    process.stdout.write(JSON.stringify({ cpuMs: (cpu.user + cpu.system) / 1000 }) + '\n');
    await running.close();
    process.exit(0);
  });
})().catch((err) => {
  console.error(err);
  process.exit(1);
});

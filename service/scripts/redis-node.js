'use strict';
// A throwaway Redis on loopback (Debian's redis-server, which never starts itself): no snapshots,
// no append-only file, gone when stopped.
const net = require('node:net');
const { spawn } = require('node:child_process');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function answers(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => sock.write('PING\r\n'));
    sock.once('data', (d) => {
      sock.destroy();
      resolve(d.toString().startsWith('+PONG'));
    });
    sock.once('error', () => resolve(false));
  });
}

// Whatever way the process ends, no Redis of its own outlives it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

async function startRedis({ port } = {}) {
  const listenPort = port || (await freePort());
  const args = ['--port', String(listenPort), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--daemonize', 'no'];
  let child;
  const launch = () => {
    child = spawn('redis-server', args, { stdio: 'ignore' });
    child.once('error', () => {});
    running.add(child);
    const launched = child;
    child.once('exit', () => running.delete(launched));
  };
  const ready = async () => {
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) throw new Error('redis-server exited at once; is it installed (scripts/bootstrap.sh)?');
      if (await answers(listenPort)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('redis-server did not answer within 5 s');
  };
  const stop = () => new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGKILL');
  });
  launch();
  await ready();
  return {
    url: `redis://127.0.0.1:${listenPort}`,
    port: listenPort,
    stop,
    // After stop(): back on the same port, empty (an outage ends).
    async start() {
      launch();
      await ready();
    },
  };
}

module.exports = { startRedis, freePort };

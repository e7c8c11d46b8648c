'use strict';
// `make cluster`: a throwaway Redis and N nodes of the service on loopback (default 2, ports 8787,
// 8788, …), sharing one data folder and joined through Redis. Ctrl-C stops all of it.
//   DIZE_CLUSTER_NODES=3 DIZE_CLUSTER_PORT=8787 DIZE_DATA_DIR=… make cluster
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startRedis } = require('./redis-node');

async function main() {
  const count = Number(process.env.DIZE_CLUSTER_NODES || 2);
  const firstPort = Number(process.env.DIZE_CLUSTER_PORT || 8787);
  if (!Number.isInteger(count) || count < 1 || count > 8) throw new Error('DIZE_CLUSTER_NODES must be 1 to 8');
  const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));
  const redis = await startRedis();
  console.log(`cluster: Redis on ${redis.url}; data in ${dataDir}`);
  const children = [];
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
    await Promise.all(children.map((c) => (c.exitCode === null ? new Promise((r) => c.once('exit', r)) : null)));
    await redis.stop();
    process.exit(code);
  };
  for (let i = 0; i < count; i++) {
    const port = firstPort + i;
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'src', 'main.js')], {
      stdio: ['ignore', 'inherit', 'inherit'],
      env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), DIZE_DATA_DIR: dataDir, DIZE_REDIS_URL: redis.url },
    });
    child.once('exit', (code, signal) => {
      if (!stopping) {
        console.error(`cluster: node on port ${port} ended (${signal || code}); stopping the others`);
        stop(1);
      }
    });
    children.push(child);
    console.log(`cluster: node ${i + 1} on http://127.0.0.1:${port} (ready: /readyz, health: /healthz)`);
  }
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));
}

main().catch((err) => {
  console.error(`cluster: ${err.message}`);
  process.exit(1);
});

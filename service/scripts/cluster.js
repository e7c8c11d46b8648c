'use strict';
// `make cluster`: a throwaway Redis, a throwaway PostgreSQL and N nodes of the service on loopback
// (default 2, ports 8787, 8788, …) sharing that database and joined through Redis. Ctrl-C stops all
// of it (the throwaway database goes with it).
//   DIZE_CLUSTER_NODES=3 DIZE_CLUSTER_PORT=8787 make cluster
//   DIZE_DATABASE_URL=postgres://… make cluster     your own database instead of a throwaway one
//   DIZE_CLUSTER_ENGINE=sqlite make cluster         one SQLite file in DIZE_DATA_DIR for every node
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startRedis } = require('./redis-node');
const { startPgCluster } = require('./pg-cluster');

async function main() {
  const count = Number(process.env.DIZE_CLUSTER_NODES || 2);
  const firstPort = Number(process.env.DIZE_CLUSTER_PORT || 8787);
  if (!Number.isInteger(count) || count < 1 || count > 8) throw new Error('DIZE_CLUSTER_NODES must be 1 to 8');
  const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));
  const engine = process.env.DIZE_CLUSTER_ENGINE || 'postgres';
  if (engine !== 'postgres' && engine !== 'sqlite') throw new Error('DIZE_CLUSTER_ENGINE must be postgres or sqlite');
  let pg = null;
  let databaseUrl = '';
  if (engine === 'postgres') {
    databaseUrl = process.env.DIZE_DATABASE_URL || '';
    if (!databaseUrl) {
      pg = await startPgCluster();
      databaseUrl = await pg.createDatabase('dize');
    }
  }
  const redis = await startRedis();
  console.log(`cluster: Redis on ${redis.url}; ${databaseUrl ? `PostgreSQL at ${databaseUrl.replace(/\/\/[^@/]*@/, '//…@')}` : `SQLite in ${dataDir}`}`);
  const children = [];
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
    await Promise.all(children.map((c) => (c.exitCode === null ? new Promise((r) => c.once('exit', r)) : null)));
    await redis.stop();
    if (pg) pg.stop();
    process.exit(code);
  };
  for (let i = 0; i < count; i++) {
    const port = firstPort + i;
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'src', 'main.js')], {
      stdio: ['ignore', 'inherit', 'inherit'],
      env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), DIZE_DATA_DIR: dataDir, DIZE_REDIS_URL: redis.url, DIZE_DATABASE_URL: databaseUrl },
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

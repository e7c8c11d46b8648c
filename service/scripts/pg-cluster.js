'use strict';
// A throwaway PostgreSQL cluster on loopback for the tests and `make cluster`: initdb into a fresh
// folder, start it on a free port with its own socket folder, drop it all on stop.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { freePort } = require('./redis-node');

function findBinDir() {
  if (process.env.DIZE_PG_BINDIR) return process.env.DIZE_PG_BINDIR;
  const root = '/usr/lib/postgresql';
  let versions = [];
  try {
    versions = fs.readdirSync(root).filter((v) => /^\d+$/.test(v)).sort((a, b) => Number(b) - Number(a));
  } catch {
    // none installed
  }
  for (const v of versions) {
    const dir = path.join(root, v, 'bin');
    if (fs.existsSync(path.join(dir, 'initdb'))) return dir;
  }
  return null;
}

// initdb refuses to run as root: the cluster then belongs to the postgres user, and every folder on
// the way to it must be one that user may pass through.
function asOwner(args) {
  if (process.getuid && process.getuid() === 0) return ['runuser', ['-u', 'postgres', '--', ...args]];
  return [args[0], args.slice(1)];
}

function run(args, what) {
  const [cmd, rest] = asOwner(args);
  const res = spawnSync(cmd, rest, { encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`${what} failed: ${(res.stderr || res.stdout || res.error?.message || '').trim()}`);
}

function stopCluster(bin, dataDir, base) {
  try {
    run([path.join(bin, 'pg_ctl'), '-D', dataDir, '-m', 'immediate', '-w', 'stop'], 'pg_ctl stop');
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
}

// The cluster runs on when the process that started it is killed outright (SIGKILL, where no exit
// handler runs): a small detached watcher stops it then.
function watchOwner(bin, dataDir, base) {
  const child = spawn(process.execPath, [__filename, '--watch', String(process.pid), bin, dataDir, base], { detached: true, stdio: 'ignore' });
  child.unref();
  return child;
}

async function startPgCluster({ port, watch = true } = {}) {
  const bin = findBinDir();
  if (!bin) throw new Error('PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); run scripts/bootstrap.sh');
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'dize-pg-'));
  fs.chmodSync(base, 0o755);
  const dataDir = path.join(base, 'data');
  const sockDir = path.join(base, 'sock');
  fs.mkdirSync(sockDir, { mode: 0o755 });
  if (process.getuid && process.getuid() === 0) execFileSync('chown', ['postgres:postgres', base, sockDir]);
  const listenPort = port || (await freePort());
  try {
    run([path.join(bin, 'initdb'), '-D', dataDir, '-U', 'postgres', '-A', 'trust', '--no-locale', '-E', 'UTF8', '--no-sync'], 'initdb');
    run([
      path.join(bin, 'pg_ctl'), '-D', dataDir, '-w', '-l', path.join(base, 'server.log'),
      '-o', `-p ${listenPort} -k ${sockDir} -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200`, 'start',
    ], 'pg_ctl start');
  } catch (err) {
    fs.rmSync(base, { recursive: true, force: true });
    throw err;
  }
  const url = `postgres://postgres@127.0.0.1:${listenPort}/postgres`;
  const watcher = watch ? watchOwner(bin, dataDir, base) : null;
  let stopped = false;
  return {
    url,
    port: listenPort,
    // A fresh empty database on the cluster, for one test file or one service.
    async createDatabase(name) {
      const { Client } = require('pg');
      const client = new Client({ connectionString: url });
      await client.connect();
      try {
        await client.query(`CREATE DATABASE "${name.replace(/"/g, '')}"`);
      } finally {
        await client.end();
      }
      return `postgres://postgres@127.0.0.1:${listenPort}/${encodeURIComponent(name)}`;
    },
    stop() {
      if (stopped) return;
      stopped = true;
      // the watcher stays until the cluster is gone: it finishes the stop if this process is killed meanwhile
      stopCluster(bin, dataDir, base);
      watcher?.kill();
    },
  };
}

module.exports = { startPgCluster, findBinDir };

if (require.main === module && process.argv[2] === '--watch') {
  const [owner, bin, dataDir, base] = process.argv.slice(3);
  const timer = setInterval(() => {
    if (!fs.existsSync(base)) process.exit(0); // stopped the ordinary way
    try {
      process.kill(Number(owner), 0);
    } catch (err) {
      if (err.code !== 'ESRCH') return;
      clearInterval(timer);
      try {
        stopCluster(bin, dataDir, base);
      } catch {
        // nothing more to do
      }
      process.exit(0);
    }
  }, 500);
} else if (require.main === module) {
  // `node service/scripts/pg-cluster.js`: starts one and prints its URL until Ctrl-C.
  startPgCluster({ port: process.env.PGPORT ? Number(process.env.PGPORT) : undefined }).then((c) => {
    console.log(c.url);
    const stop = () => {
      c.stop();
      process.exit(0);
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
    setInterval(() => {}, 1 << 30);
  }, (err) => {
    console.error(err.message);
    process.exit(1);
  });
}

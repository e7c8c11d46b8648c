'use strict';
// Both store engines for one test file: SQLite in a temporary folder, PostgreSQL on a throwaway
// cluster started once per file (and stopped when the file's tests end).
const fs = require('node:fs');
const { after } = require('node:test');
const { startPgCluster, findBinDir } = require('../scripts/pg-cluster');
const { openStore } = require('../src/store');
const { tempDir } = require('./support');

let cluster = null;
let started = null;
let databases = 0;
// after the file's last test, and on any way out of the process
after(() => started?.stop());
process.on('exit', () => started?.stop());
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => {
    started?.stop();
    process.exit(1);
  });
}

async function postgresUrl() {
  if (!cluster) {
    cluster = startPgCluster().then((c) => {
      started = c;
      return c;
    });
  }
  const c = await cluster;
  databases += 1;
  return c.createDatabase(`dize_test_${process.pid}_${databases}`);
}

// Each engine as { name, skip, open() → { store, url?, dataDir?, cleanup } }.
const ENGINES = [
  {
    name: 'sqlite',
    skip: false,
    async fresh() {
      const dataDir = tempDir('dize-store-');
      return { dataDir, options: { dataDir }, cleanup: () => fs.rmSync(dataDir, { recursive: true, force: true }) };
    },
  },
  {
    name: 'postgres',
    skip: findBinDir() ? false : 'PostgreSQL is not installed (scripts/bootstrap.sh installs it)',
    async fresh() {
      const url = await postgresUrl();
      return { url, options: { databaseUrl: url }, cleanup() {} };
    },
  },
];

async function freshStore(engine, extra = {}) {
  const place = await engine.fresh();
  const store = await openStore({ ...place.options, ...extra });
  return { ...place, store };
}

module.exports = { ENGINES, freshStore, postgresUrl };

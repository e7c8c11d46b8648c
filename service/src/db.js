'use strict';
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const migrations = require('./migrations');

const DB_FILE = 'dize.sqlite3';
// The driver is synchronous: a lock held by another process blocks the whole event loop for as long
// as this waits. A short wait rides out a checkpoint; anything longer fails the one write instead.
const DEFAULT_BUSY_TIMEOUT_MS = 100;

// The folder and every database file are the service's alone, whatever existed before.
function restrictModes(dataDir) {
  fs.chmodSync(dataDir, 0o700);
  for (const suffix of ['', '-wal', '-shm', '-journal']) {
    const file = path.join(dataDir, DB_FILE + suffix);
    try {
      fs.chmodSync(file, 0o600);
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
}

function openDatabase(dataDir, { busyTimeoutMs = DEFAULT_BUSY_TIMEOUT_MS } = {}) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = path.join(dataDir, DB_FILE);
  // Created 0600 before SQLite opens it; SQLite gives its -wal and -shm files the same mode.
  fs.closeSync(fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_CREAT, 0o600));
  restrictModes(dataDir);
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = NORMAL');
  db.pragma('foreign_keys = ON');
  db.pragma(`busy_timeout = ${Math.max(0, Math.floor(busyTimeoutMs))}`);
  migrate(db);
  restrictModes(dataDir);
  return db;
}

function migrate(db) {
  const current = db.pragma('user_version', { simple: true });
  if (current > migrations.length) {
    throw new Error(`database schema version ${current} is newer than this service (${migrations.length})`);
  }
  for (let v = current; v < migrations.length; v++) {
    db.transaction(() => {
      db.exec(migrations[v]);
      db.pragma(`user_version = ${v + 1}`);
    })();
  }
}

module.exports = { openDatabase, DB_FILE };

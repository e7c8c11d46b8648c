'use strict';
// The service's store: one small asynchronous query interface over two engines. SQLite
// (better-sqlite3) is the embedded default; PostgreSQL (pg) is chosen by a postgres:// URL so that
// several nodes can share one database.
//
//   await store.get(sql, params)      first row or undefined
//   await store.all(sql, params)      every row
//   await store.run(sql, params)      { changes }
//   await store.transaction(async (tx) => …)   tx offers get/all/run; commits on return (inside it,
//                                              use tx only: the store itself waits for it to end)
//   await store.close()
//
// SQL is written once with `?` placeholders in the dialect both engines share (ON CONFLICT …
// DO UPDATE, RETURNING, no engine-specific functions); the PostgreSQL engine numbers the placeholders.
// Integers come back as numbers from both engines.
const { openDatabase } = require('./db');
const sqliteMigrations = require('./migrations');
const postgresMigrations = require('./migrations-postgres');

const MIGRATION_LOCK = 0x44495a45; // an arbitrary constant of this service's advisory locks

function isPostgresUrl(url) {
  return typeof url === 'string' && /^postgres(ql)?:\/\//i.test(url);
}

async function openStore({ dataDir, databaseUrl, busyTimeoutMs, poolSize } = {}) {
  if (databaseUrl) {
    if (!isPostgresUrl(databaseUrl)) throw new Error('DIZE_DATABASE_URL must be a postgres:// URL');
    return openPostgresStore(databaseUrl, { poolSize });
  }
  if (!dataDir) throw new Error('openStore: a data folder or a database URL is required');
  return openSqliteStore(openDatabase(dataDir, { busyTimeoutMs }));
}

// ---- SQLite ---------------------------------------------------------------------------------------

// The driver is synchronous and has one connection: a transaction that awaits between statements
// holds a lock that every other statement waits for, so that nothing lands inside it by accident.
function openSqliteStore(db) {
  const statements = new Map();
  const prepared = (sql) => {
    let st = statements.get(sql);
    if (!st) {
      st = db.prepare(sql);
      statements.set(sql, st);
    }
    return st;
  };
  const ops = {
    get: (sql, params = []) => prepared(sql).get(...params),
    all: (sql, params = []) => prepared(sql).all(...params),
    run(sql, params = []) {
      const st = prepared(sql);
      if (st.reader) return { changes: 0, rows: st.all(...params) };
      return { changes: st.run(...params).changes, rows: [] };
    },
  };
  let locked = Promise.resolve();
  let holders = 0;
  const whenFree = async (fn) => {
    while (holders) await locked;
    return fn();
  };
  return {
    engine: 'sqlite',
    sqlite: db,
    schemaVersion: db.pragma('user_version', { simple: true }),
    // Outside a transaction a statement runs at once, so it can never slip into one begun later.
    get: (sql, params) => (holders ? whenFree(() => ops.get(sql, params)) : now(() => ops.get(sql, params))),
    all: (sql, params) => (holders ? whenFree(() => ops.all(sql, params)) : now(() => ops.all(sql, params))),
    run: (sql, params) => (holders ? whenFree(() => ops.run(sql, params)) : now(() => ops.run(sql, params))),
    async transaction(fn) {
      while (holders) await locked;
      holders += 1;
      let release;
      locked = new Promise((resolve) => {
        release = resolve;
      });
      let open = true;
      const tx = {
        engine: 'sqlite',
        get: async (sql, params) => (open ? ops.get(sql, params) : closedTx()),
        all: async (sql, params) => (open ? ops.all(sql, params) : closedTx()),
        run: async (sql, params) => (open ? ops.run(sql, params) : closedTx()),
      };
      try {
        prepared('BEGIN IMMEDIATE').run();
        try {
          const result = await fn(tx);
          prepared('COMMIT').run();
          return result;
        } catch (err) {
          if (db.inTransaction) prepared('ROLLBACK').run();
          throw err;
        }
      } finally {
        open = false;
        holders -= 1;
        release();
      }
    },
    async close() {
      while (holders) await locked;
      if (db.open) db.close();
    },
  };
}

function now(fn) {
  try {
    return Promise.resolve(fn());
  } catch (err) {
    return Promise.reject(err);
  }
}

function closedTx() {
  throw new Error('store: statement after its transaction ended');
}

// ---- PostgreSQL -----------------------------------------------------------------------------------

// `?` → `$1, $2, …`, leaving quoted text and identifiers alone.
function numberPlaceholders(sql) {
  let out = '';
  let n = 0;
  let quote = null;
  for (let i = 0; i < sql.length; i++) {
    const c = sql[i];
    if (quote) {
      if (c === quote) quote = null;
      out += c;
    } else if (c === "'" || c === '"') {
      quote = c;
      out += c;
    } else if (c === '?') {
      n += 1;
      out += `$${n}`;
    } else {
      out += c;
    }
  }
  return out;
}

// BIGINT, COUNT and SUM come back as numbers, as they do from SQLite; a value past 2^53 is an error,
// never a silently rounded balance.
function toNumber(text) {
  if (text === null) return null;
  const n = Number(text);
  if (!Number.isFinite(n) || (Number.isInteger(n) && !Number.isSafeInteger(n))) throw new Error(`store: ${text} does not fit a number`);
  return n;
}

function pgTypes() {
  const pgTypesModule = require('pg').types;
  return {
    getTypeParser(oid, format) {
      if (oid === 20 || oid === 1700) return toNumber; // int8, numeric
      return pgTypesModule.getTypeParser(oid, format);
    },
  };
}

async function openPostgresStore(url, { poolSize = 10 } = {}) {
  const { Pool } = require('pg');
  const pool = new Pool({ connectionString: url, max: poolSize, types: pgTypes() });
  // An idle client that loses its server (a restart) is dropped from the pool, not thrown.
  pool.on('error', () => {});
  const texts = new Map();
  const text = (sql) => {
    let t = texts.get(sql);
    if (t === undefined) {
      t = numberPlaceholders(sql);
      texts.set(sql, t);
    }
    return t;
  };
  const over = (q) => ({
    get: async (sql, params = []) => (await q(text(sql), params)).rows[0],
    all: async (sql, params = []) => (await q(text(sql), params)).rows,
    run: async (sql, params = []) => {
      const res = await q(text(sql), params);
      return { changes: res.rowCount ?? 0, rows: res.rows };
    },
  });
  let schemaVersion;
  try {
    schemaVersion = await migratePostgres(pool);
  } catch (err) {
    await pool.end().catch(() => {});
    throw err;
  }
  return {
    engine: 'postgres',
    schemaVersion,
    pool,
    ...over((sql, params) => pool.query(sql, params)),
    async transaction(fn) {
      const client = await pool.connect();
      let broken = null;
      try {
        await client.query('BEGIN');
        const result = await fn({ engine: 'postgres', ...over((sql, params) => client.query(sql, params)) });
        await client.query('COMMIT');
        return result;
      } catch (err) {
        try {
          await client.query('ROLLBACK');
        } catch (rollbackErr) {
          broken = rollbackErr;
        }
        throw err;
      } finally {
        client.release(broken || undefined);
      }
    },
    async close() {
      await pool.end();
    },
  };
}

// Every node may start at once: the advisory lock lets one of them migrate while the others wait,
// then find nothing left to do.
async function migratePostgres(pool) {
  if (sqliteMigrations.length !== postgresMigrations.length) {
    // A schema change written for one engine only: the two would no longer hold the same data.
    throw new Error(`schema versions differ: SQLite ${sqliteMigrations.length}, PostgreSQL ${postgresMigrations.length}`);
  }
  const client = await pool.connect();
  try {
    await client.query('BEGIN');
    await client.query('SELECT pg_advisory_xact_lock($1)', [MIGRATION_LOCK]);
    await client.query('CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)');
    const row = (await client.query('SELECT version FROM schema_version')).rows[0];
    const current = row ? Number(row.version) : 0;
    if (!row) await client.query('INSERT INTO schema_version (version) VALUES (0)');
    if (current > postgresMigrations.length) {
      throw new Error(`database schema version ${current} is newer than this service (${postgresMigrations.length})`);
    }
    for (let v = current; v < postgresMigrations.length; v++) {
      await client.query(postgresMigrations[v]);
      await client.query('UPDATE schema_version SET version = $1', [v + 1]);
    }
    await client.query('COMMIT');
    return postgresMigrations.length;
  } catch (err) {
    await client.query('ROLLBACK').catch(() => {});
    throw err;
  } finally {
    client.release();
  }
}

module.exports = { openStore, openSqliteStore, isPostgresUrl, numberPlaceholders, MIGRATION_LOCK };

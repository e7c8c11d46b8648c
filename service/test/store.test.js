'use strict';
// The store on both engines: the schema each builds, migration from an older version and refusal of
// a newer one, transactions, numbers, and leases for once-per-period work shared by several nodes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const Database = require('better-sqlite3');
const { Client } = require('pg');
const { ENGINES, freshStore, postgresUrl } = require('./engines');
const { openStore, numberPlaceholders } = require('../src/store');
const { createLeases } = require('../src/leases');
const sqliteMigrations = require('../src/migrations');
const postgresMigrations = require('../src/migrations-postgres');
const { tempDir, manualClock } = require('./support');

const postgres = ENGINES.find((e) => e.name === 'postgres');

async function columnsOf(engine, store) {
  const out = {};
  if (engine === 'sqlite') {
    const db = store.sqlite;
    for (const { name } of db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'").all()) {
      out[name] = db.prepare(`SELECT name FROM pragma_table_info(?)`).all(name).map((c) => c.name).sort();
    }
  } else {
    const rows = await store.all(
      "SELECT table_name AS t, column_name AS c FROM information_schema.columns WHERE table_schema = 'public' AND table_name <> 'schema_version'",
    );
    for (const { t, c } of rows) (out[t] ||= []).push(c);
    for (const t of Object.keys(out)) out[t].sort();
  }
  return out;
}

test('both engines build the same tables and columns from the same number of versions', { skip: postgres.skip }, async () => {
  assert.equal(postgresMigrations.length, sqliteMigrations.length);
  const a = await freshStore(ENGINES[0]);
  const b = await freshStore(postgres);
  try {
    assert.deepEqual(await columnsOf('postgres', b.store), await columnsOf('sqlite', a.store));
    assert.equal(a.store.schemaVersion, sqliteMigrations.length);
    assert.equal(b.store.schemaVersion, postgresMigrations.length);
  } finally {
    await a.store.close();
    await b.store.close();
    a.cleanup();
  }
});

test('SQLite: a store at an older version is migrated with its rows; a newer one is refused', async () => {
  const dataDir = tempDir('dize-store-');
  const file = path.join(dataDir, 'dize.sqlite3');
  const db = new Database(file);
  db.exec(sqliteMigrations[0]);
  db.exec(sqliteMigrations[1]);
  db.pragma('user_version = 2');
  db.prepare('INSERT INTO throttle_events (key, at) VALUES (?, ?)').run('pair:x', 5);
  db.close();

  const store = await openStore({ dataDir });
  assert.equal(store.schemaVersion, sqliteMigrations.length);
  assert.deepEqual(await store.all('SELECT id, key, at FROM throttle_events'), [{ id: 1, key: 'pair:x', at: 5 }]);
  store.sqlite.pragma(`user_version = ${sqliteMigrations.length + 3}`);
  await store.close();

  await assert.rejects(openStore({ dataDir }), {
    message: `database schema version ${sqliteMigrations.length + 3} is newer than this service (${sqliteMigrations.length})`,
  });
});

test('PostgreSQL: older versions migrate, nodes starting together migrate once, a newer version is refused', { skip: postgres.skip }, async () => {
  const url = await postgresUrl();
  const client = new Client({ connectionString: url });
  await client.connect();
  try {
    await client.query('CREATE TABLE schema_version (version INTEGER NOT NULL)');
    await client.query(postgresMigrations[0]);
    await client.query(postgresMigrations[1]);
    await client.query('INSERT INTO schema_version VALUES (2)');
    await client.query("INSERT INTO throttle_events (key, at) VALUES ('pair:x', 5)");

    // three nodes at once over the version-2 database
    const stores = await Promise.all([1, 2, 3].map(() => openStore({ databaseUrl: url, poolSize: 2 })));
    for (const s of stores) assert.equal(s.schemaVersion, postgresMigrations.length);
    assert.deepEqual(await stores[0].all('SELECT key, at FROM throttle_events'), [{ key: 'pair:x', at: 5 }]);
    assert.deepEqual((await client.query('SELECT version FROM schema_version')).rows, [{ version: postgresMigrations.length }]);
    await Promise.all(stores.map((s) => s.close()));

    await client.query('UPDATE schema_version SET version = $1', [postgresMigrations.length + 1]);
    await assert.rejects(openStore({ databaseUrl: url }), {
      message: `database schema version ${postgresMigrations.length + 1} is newer than this service (${postgresMigrations.length})`,
    });
  } finally {
    await client.end();
  }
});

test('a URL that is not PostgreSQL is refused clearly', async () => {
  await assert.rejects(openStore({ databaseUrl: 'mysql://x/y' }), { message: 'DIZE_DATABASE_URL must be a postgres:// URL' });
});

test('placeholders are numbered outside quoted text only', () => {
  assert.equal(numberPlaceholders(`SELECT ? , '?', "a?" FROM t WHERE x = ? AND y = 'it''s ?'`), `SELECT $1 , '?', "a?" FROM t WHERE x = $2 AND y = 'it''s ?'`);
});

for (const engine of ENGINES) {
  test(`${engine.name}: transactions commit or roll back whole; counts and sums are numbers`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    try {
      await store.transaction(async (tx) => {
        await tx.run('INSERT INTO counters (name, value) VALUES (?, ?)', ['a', 9007199254740000]);
        await tx.run('INSERT INTO counters (name, value) VALUES (?, ?)', ['b', 2]);
      });
      await assert.rejects(
        store.transaction(async (tx) => {
          await tx.run('UPDATE counters SET value = value + 1 WHERE name = ?', ['b']);
          throw new Error('half way');
        }),
        { message: 'half way' },
      );
      // a statement issued while a transaction is open is not part of it
      let release;
      let reached;
      const inside = new Promise((resolve) => {
        reached = resolve;
      });
      const held = store.transaction(async (tx) => {
        await tx.run('UPDATE counters SET value = value + 10 WHERE name = ?', ['b']);
        await new Promise((resolve) => {
          release = resolve;
          reached();
        });
        throw new Error('undone');
      });
      await inside;
      const outside = store.run('INSERT INTO counters (name, value) VALUES (?, ?)', ['c', 1]);
      await new Promise((resolve) => setImmediate(resolve));
      release();
      await assert.rejects(held, { message: 'undone' });
      await outside;
      assert.deepEqual(await store.all('SELECT name, value FROM counters ORDER BY name'), [
        { name: 'a', value: 9007199254740000 },
        { name: 'b', value: 2 },
        { name: 'c', value: 1 },
      ]);
      assert.deepEqual(await store.get("SELECT COUNT(*) AS n, SUM(value) AS total FROM counters WHERE name <> 'a'"), { n: 2, total: 3 });
      assert.deepEqual(await store.run('UPDATE counters SET value = 0 WHERE name <> ?', ['a']), { changes: 2, rows: [] });
    } finally {
      await store.close();
      cleanup();
    }
  });

  test(`${engine.name}: once-per-period work runs once a period among three nodes, and a dead holder's period is taken over`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock(Date.UTC(2026, 11, 16, 9, 0, 0));
    const nodes = ['n1', 'n2', 'n3'].map((holder) => createLeases(store, { clock, holder }));
    const periodMs = 30000;
    try {
      const runs = [];
      for (let step = 0; step < 40; step++) {
        // every node looks several times a period, in a different order each time
        const order = [...nodes].sort(() => (step % 3) - 1);
        await Promise.all(order.map((n) => n.runOnce('sweep', periodMs, (period) => runs.push([period, n.holder]))));
        clock.advance(periodMs / 4);
      }
      const periods = runs.map(([p]) => p);
      assert.equal(new Set(periods).size, periods.length, 'no period ran twice');
      assert.equal(periods.length, 10);
      assert.deepEqual(periods, [...periods].sort((x, y) => x - y));

      // n1 wins a period and dies mid-work: nobody runs it while its claim holds, then n2 does
      clock.advance(periodMs - (clock() % periodMs));
      const period = Math.floor(clock() / periodMs);
      let started;
      const startedP = new Promise((resolve) => {
        started = resolve;
      });
      nodes[0].runOnce('sweep', periodMs, () => {
        started();
        return new Promise(() => {}); // never finishes
      }, { leaseMs: 10000 });
      await startedP;
      assert.equal(await nodes[1].runOnce('sweep', periodMs, () => assert.fail('claim still held')), false);
      clock.advance(10000);
      const taken = [];
      assert.equal(await nodes[1].runOnce('sweep', periodMs, (p) => taken.push(p)), true);
      assert.equal(await nodes[2].runOnce('sweep', periodMs, (p) => taken.push(p)), false);
      assert.deepEqual(taken, [period]);

      // a failure hands the period back at once
      clock.advance(periodMs);
      await assert.rejects(nodes[0].runOnce('sweep', periodMs, () => {
        throw new Error('store away');
      }), { message: 'store away' });
      assert.equal(await nodes[2].runOnce('sweep', periodMs, () => {}), true);
    } finally {
      await store.close();
      cleanup();
    }
  });
}

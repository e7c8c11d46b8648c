'use strict';
// The credit ledger over the store, on both engines: nodes that share one database (each with its
// own store handle) and write to one chain at once keep one unbroken chain, never a negative
// balance, and each idempotency key once; a top-up seen by two watchers at once is credited once.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { ENGINES, freshStore } = require('./engines');
const { openStore } = require('../src/store');
const { createCredits } = require('../src/credits');
const { createTopupWatcher } = require('../src/topup-watcher');
const { manualClock } = require('./support');
const { startSolanaRpcDouble } = require('./support-solana');
const { startPriceDouble } = require('../../e2e/lib/price-double');

const quiet = { info() {}, warn() {}, error() {} };
// SQLite: a second connection that finds the write lock taken is refused at once and tries again
// later, instead of holding the event loop (that the first connection shares) while it waits.
const NO_WAIT = { busyTimeoutMs: 0 };

// The chain rule written out again, independently of the service's code.
function expectedHash(row) {
  const body = JSON.stringify([row.seq, row.codename_key, row.created_at, row.reason, row.delta_cents,
    row.balance_after_cents, row.meta, row.reference]);
  return crypto.createHash('sha256').update(row.prev_hash + '\n' + body).digest('hex');
}

function assertOneChain(rows) {
  let balance = 0;
  rows.forEach((row, i) => {
    assert.equal(row.seq, i + 1);
    assert.equal(row.prev_hash, i ? rows[i - 1].hash : '0'.repeat(64));
    assert.equal(row.hash, expectedHash(row));
    balance += row.delta_cents;
    assert.equal(row.balance_after_cents, balance);
    assert.ok(balance >= 0, `balance ${balance} after entry ${row.seq}`);
  });
  return balance;
}

// Two handles on one database, or one handle for a single node.
async function openNodes(engine, count) {
  const first = await freshStore(engine, NO_WAIT);
  const stores = [first.store];
  for (let i = 1; i < count; i++) stores.push(await openStore({ ...(first.url ? { databaseUrl: first.url } : { dataDir: first.dataDir }), ...NO_WAIT }));
  return {
    stores,
    async close() {
      for (const s of stores) await s.close();
      first.cleanup();
    },
  };
}

for (const engine of ENGINES) {
  const cases = [
    { name: 'two nodes, each with its own store handle', nodes: 2, sharedStore: true },
    { name: 'one node, many writes at once', nodes: 1, sharedStore: false },
  ];
  for (const c of cases) {
    test(`${engine.name}: ${c.name}: one chain, right balance, each key once`, { skip: engine.skip }, async () => {
      const { stores, close } = await openNodes(engine, c.nodes);
      const clock = manualClock();
      const nodes = stores.map((store) => createCredits({ store, clock, settings: { raw: {} }, log: quiet, sharedStore: c.sharedStore }));
      const at = (i) => nodes[i % nodes.length];
      try {
        // 30 TVC of daily grant, then at once: 60 debits of 1 TVC and 10 credits of 2 TVC, each credit
        // asked for twice (through different nodes)
        const work = [];
        for (let i = 0; i < 60; i++) work.push(at(i).debit('Ada', 'spend', 1, { i }).then((r) => ['debit', r]));
        for (let k = 0; k < 10; k++) {
          for (let j = 0; j < 2; j++) work.push(at(k + j).credit('ada', 'gift_recv', 2, { k }, `gift:${k}`).then((r) => ['credit', r]));
        }
        const results = await Promise.all(work);
        const debits = results.filter(([op]) => op === 'debit').map(([, r]) => r);
        const credited = results.filter(([op]) => op === 'credit').map(([, r]) => r);
        assert.equal(credited.filter((r) => r.ok && !r.duplicate).length, 10);
        assert.equal(credited.filter((r) => r.duplicate).length, 10);
        const paid = debits.filter((r) => r.ok).length;
        assert.ok(debits.every((r) => r.ok || r.balance < 1), 'a debit is refused only for want of balance');

        const rows = await stores[0].all('SELECT * FROM credit_ledger ORDER BY seq');
        assert.equal(rows.filter((r) => r.reason === 'daily_grant').length, 1, 'the daily grant once, whichever node saw the day first');
        assert.equal(rows.length, 1 + 10 + paid);
        const balance = assertOneChain(rows);
        assert.equal(balance, 3000 + 2000 - paid * 100);
        for (const node of nodes) {
          assert.equal(await node.balance('ADA'), balance / 100);
          assert.deepEqual(await node.verifyChain(), { ok: true, entries: rows.length, firstBadId: null });
        }
      } finally {
        for (const node of nodes) await node.stop();
        await close();
      }
    });
  }

  test(`${engine.name}: nodes not told that they share the store still write one chain`, { skip: engine.skip }, async () => {
    const { stores, close } = await openNodes(engine, 2);
    const clock = manualClock();
    const nodes = stores.map((store) => createCredits({ store, clock, settings: { raw: {} }, log: quiet, sharedStore: false }));
    try {
      // each node remembers the chain's last entry from its own writes; the other's writes make it stale
      for (let i = 0; i < 6; i++) {
        const out = await nodes[i % 2].debit('lin', 'spend', 1, { i });
        assert.equal(out.ok, true);
        assert.equal(out.balance, 29 - i);
      }
      const rows = await stores[0].all('SELECT * FROM credit_ledger ORDER BY seq');
      assert.equal(assertOneChain(rows), 2400);
    } finally {
      for (const node of nodes) await node.stop();
      await close();
    }
  });

  test(`${engine.name}: a top-up seen by two watchers at once is credited once`, { skip: engine.skip }, async (t) => {
    const rpc = await startSolanaRpcDouble();
    const price = await startPriceDouble({ usd: 150 });
    const { stores, close } = await openNodes(engine, 2);
    t.after(async () => {
      await close();
      await rpc.close();
      await price.close();
    });
    const wallet = rpc.randomAddress();
    const settings = { raw: { solanaRpcUrl: rpc.url, priceServiceUrl: price.url, operationsWallet: wallet } };
    const clock = manualClock();
    const nodes = stores.map((store) => {
      const credits = createCredits({ store, clock, settings, log: quiet, sharedStore: true });
      return { credits, watcher: createTopupWatcher({ credits, accounts: null, store, clock, log: quiet }) };
    });
    const sig = rpc.payment({ to: wallet, lamports: 1e9, memo: 'tvc:Grace' });
    rpc.payment({ to: wallet, lamports: 1e9, memo: null }); // nobody to credit: recorded once

    for (let round = 0; round < 3; round++) {
      const results = await Promise.all(nodes.map((n) => n.watcher.poll()));
      assert.equal(results.reduce((sum, r) => sum + r.credited, 0), round === 0 ? 1 : 0);
    }
    const topups = await stores[1].all("SELECT reference, delta_cents, codename_key FROM credit_ledger WHERE reason = 'topup_solana'");
    assert.deepEqual(topups, [{ reference: sig, delta_cents: 15000 * 100, codename_key: 'grace' }]);
    assert.deepEqual((await stores[0].all('SELECT outcome FROM credit_topups_seen ORDER BY outcome')).map((r) => r.outcome), ['credited', 'unmatched']);
    assert.equal(await nodes[1].credits.balance('grace'), 15000);
    for (const n of nodes) await n.credits.stop();
  });
}

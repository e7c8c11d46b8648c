'use strict';
// The credit ledger: one append-only, hash-chained list of entries per codename (compared without
// regard to case). Amounts are kept as whole hundredths of a TVC so that sums never drift.
//
// Every entry's hash is the lower-case hex SHA-256 of
//   prev_hash + "\n" + JSON.stringify([seq, codename_key, created_at, reason, delta_cents,
//                                      balance_after_cents, meta, reference])
// where meta is the stored JSON text (or null), seq counts a codename's entries from 1, and the
// first entry's prev_hash is 64 zeros. An entry's balance_after must equal the previous one's plus
// its delta and may never be negative; the balance of a codename is its last entry's balance_after.
//
// Appends to one chain are serialised across every node that shares the store: the chain's last
// entry is read only under the chain's lock (SQLite: the one write lock of an immediate
// transaction; PostgreSQL: a transaction-scoped advisory lock on a hash of the chain's key).
const crypto = require('node:crypto');

const GENESIS = '0'.repeat(64);
// The one-shot digest is several times cheaper than a hash object for short texts.
const sha256Hex = typeof crypto.hash === 'function'
  ? (text) => crypto.hash('sha256', text, 'hex')
  : (text) => crypto.createHash('sha256').update(text).digest('hex');

function entryHash(prevHash, row) {
  const body = JSON.stringify([
    row.seq, row.codename_key, row.created_at, row.reason, row.delta_cents, row.balance_after_cents,
    row.meta ?? null, row.reference ?? null,
  ]);
  return sha256Hex(prevHash + '\n' + body);
}

const toCents = (tvc) => Math.round(tvc * 100);
const fromCents = (cents) => cents / 100;

// The advisory lock of one chain: a signed 64-bit number from the chain's key.
function chainLockId(key) {
  return crypto.createHash('sha256').update(`credit-chain\n${key}`).digest().readBigInt64BE(0).toString();
}

// The public form of a stored row.
function toEntry(row, knownMeta) {
  let meta = knownMeta === undefined ? null : knownMeta;
  if (knownMeta === undefined && row.meta != null) {
    try {
      meta = JSON.parse(row.meta);
    } catch {
      meta = null;
    }
  }
  return {
    id: row.id,
    username: row.codename,
    created_at: row.created_at,
    reason: row.reason,
    delta: fromCents(row.delta_cents),
    balance_after: fromCents(row.balance_after_cents),
    meta,
    reference: row.reference ?? null,
  };
}

const VERIFY_PAGE = 2000;
const turn = () => new Promise((resolve) => setImmediate(resolve));

// Walks every chain in the database, a page at a time. Returns { ok, entries, firstBadId } where
// firstBadId is the lowest row id whose hash, link, sequence or balance does not hold (null when all
// hold).
async function verifyLedger(store) {
  if (store.engine === 'postgres') {
    // Ids come from a sequence, so entries of different chains may commit out of id order: the
    // whole walk reads one snapshot, or a page could miss an entry whose successor a later page holds.
    return store.transaction(async (tx) => {
      await tx.run('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY');
      return walkLedger(tx);
    });
  }
  // SQLite gives out ids under its one write lock: a later page holds everything committed since.
  return walkLedger(store);
}

async function walkLedger(q) {
  const tails = new Map(); // codename_key -> { seq, hash, balance }
  let entries = 0;
  let firstBadId = null;
  let after = 0;
  for (;;) {
    const rows = await q.all('SELECT * FROM credit_ledger WHERE id > ? ORDER BY id LIMIT ?', [after, VERIFY_PAGE]);
    for (const row of rows) {
      entries += 1;
      const tail = tails.get(row.codename_key) || { seq: 0, hash: GENESIS, balance: 0 };
      const good =
        row.seq === tail.seq + 1 &&
        row.prev_hash === tail.hash &&
        Number.isSafeInteger(row.delta_cents) &&
        row.balance_after_cents === tail.balance + row.delta_cents &&
        row.balance_after_cents >= 0 &&
        row.hash === entryHash(row.prev_hash, row);
      if (!good && firstBadId === null) firstBadId = row.id;
      // Follow the stored values so that one bad row is reported once, not as a cascade.
      tails.set(row.codename_key, { seq: row.seq, hash: row.hash, balance: row.balance_after_cents });
    }
    if (rows.length < VERIFY_PAGE) break;
    after = rows[rows.length - 1].id;
    await turn();
  }
  return { ok: firstBadId === null, entries, firstBadId };
}

const TAIL = 'SELECT seq, hash, balance_after_cents FROM credit_ledger WHERE codename_key = ? ORDER BY seq DESC LIMIT 1';
const INSERT = `INSERT INTO credit_ledger (codename_key, codename, seq, created_at, reason, delta_cents, balance_after_cents,
    meta, reference, room_id, idem_key, prev_hash, hash)
  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id`;
const BY_IDEM_KEY = 'SELECT * FROM credit_ledger WHERE idem_key = ?';
const RECENT = 'SELECT * FROM credit_ledger WHERE codename_key = ? ORDER BY seq DESC LIMIT ?';
const ACTIVITY = `SELECT MIN(codename) AS codename,
    SUM(CASE WHEN delta_cents > 0 THEN delta_cents ELSE 0 END) AS earned_cents,
    SUM(CASE WHEN delta_cents < 0 THEN -delta_cents ELSE 0 END) AS spent_cents,
    COUNT(*) AS tx_count, MAX(created_at) AS last_activity
  FROM credit_ledger WHERE created_at >= ? GROUP BY codename_key`;
const LAST_ROOM_ENTRY = `SELECT meta, created_at FROM credit_ledger WHERE codename_key = ? AND room_id = ? AND reason = 'bubble_time'
  ORDER BY id DESC LIMIT 1`;

// A transaction that another engine or node made wait (SQLite's write lock held by another
// connection, a PostgreSQL deadlock or serialisation failure) is run again from its start.
function isRetryable(err) {
  const code = err && typeof err.code === 'string' ? err.code : '';
  return code.startsWith('SQLITE_BUSY') || code === '40P01' || code === '40001';
}
const RETRIES = 12;
// Another writer appended to a chain whose last entry this node remembered (a node that was not told
// it shares the store): the remembered entry is stale, and the write is tried again without it.
function isStaleTail(err) {
  if (!err) return false;
  if (err.code === '23505') return err.constraint === 'credit_ledger_codename_key_seq_key';
  return err.code === 'SQLITE_CONSTRAINT_UNIQUE' && /credit_ledger\.seq/.test(String(err.message));
}

// `shared`: other nodes append to the same chains, so a chain's last entry is read from the store
// at every use instead of from this node's memory (a stale one would fork the chain or fail the
// write).
function createLedger(store, { shared = false } = {}) {
  // Committed tails by chain key (only without other nodes). A key that a transaction of this node
  // is appending to is `dirty` until that transaction has ended and is then read again.
  const tails = new Map();
  const dirty = new Map(); // key -> transactions of ours appending to it
  const inTx = new WeakMap(); // tx -> { tails: Map(key -> tail appended in it), dirtied: Set(key) }
  const ours = new WeakSet(); // transactions begun by transaction() below: their end is known

  const remember = (key, t) => {
    const known = tails.get(key);
    if (!known || known.seq < t.seq) tails.set(key, t);
  };
  const fromRow = (row) => (row ? { seq: row.seq, hash: row.hash, balance: row.balance_after_cents } : { seq: 0, hash: GENESIS, balance: 0 });
  const stateOf = (tx) => {
    let st = inTx.get(tx);
    if (!st) inTx.set(tx, (st = { tails: new Map(), dirtied: new Set() }));
    return st;
  };

  // The chain's last entry for an append or a check that leads to one: takes the chain's lock.
  async function lockedTail(tx, key) {
    const mine = inTx.get(tx);
    if (mine && mine.tails.has(key)) return mine.tails.get(key);
    if (tx.engine === 'postgres') await tx.run('SELECT pg_advisory_xact_lock(?)', [chainLockId(key)]);
    const cacheable = !shared && ours.has(tx) && !dirty.get(key);
    if (cacheable && tails.has(key)) return tails.get(key);
    const t = fromRow(await tx.get(TAIL, [key]));
    if (cacheable) remember(key, t); // read under the lock: nothing of this chain is in flight
    return t;
  }

  // Runs fn(tx) in one transaction of the store, again from its start when the engine asks for
  // that; fn must keep its effects inside the transaction until it has returned.
  async function transaction(fn) {
    for (let attempt = 0; ; attempt++) {
      let st = null;
      try {
        const result = await store.transaction(async (tx) => {
          ours.add(tx);
          st = stateOf(tx);
          return fn(tx);
        });
        if (!shared) for (const [key, t] of st.tails) remember(key, t);
        return result;
      } catch (err) {
        const stale = !shared && isStaleTail(err);
        if (stale) tails.clear();
        if (!(stale || isRetryable(err)) || attempt >= RETRIES) throw err;
        await new Promise((resolve) => setTimeout(resolve, Math.random() * Math.min(100, 5 * 2 ** attempt)));
      } finally {
        if (st) {
          for (const key of st.dirtied) {
            const n = dirty.get(key) - 1;
            if (n > 0) dirty.set(key, n);
            else dirty.delete(key);
          }
        }
      }
    }
  }
  const isTx = (q) => q !== store;

  // Appends one entry inside the transaction `q` (its own transaction when none is given). The
  // balance after it may not be negative: the caller checks it under the same lock.
  async function append(entry, q = store) {
    if (!isTx(q)) return transaction((tx) => append(entry, tx));
    const { key, codename, createdAt, reason, deltaCents, meta, reference, roomId, idemKey } = entry;
    const t = await lockedTail(q, key);
    const row = {
      codename_key: key,
      codename,
      seq: t.seq + 1,
      created_at: createdAt,
      reason,
      delta_cents: deltaCents,
      balance_after_cents: t.balance + deltaCents,
      meta: meta == null ? null : JSON.stringify(meta),
      reference: reference ?? null,
      room_id: roomId ?? null,
      idem_key: idemKey ?? null,
      prev_hash: t.hash,
    };
    if (row.balance_after_cents < 0) throw new RangeError('credits: a ledger balance may not go below zero');
    row.hash = entryHash(t.hash, row);
    const mine = stateOf(q);
    if (!shared) {
      if (!ours.has(q)) tails.delete(key); // somebody else's transaction: read the chain again after it
      else if (!mine.dirtied.has(key)) {
        mine.dirtied.add(key);
        dirty.set(key, (dirty.get(key) || 0) + 1);
      }
    }
    const { rows } = await q.run(INSERT, [row.codename_key, row.codename, row.seq, row.created_at, row.reason, row.delta_cents,
      row.balance_after_cents, row.meta, row.reference, row.room_id, row.idem_key, row.prev_hash, row.hash]);
    row.id = rows[0].id;
    mine.tails.set(key, { seq: row.seq, hash: row.hash, balance: row.balance_after_cents });
    return row;
  }

  // The balance in cents. Inside a transaction it is read under the chain's lock (for a check
  // before an append); outside, it is the last committed one.
  async function balanceCents(key, q = store) {
    if (isTx(q)) return (await lockedTail(q, key)).balance;
    if (!shared && !dirty.get(key) && tails.has(key)) return tails.get(key).balance;
    return fromRow(await store.get(TAIL, [key])).balance;
  }

  async function lastRoomCharge(key, roomId, q = store) {
    const row = await q.get(LAST_ROOM_ENTRY, [key, roomId]);
    if (!row) return { at: 0, seconds: 0 };
    const at = Date.parse(row.created_at);
    let seconds = 0;
    try {
      const sec = JSON.parse(row.meta)?.cumulative_room_sec;
      if (Number.isFinite(sec)) seconds = sec;
    } catch {
      seconds = 0;
    }
    return { at: Number.isFinite(at) ? at : 0, seconds };
  }

  return {
    transaction,
    append,
    balanceCents,
    findByIdemKey: async (idemKey, q = store) => (await q.get(BY_IDEM_KEY, [idemKey])) || null,
    recent: (key, limit, q = store) => q.all(RECENT, [key, limit]),
    // When room time of the pair was last charged (ms since the epoch, 0 when never) and the time
    // in the room it then counted.
    lastRoomCharge,
    lastRoomChargeAt: async (key, roomId, q = store) => (await lastRoomCharge(key, roomId, q)).at,
    lastRoomSeconds: async (key, roomId, q = store) => (await lastRoomCharge(key, roomId, q)).seconds,
    // Per codename since an ISO time: what came in, what went out, how many entries, the last one.
    activitySince: (sinceIso, q = store) => q.all(ACTIVITY, [sinceIso]),
    verifyChain: () => verifyLedger(store),
  };
}

module.exports = { createLedger, verifyLedger, entryHash, toEntry, toCents, fromCents, chainLockId, GENESIS };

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

// Walks every chain in the database. Returns { ok, entries, firstBadId } where firstBadId is the
// lowest row id whose hash, link, sequence or balance does not hold (null when all hold).
function verifyLedger(db) {
  const tails = new Map(); // codename_key -> { seq, hash, balance }
  let entries = 0;
  let firstBadId = null;
  const rows = db.prepare('SELECT * FROM credit_ledger ORDER BY id').iterate();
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
  return { ok: firstBadId === null, entries, firstBadId };
}

// `shared`: other nodes append to the same chains, so a chain's last entry is read from the store
// at every use instead of from this node's memory (a stale one would fail the write and show a
// stale balance).
function createLedger(db, { shared = false } = {}) {
  const tailOf = db.prepare(
    'SELECT seq, hash, balance_after_cents FROM credit_ledger WHERE codename_key = ? ORDER BY seq DESC LIMIT 1',
  );
  const insert = db.prepare(
    `INSERT INTO credit_ledger (codename_key, codename, seq, created_at, reason, delta_cents, balance_after_cents,
       meta, reference, room_id, idem_key, prev_hash, hash)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const byIdemKey = db.prepare('SELECT * FROM credit_ledger WHERE idem_key = ?');
  const recent = db.prepare('SELECT * FROM credit_ledger WHERE codename_key = ? ORDER BY seq DESC LIMIT ?');
  const activity = db.prepare(
    `SELECT MIN(codename) AS codename,
            SUM(CASE WHEN delta_cents > 0 THEN delta_cents ELSE 0 END) AS earned_cents,
            SUM(CASE WHEN delta_cents < 0 THEN -delta_cents ELSE 0 END) AS spent_cents,
            COUNT(*) AS tx_count, MAX(created_at) AS last_activity
     FROM credit_ledger WHERE created_at >= ? GROUP BY codename_key`,
  );
  const lastRoomEntry = db.prepare(
    `SELECT meta, created_at FROM credit_ledger WHERE codename_key = ? AND room_id = ? AND reason = 'bubble_time'
     ORDER BY id DESC LIMIT 1`,
  );

  // codename_key -> { seq, hash, balance } of the chain's last entry; every append goes through here.
  const tails = new Map();
  function tail(key) {
    let t = shared ? undefined : tails.get(key);
    if (!t) {
      const row = tailOf.get(key);
      t = row ? { seq: row.seq, hash: row.hash, balance: row.balance_after_cents } : { seq: 0, hash: GENESIS, balance: 0 };
      if (!shared) tails.set(key, t);
    }
    return t;
  }

  return {
    balanceCents: (key) => tail(key).balance,
    findByIdemKey: (idemKey) => byIdemKey.get(idemKey) || null,
    // Appends one entry; the caller holds a transaction when several must go together. Throws
    // (and leaves the cached tail as it was) when the row cannot be written.
    append({ key, codename, createdAt, reason, deltaCents, meta, reference, roomId, idemKey }) {
      const t = tail(key);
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
      row.hash = entryHash(t.hash, row);
      const info = insert.run(row.codename_key, row.codename, row.seq, row.created_at, row.reason, row.delta_cents,
        row.balance_after_cents, row.meta, row.reference, row.room_id, row.idem_key, row.prev_hash, row.hash);
      row.id = Number(info.lastInsertRowid);
      if (!shared) tails.set(key, { seq: row.seq, hash: row.hash, balance: row.balance_after_cents });
      return row;
    },
    // A failed transaction rolled rows back: forget cached tails so they are read again.
    forget(keys) {
      for (const k of keys) tails.delete(k);
    },
    recent: (key, limit) => recent.all(key, limit),
    // When room time of the pair was last charged (ms since the epoch), 0 when never.
    lastRoomChargeAt(key, roomId) {
      const row = lastRoomEntry.get(key, roomId);
      const at = row ? Date.parse(row.created_at) : 0;
      return Number.isFinite(at) ? at : 0;
    },
    // Per codename since an ISO time: what came in, what went out, how many entries, the last one.
    activitySince: (sinceIso) => activity.all(sinceIso),
    lastRoomSeconds(key, roomId) {
      const row = lastRoomEntry.get(key, roomId);
      if (!row) return 0;
      try {
        const sec = JSON.parse(row.meta)?.cumulative_room_sec;
        return Number.isFinite(sec) ? sec : 0;
      } catch {
        return 0;
      }
    },
  };
}

module.exports = { createLedger, verifyLedger, entryHash, toEntry, toCents, fromCents, GENESIS };

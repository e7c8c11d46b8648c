'use strict';
// Stored messages: sealed texts relayed under a room id. The service never holds a key.

function toRecord(row) {
  const record = { id: row.id, sender: row.sender, text: row.text, timestamp: new Date(row.created_at).toISOString() };
  if (row.kind) record.kind = row.kind;
  if (row.meta !== null && row.meta !== undefined) record.meta = row.meta;
  return record;
}

// What one join sends as history, unless the settings say otherwise.
const DEFAULT_HISTORY_LIMITS = { maxMessages: 200, maxBytes: 1024 * 1024 };

// Store first, then relay. Every message of one turn of the event loop goes into one transaction
// (much cheaper than a commit each), and while one is being written the turns that come meanwhile
// wait and are written together in the next (if that fails, each turn again on its own); only once it is committed does each message's `done` run, in
// send order, with the stored record, so nothing is relayed that is not stored, and the ids are the
// database's own (never handed out twice, also across a crash). Batches are written one after
// another, so a later one never overtakes an earlier one. A batch that cannot be written calls every
// `done` with the error and nothing of it is relayed. Reads, pops and purges write the pending
// batch first.
// One statement per batch (up to this many rows: SQLite allows 32,766 parameters, 8 a row).
const INSERT_ROWS = 500;
// PostgreSQL takes up to 65,535 parameters in one statement.
const PG_STATEMENT_ROWS = 4000;
const insertSql = (n) => `INSERT INTO messages (room_id, sender_account_id, sender, text, kind, meta, bytes, created_at)
  VALUES ${Array.from({ length: n }, () => '(?, ?, ?, ?, ?, ?, ?, ?)').join(', ')} RETURNING id`;
// Newest first, only messages still inside their room's purge time.
const RECENT = `SELECT m.* FROM messages m JOIN rooms r ON r.id = m.room_id
  WHERE m.room_id = ? AND m.created_at > ? - r.purge_minutes * 60000
  ORDER BY m.id DESC LIMIT ?`;
const PURGE_EXPIRED = `DELETE FROM messages WHERE id IN (
    SELECT m.id FROM messages m JOIN rooms r ON r.id = m.room_id WHERE m.created_at <= ? - r.purge_minutes * 60000
  ) RETURNING id, room_id, bytes`;
const PURGE_ORPHANS = `DELETE FROM messages WHERE room_id NOT IN (SELECT id FROM rooms)
  RETURNING id, room_id, bytes`;

const { addManySql } = require('./counters');

function createMessages(store, counters, clock, log, { historyLimits = DEFAULT_HISTORY_LIMITS } = {}) {
  let open = []; // this turn's messages
  let waiting = []; // earlier turns' messages, one array a turn, not yet being written
  let scheduled = null;
  const storedListeners = [];
  // Batches and the steps queued with `settled`, one after another.
  let chain = Promise.resolve();
  const enqueue = (step) => {
    const run = chain.then(step);
    chain = run.catch(() => {});
    return run;
  };

  function countsOf(batch) {
    const counts = { messages_relayed: batch.length, bytes_relayed: 0 };
    for (const row of batch) {
      counts.bytes_relayed += row.bytes;
      for (const [name, amount] of Object.entries(row.counts || {})) counts[name] = (counts[name] || 0) + amount;
    }
    return counts;
  }
  const paramsOf = (rows) => rows.flatMap((row) => [row.roomId, row.accountId, row.sender, row.text, row.kind, row.meta, row.bytes, row.createdAt]);
  // One statement numbers its rows in the order they are listed; RETURNING may list them in any
  // order, so the ids are sorted back onto the rows.
  const recordsOf = (rows, returned) => {
    const ids = returned.map((r) => r.id).sort((a, b) => a - b);
    return rows.map((row, i) => toRecord({
      id: ids[i], sender: row.sender, text: row.text, kind: row.kind, meta: row.meta, created_at: row.createdAt,
    }));
  };

  async function writeBatch(tx, batch) {
    const records = [];
    for (let from = 0; from < batch.length; from += INSERT_ROWS) {
      const rows = batch.slice(from, from + INSERT_ROWS);
      records.push(...recordsOf(rows, (await tx.run(insertSql(rows.length), paramsOf(rows))).rows));
    }
    // Last, so that the counters' rows, which every node's batches update, stay locked only briefly.
    await counters.addMany(countsOf(batch), tx);
    return records;
  }

  // PostgreSQL: the rows and their counts in one statement, which is atomic on its own — one round
  // trip instead of four on the path every message takes.
  async function writeBatchAtOnce(batch) {
    const update = addManySql(countsOf(batch));
    const sql = `WITH counted AS (${update.sql} RETURNING 1), inserted AS (${insertSql(batch.length)})
      SELECT id FROM inserted`;
    const { rows } = await store.run(sql, [...update.params, ...paramsOf(batch)]);
    return recordsOf(batch, rows);
  }

  // Returns whether the batch was stored. `trial`: a failure is not the batch's last word (its
  // turns are written again one by one), so nobody is told yet.
  async function storeAndRelay(batch, { trial = false } = {}) {
    let records;
    try {
      records = store.engine === 'postgres' && batch.length <= PG_STATEMENT_ROWS
        ? await writeBatchAtOnce(batch)
        : await store.transaction((tx) => writeBatch(tx, batch));
    } catch (err) {
      if (trial) return false;
      log.error(`messages: could not store ${batch.length} message(s): ${err.message}`);
      for (const row of batch) settle(row, err, null);
      return false;
    }
    for (const listener of storedListeners) {
      try {
        listener(records);
      } catch (err) {
        log.error(`messages: a stored-listener failed: ${err.stack || err}`);
      }
    }
    batch.forEach((row, i) => settle(row, null, records[i]));
    return true;
  }

  async function writeTurns(turns) {
    if (turns.length > 1 && (await storeAndRelay(turns.flat(), { trial: true }))) return;
    for (const turn of turns) await storeAndRelay(turn);
  }

  function closeTurn() {
    if (open.length) {
      waiting.push(open);
      open = [];
    }
  }

  // Writes the pending batch; resolves once everything queued so far is stored and relayed (never
  // rejects: a failed batch has told its senders).
  let batchQueued = false;
  function flush() {
    if (scheduled) {
      clearImmediate(scheduled);
      scheduled = null;
    }
    closeTurn();
    if (waiting.length && !batchQueued) {
      batchQueued = true;
      enqueue(() => {
        batchQueued = false;
        closeTurn();
        const turns = waiting;
        waiting = [];
        return turns.length ? writeTurns(turns) : undefined;
      });
    }
    return chain;
  }

  function settle(row, err, record) {
    try {
      row.done(err, record);
    } catch (cbErr) {
      log.error(`messages: relay after store failed: ${cbErr.stack || cbErr}`);
    }
  }

  // Queues one message; `done(err, record)` runs once the batch is committed (or has failed).
  // `counts` ({ name: amount }): counters that count it, committed with it.
  function queue(roomId, sender, text, { kind = null, meta = null, counts = null } = {}, done) {
    const bytes = Buffer.byteLength(text) + (meta ? Buffer.byteLength(meta) : 0);
    open.push({ roomId, accountId: sender.accountId, sender: sender.codename, text, kind, meta, counts, bytes, createdAt: clock(), done });
    scheduled ||= setImmediate(flush);
  }

  // The room's history as it is stored now, without writing the pending batch first.
  async function readHistory(roomId) {
    const out = [];
    let bytes = 0;
    for (const row of await store.all(RECENT, [roomId, clock(), historyLimits.maxMessages])) {
      const record = toRecord(row);
      // counted as it goes on the wire, escapes included
      const size = Buffer.byteLength(JSON.stringify(record));
      if (out.length > 0 && bytes + size > historyLimits.maxBytes) break;
      bytes += size;
      out.push(record);
    }
    return out.reverse();
  }

  // Deletes the message if it belongs to the room and the account sent it.
  const popNow = (roomId, messageId, accountId) => store.transaction(async (tx) => {
    const row = await tx.get('SELECT id, sender_account_id FROM messages WHERE id = ? AND room_id = ?', [messageId, roomId]);
    if (!row) return 'not_found';
    if (row.sender_account_id !== accountId) return 'not_sender';
    // another node may have deleted it meanwhile (a purge)
    if (!(await tx.run('DELETE FROM messages WHERE id = ?', [messageId])).changes) return 'not_found';
    await counters.add('bubbles_popped', 1, tx);
    return 'popped';
  });

  // Deletes every message past its room's purge time; returns their ids grouped by room.
  const purgeNow = () => store.transaction(async (tx) => {
    const rows = [...(await tx.run(PURGE_EXPIRED, [clock()])).rows, ...(await tx.run(PURGE_ORPHANS)).rows];
    rows.sort((a, b) => a.id - b.id);
    const byRoom = new Map();
    let bytes = 0;
    for (const row of rows) {
      bytes += row.bytes;
      if (!byRoom.has(row.room_id)) byRoom.set(row.room_id, []);
      byRoom.get(row.room_id).push(row.id);
    }
    await counters.add('messages_purged', rows.length, tx);
    await counters.add('bytes_purged', bytes, tx);
    return byRoom;
  });

  return {
    store: queue,
    // The promise form of `store`, for callers that relay on their own.
    stored: (roomId, sender, text, options = {}) => new Promise((resolve, reject) => {
      queue(roomId, sender, text, options, (err, record) => (err ? reject(err) : resolve(record)));
    }),
    flush,
    // Runs `step` once everything queued so far is stored and relayed; batches queued meanwhile
    // wait for it. Inside it, use readHistory (history and the others would wait for the step).
    settled(step) {
      flush();
      return enqueue(step);
    },
    // What a join gets: the newest messages inside the purge time, up to the count and byte budget
    // of the records as sent (the newest one always, whatever its size), oldest first.
    async history(roomId) {
      await flush();
      return readHistory(roomId);
    },
    readHistory,
    // The id of the newest message stored at or before the time, of any room and node (0: none).
    async newestIdBefore(time) {
      await flush();
      return (await store.get('SELECT MAX(id) AS id FROM messages WHERE created_at <= ?', [time])).id || 0;
    },
    // The room's stored messages after the id, oldest first, up to `limit`.
    async since(roomId, afterId, limit = historyLimits.maxMessages) {
      await flush();
      return (await store.all('SELECT * FROM messages WHERE room_id = ? AND id > ? ORDER BY id LIMIT ?', [roomId, afterId, limit])).map(toRecord);
    },
    // Called with the records of each batch this node has stored, before they are relayed.
    onStored(listener) {
      storedListeners.push(listener);
    },
    async pop(roomId, messageId, accountId) {
      await flush();
      return popNow(roomId, messageId, accountId);
    },
    async purgeExpired() {
      await flush();
      return purgeNow();
    },
  };
}

module.exports = { createMessages, DEFAULT_HISTORY_LIMITS };

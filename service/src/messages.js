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
// (much cheaper than a commit each); only once it is committed does each message's `done` run, in
// send order, with the stored record, so nothing is relayed that is not on disk, and the ids are
// SQLite's own (AUTOINCREMENT never hands one out twice, also across a crash). A batch that cannot
// be written calls every `done` with the error and nothing of it is relayed. Reads, pops and
// purges write the pending batch first.
function createMessages(db, counters, clock, log, { historyLimits = DEFAULT_HISTORY_LIMITS } = {}) {
  const insert = db.prepare(
    `INSERT INTO messages (room_id, sender_account_id, sender, text, kind, meta, bytes, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  // Newest first, only messages still inside their room's purge time.
  const recent = db.prepare(
    `SELECT m.* FROM messages m JOIN rooms r ON r.id = m.room_id
     WHERE m.room_id = ? AND m.created_at > ? - r.purge_minutes * 60000
     ORDER BY m.id DESC`,
  );
  const findInRoom = db.prepare('SELECT id, sender_account_id FROM messages WHERE id = ? AND room_id = ?');
  const remove = db.prepare('DELETE FROM messages WHERE id = ?');
  const expired = db.prepare(
    `SELECT m.id, m.room_id, m.bytes FROM messages m JOIN rooms r ON r.id = m.room_id
     WHERE m.created_at <= ? - r.purge_minutes * 60000 ORDER BY m.id`,
  );
  const orphans = db.prepare(
    'SELECT m.id, m.room_id, m.bytes FROM messages m LEFT JOIN rooms r ON r.id = m.room_id WHERE r.id IS NULL',
  );
  const newestBefore = db.prepare('SELECT MAX(id) AS id FROM messages WHERE created_at <= ?');
  const after = db.prepare('SELECT * FROM messages WHERE room_id = ? AND id > ? ORDER BY id LIMIT ?');
  let pending = [];
  let scheduled = null;
  const storedListeners = [];

  const writeBatch = db.transaction((batch) => {
    let bytes = 0;
    const records = [];
    for (const row of batch) {
      const info = insert.run(row.roomId, row.accountId, row.sender, row.text, row.kind, row.meta, row.bytes, row.createdAt);
      records.push(toRecord({
        id: Number(info.lastInsertRowid), sender: row.sender, text: row.text, kind: row.kind, meta: row.meta, created_at: row.createdAt,
      }));
      bytes += row.bytes;
    }
    counters.add('messages_relayed', batch.length);
    counters.add('bytes_relayed', bytes);
    return records;
  });

  function flush() {
    if (scheduled) {
      clearImmediate(scheduled);
      scheduled = null;
    }
    if (pending.length === 0) return;
    const batch = pending;
    pending = [];
    let records;
    try {
      records = writeBatch(batch);
    } catch (err) {
      log.error(`messages: could not store ${batch.length} message(s): ${err.message}`);
      for (const row of batch) settle(row, err, null);
      return;
    }
    for (const listener of storedListeners) listener(records);
    batch.forEach((row, i) => settle(row, null, records[i]));
  }

  function settle(row, err, record) {
    try {
      row.done(err, record);
    } catch (cbErr) {
      log.error(`messages: relay after store failed: ${cbErr.stack || cbErr}`);
    }
  }

  // Queues one message; `done(err, record)` runs once the batch is committed (or has failed).
  function store(roomId, sender, text, { kind = null, meta = null } = {}, done) {
    const bytes = Buffer.byteLength(text) + (meta ? Buffer.byteLength(meta) : 0);
    pending.push({ roomId, accountId: sender.accountId, sender: sender.codename, text, kind, meta, bytes, createdAt: clock(), done });
    scheduled ||= setImmediate(flush);
  }

  // Deletes the message if it belongs to the room and the account sent it.
  const popNow = db.transaction((roomId, messageId, accountId) => {
    const row = findInRoom.get(messageId, roomId);
    if (!row) return 'not_found';
    if (row.sender_account_id !== accountId) return 'not_sender';
    remove.run(messageId);
    counters.add('bubbles_popped');
    return 'popped';
  });

  // Deletes every message past its room's purge time; returns their ids grouped by room.
  const purgeNow = db.transaction(() => {
    const rows = [...expired.all(clock()), ...orphans.all()];
    const byRoom = new Map();
    let bytes = 0;
    for (const row of rows) {
      remove.run(row.id);
      bytes += row.bytes;
      if (!byRoom.has(row.room_id)) byRoom.set(row.room_id, []);
      byRoom.get(row.room_id).push(row.id);
    }
    counters.add('messages_purged', rows.length);
    counters.add('bytes_purged', bytes);
    return byRoom;
  });

  return {
    store,
    // The promise form of `store`, for callers that relay on their own.
    stored: (roomId, sender, text, options = {}) => new Promise((resolve, reject) => {
      store(roomId, sender, text, options, (err, record) => (err ? reject(err) : resolve(record)));
    }),
    flush,
    // What a join gets: the newest messages inside the purge time, up to the count and byte budget
    // of the records as sent (the newest one always, whatever its size), oldest first.
    history(roomId) {
      flush();
      const out = [];
      let bytes = 0;
      for (const row of recent.iterate(roomId, clock())) {
        if (out.length >= historyLimits.maxMessages) break;
        const record = toRecord(row);
        // counted as it goes on the wire, escapes included
        const size = Buffer.byteLength(JSON.stringify(record));
        if (out.length > 0 && bytes + size > historyLimits.maxBytes) break;
        bytes += size;
        out.push(record);
      }
      return out.reverse();
    },
    // The id of the newest message stored at or before the time, of any room and node (0: none).
    newestIdBefore(time) {
      flush();
      return newestBefore.get(time).id || 0;
    },
    // The room's stored messages after the id, oldest first, up to `limit`.
    since(roomId, afterId, limit = historyLimits.maxMessages) {
      flush();
      return after.all(roomId, afterId, limit).map(toRecord);
    },
    // Called with the records of each batch this node has stored, before they are relayed.
    onStored(listener) {
      storedListeners.push(listener);
    },
    pop(roomId, messageId, accountId) {
      flush();
      return popNow(roomId, messageId, accountId);
    },
    purgeExpired() {
      flush();
      return purgeNow();
    },
  };
}

module.exports = { createMessages, DEFAULT_HISTORY_LIMITS };

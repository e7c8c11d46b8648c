'use strict';
// Stored messages: sealed texts relayed under a room id. The service never holds a key.

function toRecord(row) {
  const record = { id: row.id, sender: row.sender, text: row.text, timestamp: new Date(row.created_at).toISOString() };
  if (row.kind) record.kind = row.kind;
  if (row.meta !== null && row.meta !== undefined) record.meta = row.meta;
  return record;
}

// Relayed messages are written in batches: every message of one turn of the event loop goes into one
// transaction, which is much cheaper than a commit each. Ids are handed out here so the relay need
// not wait; every read and every delete writes the pending batch first, and so does close().
function createMessages(db, counters, clock, log) {
  const insert = db.prepare(
    `INSERT INTO messages (id, room_id, sender_account_id, sender, text, kind, meta, bytes, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const history = db.prepare('SELECT * FROM messages WHERE room_id = ? ORDER BY id');
  const findInRoom = db.prepare('SELECT id, sender_account_id FROM messages WHERE id = ? AND room_id = ?');
  const remove = db.prepare('DELETE FROM messages WHERE id = ?');
  const expired = db.prepare(
    `SELECT m.id, m.room_id, m.bytes FROM messages m JOIN rooms r ON r.id = m.room_id
     WHERE m.created_at <= ? - r.purge_minutes * 60000 ORDER BY m.id`,
  );
  const orphans = db.prepare(
    'SELECT m.id, m.room_id, m.bytes FROM messages m LEFT JOIN rooms r ON r.id = m.room_id WHERE r.id IS NULL',
  );
  // AUTOINCREMENT's sequence survives deletions, so an id is never handed out twice.
  let lastId = Math.max(
    db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'messages'").pluck().get() ?? 0,
    db.prepare('SELECT MAX(id) FROM messages').pluck().get() ?? 0,
  );
  let pending = [];
  let scheduled = null;

  const writeBatch = db.transaction((batch) => {
    let bytes = 0;
    for (const row of batch) {
      insert.run(row.id, row.roomId, row.accountId, row.sender, row.text, row.kind, row.meta, row.bytes, row.createdAt);
      bytes += row.bytes;
    }
    counters.add('messages_relayed', batch.length);
    counters.add('bytes_relayed', bytes);
  });

  function flush() {
    if (scheduled) {
      clearImmediate(scheduled);
      scheduled = null;
    }
    if (pending.length === 0) return;
    const batch = pending;
    pending = [];
    try {
      writeBatch(batch);
    } catch (err) {
      log.error(`messages: could not store ${batch.length} relayed message(s): ${err.stack || err}`);
    }
  }

  function add(roomId, sender, text, kind, meta) {
    const createdAt = clock();
    const bytes = Buffer.byteLength(text) + (meta ? Buffer.byteLength(meta) : 0);
    lastId += 1;
    pending.push({ id: lastId, roomId, accountId: sender.accountId, sender: sender.codename, text, kind, meta, bytes, createdAt });
    scheduled ||= setImmediate(flush);
    return toRecord({ id: lastId, sender: sender.codename, text, kind, meta, created_at: createdAt });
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
    add: (roomId, sender, text, { kind = null, meta = null } = {}) => add(roomId, sender, text, kind, meta),
    flush,
    history(roomId) {
      flush();
      return history.all(roomId).map(toRecord);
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

module.exports = { createMessages };

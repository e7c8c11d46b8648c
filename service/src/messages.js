'use strict';
// Stored messages: sealed texts relayed under a room id. The service never holds a key.

function toRecord(row) {
  const record = { id: row.id, sender: row.sender, text: row.text, timestamp: new Date(row.created_at).toISOString() };
  if (row.kind) record.kind = row.kind;
  if (row.meta !== null && row.meta !== undefined) record.meta = row.meta;
  return record;
}

function createMessages(db, counters, clock) {
  const insert = db.prepare(
    `INSERT INTO messages (room_id, sender_account_id, sender, text, kind, meta, bytes, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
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

  const add = db.transaction((roomId, sender, text, kind, meta) => {
    const now = clock();
    const bytes = Buffer.byteLength(text) + (meta ? Buffer.byteLength(meta) : 0);
    const info = insert.run(roomId, sender.accountId, sender.codename, text, kind, meta, bytes, now);
    counters.add('messages_relayed');
    counters.add('bytes_relayed', bytes);
    return toRecord({ id: Number(info.lastInsertRowid), sender: sender.codename, text, kind, meta, created_at: now });
  });

  // Deletes the message if it belongs to the room and the account sent it.
  const pop = db.transaction((roomId, messageId, accountId) => {
    const row = findInRoom.get(messageId, roomId);
    if (!row) return 'not_found';
    if (row.sender_account_id !== accountId) return 'not_sender';
    remove.run(messageId);
    counters.add('bubbles_popped');
    return 'popped';
  });

  // Deletes every message past its room's purge time; returns their ids grouped by room.
  const purgeExpired = db.transaction(() => {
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
    history: (roomId) => history.all(roomId).map(toRecord),
    pop,
    purgeExpired,
  };
}

module.exports = { createMessages };

'use strict';
// Room lifetime. A room's timer starts at its creation and restarts at every join and purge change;
// when a whole purge period passes without either, the room expires: its messages are deleted and
// its id is remembered for a while so that a returning page learns the room is gone.

const PURGE_CHOICES = [5, 15, 30, 60, 360, 1440, 10080];
const DEFAULT_PURGE_MINUTES = 1440;
const TOMBSTONE_MS = 10080 * 60000;

function createRooms(db, counters, clock) {
  const get = db.prepare('SELECT * FROM rooms WHERE id = ?');
  const insert = db.prepare(
    'INSERT INTO rooms (id, purge_minutes, created_at, timer_start, expires_at) VALUES (?, ?, ?, ?, ?)',
  );
  const restart = db.prepare('UPDATE rooms SET timer_start = ?, expires_at = ? + purge_minutes * 60000 WHERE id = ?');
  const setPurge = db.prepare('UPDATE rooms SET purge_minutes = ?, timer_start = ?, expires_at = ? WHERE id = ?');
  const due = db.prepare('SELECT id FROM rooms WHERE expires_at <= ? ORDER BY expires_at');
  const removeRoom = db.prepare('DELETE FROM rooms WHERE id = ?');
  const roomMessages = db.prepare('SELECT id, bytes FROM messages WHERE room_id = ? ORDER BY id');
  const removeRoomMessages = db.prepare('DELETE FROM messages WHERE room_id = ?');
  const tombstone = db.prepare('INSERT OR REPLACE INTO expired_rooms (id, expired_at) VALUES (?, ?)');
  const isTombstoned = db.prepare('SELECT 1 FROM expired_rooms WHERE id = ?');
  const clearTombstone = db.prepare('DELETE FROM expired_rooms WHERE id = ?');
  const dropOldTombstones = db.prepare('DELETE FROM expired_rooms WHERE expired_at <= ?');

  // Returns the ids of the deleted messages.
  const expire = db.transaction((roomId) => {
    const rows = roomMessages.all(roomId);
    removeRoomMessages.run(roomId);
    removeRoom.run(roomId);
    tombstone.run(roomId, clock());
    counters.add('rooms_expired');
    counters.add('messages_purged', rows.length);
    counters.add('bytes_purged', rows.reduce((sum, r) => sum + r.bytes, 0));
    return rows.map((r) => r.id);
  });

  // A join. Returns { room } or { expiredBeforeJoin: true } when a page resuming its session comes
  // back to a room that has been purged. A fresh login to a purged room id starts a new room.
  const enter = db.transaction((roomId, purgeMinutes, resuming) => {
    const now = clock();
    const room = get.get(roomId);
    if (room) {
      restart.run(now, now, roomId);
      return { room: get.get(roomId) };
    }
    if (isTombstoned.get(roomId)) {
      if (resuming) return { expiredBeforeJoin: true };
      clearTombstone.run(roomId);
    }
    insert.run(roomId, purgeMinutes, now, now, now + purgeMinutes * 60000);
    return { room: get.get(roomId) };
  });

  return {
    get: (roomId) => get.get(roomId) || null,
    enter,
    setPurge(roomId, minutes) {
      const now = clock();
      setPurge.run(minutes, now, now + minutes * 60000, roomId);
      return get.get(roomId) || null;
    },
    isDue(room) {
      return room.expires_at <= clock();
    },
    dueRoomIds: () => due.all(clock()).map((r) => r.id),
    expire,
    dropOldTombstones: () => dropOldTombstones.run(clock() - TOMBSTONE_MS),
  };
}

module.exports = { createRooms, PURGE_CHOICES, DEFAULT_PURGE_MINUTES };

'use strict';
// Room lifetime. A room's timer starts at its creation and restarts at every join and purge change;
// when a whole purge period passes without either, the room expires: its messages are deleted and
// its id is remembered for a while so that a returning page learns the room is gone.

const PURGE_CHOICES = [5, 15, 30, 60, 360, 1440, 10080];
const DEFAULT_PURGE_MINUTES = 1440;
const TOMBSTONE_MS = 10080 * 60000;

const GET = 'SELECT * FROM rooms WHERE id = ?';
const RESTART = 'UPDATE rooms SET timer_start = ?, expires_at = ? + purge_minutes * 60000 WHERE id = ?';

function createRooms(store, counters, clock) {
  // Deletes the room, if it is still due, with its messages; returns the ids of the deleted messages,
  // or null when the room is no longer there to expire (a join restarted its timer meanwhile, or
  // another node expired it first).
  function expire(roomId) {
    return store.transaction(async (tx) => {
      const now = clock();
      const removed = await tx.run('DELETE FROM rooms WHERE id = ? AND expires_at <= ?', [roomId, now]);
      if (!removed.changes) return null;
      const rows = await tx.all('SELECT id, bytes FROM messages WHERE room_id = ? ORDER BY id', [roomId]);
      await tx.run('DELETE FROM messages WHERE room_id = ?', [roomId]);
      await tx.run(
        'INSERT INTO expired_rooms (id, expired_at) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET expired_at = excluded.expired_at',
        [roomId, now],
      );
      await counters.add('rooms_expired', 1, tx);
      await counters.add('messages_purged', rows.length, tx);
      await counters.add('bytes_purged', rows.reduce((sum, r) => sum + r.bytes, 0), tx);
      return rows.map((r) => r.id);
    });
  }

  // A join, counted. Returns { room } or { expiredBeforeJoin: true } when a page resuming its session comes
  // back to a room that has been purged. A fresh login to a purged room id starts a new room.
  function enter(roomId, purgeMinutes, resuming) {
    return store.transaction(async (tx) => {
      const now = clock();
      if (await tx.get(GET, [roomId])) {
        await tx.run(RESTART, [now, now, roomId]);
        await counters.add('rooms_joined', 1, tx);
        return { room: await tx.get(GET, [roomId]) };
      }
      if (await tx.get('SELECT 1 AS one FROM expired_rooms WHERE id = ?', [roomId])) {
        if (resuming) return { expiredBeforeJoin: true };
        await tx.run('DELETE FROM expired_rooms WHERE id = ?', [roomId]);
      }
      const created = await tx.run(
        `INSERT INTO rooms (id, purge_minutes, created_at, timer_start, expires_at) VALUES (?, ?, ?, ?, ?)
         ON CONFLICT (id) DO NOTHING`,
        [roomId, purgeMinutes, now, now, now + purgeMinutes * 60000],
      );
      // another node created it first: this is a join like any other
      if (!created.changes) await tx.run(RESTART, [now, now, roomId]);
      await counters.add('rooms_joined', 1, tx);
      return { room: await tx.get(GET, [roomId]) };
    });
  }

  return {
    get: async (roomId) => (await store.get(GET, [roomId])) || null,
    enter,
    async setPurge(roomId, minutes) {
      const now = clock();
      const { rows } = await store.run(
        'UPDATE rooms SET purge_minutes = ?, timer_start = ?, expires_at = ? WHERE id = ? RETURNING *',
        [minutes, now, now + minutes * 60000, roomId],
      );
      return rows[0] || null;
    },
    isDue(room) {
      return room.expires_at <= clock();
    },
    dueRoomIds: async () => (await store.all('SELECT id FROM rooms WHERE expires_at <= ? ORDER BY expires_at', [clock()])).map((r) => r.id),
    expire,
    dropOldTombstones: () => store.run('DELETE FROM expired_rooms WHERE expired_at <= ?', [clock() - TOMBSTONE_MS]),
  };
}

module.exports = { createRooms, PURGE_CHOICES, DEFAULT_PURGE_MINUTES };

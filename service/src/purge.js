'use strict';
// The purge sweep: rooms whose timer ran out expire, and messages older than their room's purge
// time are deleted and announced with `auto_purge`.

function createPurger({ rooms, messages, sessions, realtime, throttles, log }) {
  return function sweep() {
    try {
      for (const roomId of rooms.dueRoomIds()) realtime.expireRoom(roomId);
      for (const [roomId, ids] of messages.purgeExpired()) realtime.announcePurged(roomId, ids);
      rooms.dropOldTombstones();
      sessions.sweep();
      for (const t of throttles) t.sweep();
    } catch (err) {
      log.error(`purge: sweep failed: ${err.stack || err}`);
    }
  };
}

module.exports = { createPurger };

'use strict';
// The purge sweep: rooms whose timer ran out expire, and messages older than their room's purge
// time are deleted and announced with `auto_purge`. Also the housekeeping of sessions and limits.

function createPurger({ rooms, messages, sessions, realtime, housekeeping = [], log }) {
  return function sweep() {
    try {
      for (const roomId of rooms.dueRoomIds()) realtime.expireRoom(roomId);
      for (const [roomId, ids] of messages.purgeExpired()) realtime.announcePurged(roomId, ids);
      rooms.dropOldTombstones();
      sessions.sweep();
      for (const task of housekeeping) task();
    } catch (err) {
      log.error(`purge: sweep failed: ${err.stack || err}`);
    }
  };
}

module.exports = { createPurger };

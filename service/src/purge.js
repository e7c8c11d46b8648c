'use strict';
// The purge sweep: rooms whose timer ran out expire, and messages older than their room's purge
// time are deleted and announced with `auto_purge`. That part is shared work: with several nodes on
// one store, one node does it per period (see leases.js). The housekeeping of sessions and limits
// is each node's own (its limits live in its memory) and runs on every node.

function createPurger({ rooms, messages, sessions, realtime, housekeeping = [], log }) {
  async function shared() {
    try {
      for (const roomId of await rooms.dueRoomIds()) await realtime.expireRoom(roomId);
      for (const [roomId, ids] of await messages.purgeExpired()) realtime.announcePurged(roomId, ids);
      await rooms.dropOldTombstones();
      await sessions.sweep();
    } catch (err) {
      log.error(`purge: sweep failed: ${err.stack || err}`);
    }
  }
  async function local() {
    for (const task of housekeeping) {
      try {
        await task();
      } catch (err) {
        log.error(`purge: housekeeping failed: ${err.stack || err}`);
      }
    }
  }
  // Both at once, on this node (the first sweep of a lone node, and the tests).
  const sweep = () => Promise.all([shared(), local()]).then(() => {});
  sweep.shared = shared;
  sweep.local = local;
  return sweep;
}

module.exports = { createPurger };

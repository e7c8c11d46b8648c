'use strict';
// Timestamped events per key in the store (failed sign-ins, sign-ups), so that counts survive a
// restart and every node of the service that shares the store counts the same attempts.

function createThrottleStore(store, clock) {
  return {
    // Records an event now; resolves with a handle that `remove` takes back.
    async add(key) {
      const row = await store.get('INSERT INTO throttle_events (key, at) VALUES (?, ?) RETURNING id', [key, clock()]);
      return row.id;
    },
    async remove(handle) {
      await store.run('DELETE FROM throttle_events WHERE id = ?', [handle]);
    },
    // { n, oldest }: the events of the key inside the window ending now.
    async recent(key, windowMs) {
      const row = await store.get('SELECT COUNT(*) AS n, MIN(at) AS oldest FROM throttle_events WHERE key = ? AND at > ?', [key, clock() - windowMs]);
      return { n: row.n, oldest: row.oldest };
    },
    async clear(key) {
      await store.run('DELETE FROM throttle_events WHERE key = ?', [key]);
    },
    // Forgets events older than the longest window anyone asks about.
    async sweep(maxWindowMs) {
      await store.run('DELETE FROM throttle_events WHERE at <= ?', [clock() - maxWindowMs]);
    },
  };
}

module.exports = { createThrottleStore };

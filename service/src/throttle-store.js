'use strict';
// Timestamped events per key in the store (failed sign-ins, sign-ups), so that counts survive a
// restart and every node of the service that shares the store counts the same attempts.

function createThrottleStore(store, clock) {
  let longestWindowMs = 0; // a sweep never drops what any caller still counts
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
      longestWindowMs = Math.max(longestWindowMs, windowMs);
      const row = await store.get('SELECT COUNT(*) AS n, MIN(at) AS oldest FROM throttle_events WHERE key = ? AND at > ?', [key, clock() - windowMs]);
      return { n: row.n, oldest: row.oldest };
    },
    async clear(key) {
      await store.run('DELETE FROM throttle_events WHERE key = ?', [key]);
    },
    // Forgets events older than the longest window anyone asks about.
    async sweep(maxWindowMs) {
      await store.run('DELETE FROM throttle_events WHERE at <= ?', [clock() - Math.max(maxWindowMs, longestWindowMs)]);
    },
  };
}

// Failures in a sliding window per key, kept in the store: the same interface as the in-memory
// createFailureThrottle, for sign-ins whose counts must survive a restart and hold on every node.
function createStoredFailureThrottle(store, { limit, windowMs }, clock, prefix) {
  const keyOf = (key) => JSON.stringify([prefix, key]);
  return {
    // milliseconds until the key may try again, 0 when it may now
    async retryAfter(key) {
      const { n, oldest } = await store.recent(keyOf(key), windowMs);
      return n >= limit ? Math.max(1, windowMs - (clock() - oldest)) : 0;
    },
    async fail(key) {
      await store.add(keyOf(key));
    },
    async clear(key) {
      await store.clear(keyOf(key));
    },
    sweep() {
      return store.sweep(windowMs);
    },
  };
}

module.exports = { createThrottleStore, createStoredFailureThrottle };

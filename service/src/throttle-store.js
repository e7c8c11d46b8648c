'use strict';
// Timestamped events per key in the database (failed sign-ins, sign-ups), so that counts survive a
// restart and every node of the service that shares the database counts the same attempts.

function createThrottleStore(db, clock) {
  const insert = db.prepare('INSERT INTO throttle_events (key, at) VALUES (?, ?)');
  const count = db.prepare('SELECT COUNT(*) AS n, MIN(at) AS oldest FROM throttle_events WHERE key = ? AND at > ?');
  const removeRow = db.prepare('DELETE FROM throttle_events WHERE rowid = ?');
  const clear = db.prepare('DELETE FROM throttle_events WHERE key = ?');
  const dropBefore = db.prepare('DELETE FROM throttle_events WHERE at <= ?');
  let longestWindowMs = 0; // a sweep never drops what any caller still counts

  return {
    // Records an event now; returns a handle that `remove` takes back.
    add(key) {
      return insert.run(key, clock()).lastInsertRowid;
    },
    remove(handle) {
      removeRow.run(handle);
    },
    // { n, oldest }: the events of the key inside the window ending now.
    recent(key, windowMs) {
      longestWindowMs = Math.max(longestWindowMs, windowMs);
      const row = count.get(key, clock() - windowMs);
      return { n: row.n, oldest: row.oldest };
    },
    clear(key) {
      clear.run(key);
    },
    // Forgets events older than the longest window anyone asks about.
    sweep(maxWindowMs) {
      dropBefore.run(clock() - Math.max(maxWindowMs, longestWindowMs));
    },
  };
}

// Failures in a sliding window per key, kept in the store: the same interface as the in-memory
// createFailureThrottle, for sign-ins whose counts must survive a restart and hold on every node.
function createStoredFailureThrottle(store, { limit, windowMs }, clock, prefix) {
  const keyOf = (key) => JSON.stringify([prefix, key]);
  return {
    // milliseconds until the key may try again, 0 when it may now
    retryAfter(key) {
      const { n, oldest } = store.recent(keyOf(key), windowMs);
      return n >= limit ? Math.max(1, windowMs - (clock() - oldest)) : 0;
    },
    fail(key) {
      store.add(keyOf(key));
    },
    clear(key) {
      store.clear(keyOf(key));
    },
    sweep() {
      store.sweep(windowMs);
    },
  };
}

module.exports = { createThrottleStore, createStoredFailureThrottle };

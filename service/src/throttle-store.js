'use strict';
// Timestamped events per key in the database (failed sign-ins, sign-ups), so that counts survive a
// restart and every node of the service that shares the database counts the same attempts.

function createThrottleStore(db, clock) {
  const insert = db.prepare('INSERT INTO throttle_events (key, at) VALUES (?, ?)');
  const count = db.prepare('SELECT COUNT(*) AS n, MIN(at) AS oldest FROM throttle_events WHERE key = ? AND at > ?');
  const removeRow = db.prepare('DELETE FROM throttle_events WHERE rowid = ?');
  const clear = db.prepare('DELETE FROM throttle_events WHERE key = ?');
  const dropBefore = db.prepare('DELETE FROM throttle_events WHERE at <= ?');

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
      const row = count.get(key, clock() - windowMs);
      return { n: row.n, oldest: row.oldest };
    },
    clear(key) {
      clear.run(key);
    },
    // Forgets events older than the longest window anyone asks about.
    sweep(maxWindowMs) {
      dropBefore.run(clock() - maxWindowMs);
    },
  };
}

module.exports = { createThrottleStore };

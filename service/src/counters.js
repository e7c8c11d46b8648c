'use strict';
// Lifetime totals of the service, persisted with the changes they count.
const COUNTER_NAMES = [
  'rooms_joined',
  'messages_relayed',
  'bytes_relayed',
  'messages_purged',
  'bytes_purged',
  'bubbles_popped',
  'rooms_expired',
  'photos_sent',
  'photo_bytes',
  'gifts_sent',
];

function createCounters(db) {
  const seed = db.prepare('INSERT OR IGNORE INTO counters (name, value) VALUES (?, 0)');
  for (const name of COUNTER_NAMES) seed.run(name);
  const add = db.prepare('UPDATE counters SET value = value + ? WHERE name = ?');
  const all = db.prepare('SELECT name, value FROM counters');
  return {
    add(name, amount = 1) {
      if (!COUNTER_NAMES.includes(name)) throw new Error(`unknown counter ${name}`);
      if (amount) add.run(amount, name);
    },
    snapshot() {
      const out = {};
      for (const { name, value } of all.all()) out[name] = value;
      return out;
    },
  };
}

module.exports = { createCounters, COUNTER_NAMES };

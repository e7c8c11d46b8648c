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

// The UPDATE that adds `amounts` ({ name: amount }) to their counters, or null when nothing counts.
function addManySql(amounts) {
  const entries = Object.entries(amounts).filter(([, amount]) => amount);
  for (const [name] of entries) if (!COUNTER_NAMES.includes(name)) throw new Error(`unknown counter ${name}`);
  if (!entries.length) return null;
  const cases = entries.map(() => 'WHEN ? THEN CAST(? AS BIGINT)').join(' ');
  return {
    sql: `UPDATE counters SET value = value + CASE name ${cases} ELSE 0 END WHERE name IN (${entries.map(() => '?').join(', ')})`,
    params: [...entries.flat(), ...entries.map(([name]) => name)],
  };
}

function createCounters(store) {
  return {
    // Every counter has its row before anything counts (several nodes may start at once).
    async init() {
      for (const name of COUNTER_NAMES) {
        await store.run('INSERT INTO counters (name, value) VALUES (?, 0) ON CONFLICT (name) DO NOTHING', [name]);
      }
    },
    // `q`: the caller's transaction, so that the count commits (or not) with what it counts.
    async add(name, amount = 1, q = store) {
      if (!COUNTER_NAMES.includes(name)) throw new Error(`unknown counter ${name}`);
      if (amount) await q.run('UPDATE counters SET value = value + ? WHERE name = ?', [amount, name]);
    },
    // Several counters in one statement: `amounts` is { name: amount }.
    async addMany(amounts, q = store) {
      const update = addManySql(amounts);
      if (update) await q.run(update.sql, update.params);
    },
    async snapshot() {
      const out = {};
      for (const { name, value } of await store.all('SELECT name, value FROM counters')) out[name] = value;
      return out;
    },
  };
}

module.exports = { createCounters, addManySql, COUNTER_NAMES };

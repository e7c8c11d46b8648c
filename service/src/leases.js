'use strict';
// Work done once per period by one node of many that share the store (the purge sweep, room expiry,
// metering, the top-up watcher, the metrics flush). Periods are numbered from the epoch, so every
// node agrees on them. A node claims a period in the store; the claim holds for a while, and when its
// holder dies before marking the period done, the claim runs out and the next node to look takes the
// same period over. A failure hands the period back at once.
const crypto = require('node:crypto');
const os = require('node:os');

const CLAIM = `
  INSERT INTO leases (name, period, holder, held_until, done) VALUES (?, ?, ?, ?, 0)
  ON CONFLICT (name) DO UPDATE SET
    period = excluded.period, holder = excluded.holder, held_until = excluded.held_until, done = 0
  WHERE leases.period < excluded.period
     OR (leases.period = excluded.period AND leases.done = 0 AND leases.held_until <= ?)
  RETURNING holder`;
const FINISH = 'UPDATE leases SET done = 1 WHERE name = ? AND period = ? AND holder = ?';
const GIVE_BACK = 'UPDATE leases SET held_until = 0 WHERE name = ? AND period = ? AND holder = ?';

function nodeId() {
  return `${os.hostname()}:${process.pid}:${crypto.randomBytes(4).toString('hex')}`;
}

function createLeases(store, { clock = Date.now, holder = nodeId(), log } = {}) {
  const timers = new Set();

  // Runs fn when this node wins the current period of `name`; resolves with whether it ran.
  async function runOnce(name, periodMs, fn, { leaseMs = Math.max(1000, Math.floor(periodMs / 2)) } = {}) {
    const now = clock();
    const period = Math.floor(now / periodMs);
    const won = await store.get(CLAIM, [name, period, holder, now + leaseMs, now]);
    if (!won || won.holder !== holder) return false;
    try {
      await fn(period);
    } catch (err) {
      await store.run(GIVE_BACK, [name, period, holder]).catch(() => {});
      throw err;
    }
    await store.run(FINISH, [name, period, holder]);
    return true;
  }

  // Looks several times a period, so that a period whose holder died is taken over within it.
  function every(name, periodMs, fn, options = {}) {
    const lookMs = options.lookMs ?? Math.max(50, Math.floor(periodMs / 4));
    let busy = false;
    const look = async () => {
      if (busy) return;
      busy = true;
      try {
        await runOnce(name, periodMs, fn, options);
      } catch (err) {
        // the task may have said what failed already, in its own words
        if (!err?.logged) log?.error(`${name}: ${err.stack || err}`);
      } finally {
        busy = false;
      }
    };
    const timer = setInterval(look, lookMs);
    timers.add(timer);
    look();
    return () => {
      clearInterval(timer);
      timers.delete(timer);
    };
  }

  return {
    holder,
    runOnce,
    every,
    stop() {
      for (const t of timers) clearInterval(t);
      timers.clear();
    },
  };
}

module.exports = { createLeases, nodeId };

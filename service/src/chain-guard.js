'use strict';
// Watches the credit ledger's hash chain. A verification that finds a broken link halts the chain
// (the halt is stored, so a restart keeps it) until the operator clears it. Clearing acknowledges
// the break that was found: the same first bad entry does not halt again, a new one does.
// Without a ledger the state is "unknown".
const { EventEmitter } = require('node:events');

function createChainGuard({ ledger, db, clock, log, checkMs = 60000 }) {
  const read = db.prepare('SELECT value FROM operator_state WHERE name = ?');
  const write = db.prepare('INSERT INTO operator_state (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value');
  const remove = db.prepare('DELETE FROM operator_state WHERE name = ?');
  const load = (name) => {
    const row = read.get(name);
    try {
      return row ? JSON.parse(row.value) : null;
    } catch {
      return null;
    }
  };
  const save = (name, value) => write.run(name, JSON.stringify(value));

  const events = new EventEmitter();
  let halt = load('chain_halt'); // { first_bad_id, since } while halted
  let acknowledged = load('chain_acknowledged'); // { first_bad_id }
  let last = null; // { ok, entries, first_bad_id, checked_at }
  let running = null;

  const available = Boolean(ledger && typeof ledger.verifyChain === 'function');

  async function verify() {
    if (!available) return null;
    running ||= (async () => {
      try {
        const result = await ledger.verifyChain();
        const ok = Boolean(result && result.ok);
        const firstBad = ok ? null : (result && result.firstBadId != null ? result.firstBadId : null);
        last = { ok, entries: Number(result && result.entries) || 0, first_bad_id: firstBad, checked_at: new Date(clock()).toISOString() };
        const known = acknowledged && acknowledged.first_bad_id === firstBad;
        if (!ok && !halt && !known) {
          halt = { first_bad_id: firstBad, since: last.checked_at };
          save('chain_halt', halt);
          log.error(`chain: verification failed at entry ${firstBad}; halted`);
          events.emit('halt', halt);
        }
      } catch (err) {
        log.error(`chain: verification could not run: ${err.stack || err}`);
      } finally {
        running = null;
      }
      return last;
    })();
    return running;
  }

  const timer = available ? setInterval(verify, checkMs) : null;
  if (timer) timer.unref();
  verify();

  return {
    events,
    verify,
    halted: () => Boolean(halt),
    status() {
      if (!available) return { chain_broken: null, state: 'unknown', message: 'The credit ledger is not available on this service.' };
      return {
        chain_broken: Boolean(halt),
        state: halt ? 'halted' : last ? (last.ok ? 'ok' : 'acknowledged') : 'checking',
        entries: last ? last.entries : null,
        first_bad_id: halt ? halt.first_bad_id : last ? last.first_bad_id : null,
        checked_at: last ? last.checked_at : null,
        halted_since: halt ? halt.since : null,
      };
    },
    clear() {
      const wasHalted = Boolean(halt);
      if (halt) {
        acknowledged = { first_bad_id: halt.first_bad_id };
        save('chain_acknowledged', acknowledged);
        remove.run('chain_halt');
        log.warn(`chain: halt at entry ${halt.first_bad_id} cleared by the operator`);
        halt = null;
        events.emit('clear');
      }
      return wasHalted;
    },
    close() {
      if (timer) clearInterval(timer);
    },
  };
}

module.exports = { createChainGuard };

'use strict';
// Watches the credit ledger's hash chain. A verification that finds a broken link halts the chain
// (the halt is stored, so a restart keeps it) until the operator clears it. Clearing acknowledges
// the break that was found: the same first bad entry does not halt again, a new one does.
// Without a ledger the state is "unknown". The halt and the acknowledgement are the store's and are
// read again before each use, so that every node that shares the store agrees on them.
const { EventEmitter } = require('node:events');

function createChainGuard({ ledger, store, clock, log, checkMs = 60000 }) {
  const load = async (name) => {
    const row = await store.get('SELECT value FROM operator_state WHERE name = ?', [name]);
    try {
      return row ? JSON.parse(row.value) : null;
    } catch {
      return null;
    }
  };
  const save = (name, value) => store.run(
    'INSERT INTO operator_state (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value',
    [name, JSON.stringify(value)],
  );

  const events = new EventEmitter();
  let halt = null; // { first_bad_id, since } while halted
  let acknowledged = null; // { first_bad_id }
  let last = null; // { ok, entries, first_bad_id, checked_at }
  let running = null;
  let again = null; // the check that follows the running one, for callers that came during it
  async function refresh() {
    halt = await load('chain_halt');
    acknowledged = await load('chain_acknowledged');
  }

  const available = Boolean(ledger && typeof ledger.verifyChain === 'function');

  // Resolves with a check begun after the call: one asked for while another runs follows it.
  async function verify() {
    if (!available) return null;
    if (running) {
      again ||= running.then(() => {
        again = null;
        return verify();
      });
      return again;
    }
    running = (async () => {
      try {
        const result = await ledger.verifyChain();
        // read after the (possibly long) check, so that a clear made meanwhile is seen
        await refresh();
        const ok = Boolean(result && result.ok);
        const firstBad = ok ? null : (result && result.firstBadId != null ? result.firstBadId : null);
        last = { ok, entries: Number(result && result.entries) || 0, first_bad_id: firstBad, checked_at: new Date(clock()).toISOString() };
        const known = acknowledged && acknowledged.first_bad_id === firstBad;
        if (!ok && !halt && !known) {
          halt = { first_bad_id: firstBad, since: last.checked_at };
          await save('chain_halt', halt);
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
    async status() {
      if (!available) return { chain_broken: null, state: 'unknown', message: 'The credit ledger is not available on this service.' };
      await refresh();
      return {
        chain_broken: Boolean(halt),
        state: halt ? 'halted' : last ? (last.ok ? 'ok' : 'acknowledged') : 'checking',
        entries: last ? last.entries : null,
        first_bad_id: halt ? halt.first_bad_id : last ? last.first_bad_id : null,
        checked_at: last ? last.checked_at : null,
        halted_since: halt ? halt.since : null,
      };
    },
    async clear() {
      await refresh();
      const wasHalted = Boolean(halt);
      if (halt) {
        acknowledged = { first_bad_id: halt.first_bad_id };
        await save('chain_acknowledged', acknowledged);
        await store.run('DELETE FROM operator_state WHERE name = ?', ['chain_halt']);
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

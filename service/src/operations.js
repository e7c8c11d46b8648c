'use strict';
// The endpoints behind the site's public pages and the operations console, put together in one
// place so the composition root wires them in one step: /healthz, /api/ecosystem/metrics,
// /api/waitlist, /admin/login and everything under /api/admin/.
const { createStoredFailureThrottle } = require('./throttle-store');
const { createMetrics } = require('./metrics');
const { createHealth } = require('./health');
const { createWaitlist } = require('./waitlist');
const { createOperatorAuth } = require('./operator-auth');
const { createServiceUnits } = require('./service-units');
const { createRoomPresence } = require('./room-presence');
const { createChainGuard } = require('./chain-guard');
const { createAdmin } = require('./admin');

function createOperations({ store, io, settings, readCounters, clock, log, secureCookies, throttleStore, hashQueue, options = {} }) {
  const {
    ledger = null, // the credit ledger: verifyChain(), events ('entry'), optionally activitySince(ms)
    operatorSecretHash = settings.raw.operatorSecretHash,
    operatorUnits = settings.raw.operatorUnits,
    systemctl,
    hasSystemd,
    metricsFlushMs = 60000,
    metricsCacheMs = 5000,
    chainCheckMs = 60000,
    waitlistLimit = { limit: 10, windowMs: 3600 * 1000 },
    operatorFailures = { limit: 5, windowMs: 15 * 60000 },
  } = options;

  // Counted in the store, so a restart or another node does not reset them.
  const waitlistThrottle = createStoredFailureThrottle(throttleStore, waitlistLimit, clock, 'waitlist');
  const operatorThrottle = createStoredFailureThrottle(throttleStore, operatorFailures, clock, 'operator');
  const metrics = createMetrics({ readCounters, clock, flushMs: metricsFlushMs, cacheMs: metricsCacheMs, log });
  const health = createHealth({ store });
  const waitlist = createWaitlist({ store, clock, throttle: waitlistThrottle });
  const operator = createOperatorAuth({ store, clock, secretHash: operatorSecretHash, secureCookies, throttle: operatorThrottle, hashQueue, log });
  const units = createServiceUnits({
    ...(Array.isArray(operatorUnits) ? { units: operatorUnits } : {}),
    ...(systemctl ? { systemctl } : {}),
    ...(hasSystemd !== undefined ? { hasSystemd } : {}),
    clock,
  });
  const presence = createRoomPresence({ store, io, clock, log });
  const chain = createChainGuard({ ledger, store, clock, log, checkMs: chainCheckMs });
  const admin = createAdmin({ operator, units, presence, chain, ledger, clock, log });

  function sweep() {
    waitlistThrottle.sweep().catch((err) => log.error(`operations: waitlist throttle sweep failed: ${err.stack || err}`));
    operatorThrottle.sweep().catch((err) => log.error(`operations: operator throttle sweep failed: ${err.stack || err}`));
    operator.sweep().catch((err) => log.error(`operations: operator sessions sweep failed: ${err.stack || err}`));
    presence.sweep().catch((err) => log.error(`operations: presence sweep failed: ${err.stack || err}`));
  }
  const sweepTimer = setInterval(() => {
    try {
      sweep();
    } catch (err) {
      log.error(`operations: sweep failed: ${err.stack || err}`);
    }
  }, 60000);
  sweepTimer.unref();

  return {
    metrics,
    chain,
    // True for a request that carries a live operator session.
    isOperator: async (req) => Boolean(await operator.session(req)),
    // Answers the request and returns true when the path is one of ours.
    async handle(req, res, pathname) {
      if (pathname === '/healthz') await health.handle(req, res);
      else if (pathname === '/api/ecosystem/metrics') await metrics.handle(req, res);
      else if (pathname === '/api/waitlist') await waitlist.handle(req, res);
      else if (pathname === '/admin/login') await operator.signIn(req, res);
      else if (pathname.startsWith('/api/admin/')) await admin.handle(req, res, pathname.slice('/api/admin/'.length));
      else return false;
      return true;
    },
    // Resolves once the last presence writes are stored.
    async close() {
      clearInterval(sweepTimer);
      admin.close();
      chain.close();
      metrics.close();
      health.close();
      await presence.close();
    },
  };
}

module.exports = { createOperations };

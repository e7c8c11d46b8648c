'use strict';
// GET /healthz: can the store answer, and how late does the event loop run. Public and cheap:
// it says nothing about users or rooms.
const { performance } = require('node:perf_hooks');
const { sendJson } = require('./http-util');

const round1 = (ms) => Math.round(ms * 10) / 10;

function createHealth({ store, maxLagMs = 500, sampleMs = 500, samples = 10, probeTimeoutMs = 2000 }) {
  // The lag is how late a timer fires; the figure is the worst of the last few seconds.
  const lags = [];
  let expected = performance.now() + sampleMs;
  const timer = setInterval(() => {
    const now = performance.now();
    lags.push(Math.max(0, now - expected));
    if (lags.length > samples) lags.shift();
    expected = now + sampleMs;
  }, sampleMs);
  timer.unref();

  // A store that does not answer in time counts as down, so the probe itself never hangs.
  function probe() {
    let timeout;
    return Promise.race([
      store.get('SELECT count(*) AS n FROM counters').then(() => true, () => false),
      new Promise((resolve) => {
        timeout = setTimeout(() => resolve(false), probeTimeoutMs);
      }),
    ]).finally(() => clearTimeout(timeout));
  }

  async function check() {
    const start = performance.now();
    const dbOk = await probe();
    const dbLatency = performance.now() - start;
    const lag = lags.length ? Math.max(...lags) : 0;
    return { ok: dbOk && lag < maxLagMs, db_latency_ms: round1(dbLatency), event_loop_lag_ms: round1(lag) };
  }

  return {
    check,
    async handle(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      const result = await check();
      sendJson(res, result.ok ? 200 : 503, result);
    },
    close() {
      clearInterval(timer);
    },
  };
}

module.exports = { createHealth };

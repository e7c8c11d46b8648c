'use strict';
// GET /healthz: can the database answer, and how late does the event loop run. Public and cheap:
// it says nothing about users or rooms.
const { performance } = require('node:perf_hooks');
const { sendJson } = require('./http-util');

const round1 = (ms) => Math.round(ms * 10) / 10;

function createHealth({ db, maxLagMs = 500, sampleMs = 500, samples = 10 }) {
  const probe = db.prepare('SELECT count(*) AS n FROM counters');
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

  function check() {
    let dbOk = true;
    const start = performance.now();
    try {
      probe.get();
    } catch {
      dbOk = false;
    }
    const dbLatency = performance.now() - start;
    const lag = lags.length ? Math.max(...lags) : 0;
    return { ok: dbOk && lag < maxLagMs, db_latency_ms: round1(dbLatency), event_loop_lag_ms: round1(lag) };
  }

  return {
    check,
    handle(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      const result = check();
      sendJson(res, result.ok ? 200 : 503, result);
    },
    close() {
      clearInterval(timer);
    },
  };
}

module.exports = { createHealth };

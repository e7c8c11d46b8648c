'use strict';
// GET /api/ecosystem/metrics: the public lifetime totals. Only service-wide sums are published, and
// only as a snapshot taken once a minute, so the figures cannot be used to time one person's
// activity. The answer is built once and reused for a few seconds, which keeps the endpoint cheap
// under load.
const { sendJson } = require('./http-util');

function createMetrics({ readCounters, clock = Date.now, flushMs = 60000, cacheMs = 5000, log }) {
  let lifetime = {};
  let built = null; // { at, body }

  async function flush() {
    try {
      const next = {};
      for (const [name, value] of Object.entries(await readCounters())) {
        if (Number.isFinite(value)) next[`${name}_total`] = value;
      }
      lifetime = next;
      built = null;
    } catch (err) {
      // the previous snapshot stays published
      log.error(`metrics: snapshot failed: ${err.stack || err}`);
    }
  }

  function body() {
    const now = clock();
    if (!built || now - built.at >= cacheMs || now < built.at) {
      const text = JSON.stringify({ lifetime, meta: { served_at: new Date(now).toISOString() } });
      built = { at: now, body: Buffer.from(text) };
    }
    return built.body;
  }

  // the first answer waits for the first snapshot
  const first = flush();
  const timer = setInterval(flush, flushMs);
  timer.unref();

  return {
    flush,
    current: () => JSON.parse(body().toString('utf8')),
    async handle(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      await first;
      const payload = body();
      res.writeHead(200, {
        'Content-Type': 'application/json; charset=utf-8',
        'Content-Length': payload.length,
        'Cache-Control': `public, max-age=${Math.round(cacheMs / 1000)}`,
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(req.method === 'HEAD' ? undefined : payload);
    },
    close() {
      clearInterval(timer);
    },
  };
}

module.exports = { createMetrics };

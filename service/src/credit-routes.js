'use strict';
// GET /api/credits/pricing, /api/credits/history (JSON or CSV) and /api/credits/sessions.
// A ledger answers only to its own codename's signed-in session (or an operator's).
const { codenameKey, normalizeCodename } = require('./accounts');
const { sendJson, clientAddress } = require('./http-util');
const { TokenBucket } = require('./ratelimit');
const { performance } = require('node:perf_hooks');

const MAX_LIMIT = 1000;
const DEFAULT_LIMIT = 500;
const CSV_COLUMNS = ['created_at', 'reason', 'delta', 'balance_after', 'reference', 'meta'];
const ADDRESS_LIMIT = { capacity: 30, refillPerSecond: 2 };

// RFC 4180 quoting; a text cell that a spreadsheet would read as a formula gets a leading quote.
function csvCell(value, isText) {
  if (value === null || value === undefined) return '';
  let text = typeof value === 'string' ? value : typeof value === 'number' ? value.toFixed(2) : JSON.stringify(value);
  if (isText && /^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function toCsv(entries) {
  const lines = [CSV_COLUMNS.join(',')];
  for (const e of entries) {
    lines.push([
      csvCell(e.created_at, true),
      csvCell(e.reason, true),
      csvCell(e.delta, false),
      csvCell(e.balance_after, false),
      csvCell(e.reference, true),
      csvCell(e.meta == null ? null : JSON.stringify(e.meta), true),
    ].join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

function createCreditRoutes({ credits, sessions, log, isOperator = async () => false }) {
  const buckets = new Map();
  function allowAddress(req) {
    const addr = clientAddress(req);
    const now = performance.now();
    let b = buckets.get(addr);
    if (!b) {
      if (buckets.size > 10000) buckets.clear();
      buckets.set(addr, (b = new TokenBucket(ADDRESS_LIMIT, now)));
    }
    return b.take(now);
  }

  const fail = (res, status, error, message, headers) => sendJson(res, status, { ok: false, error, message }, headers);

  // Who may read the ledger named by `user`: its own session, or an operator. Returns the
  // codename to read, or null after answering the refusal.
  async function authorize(req, res, query) {
    const identity = await sessions.resolve(sessions.hashFromCookieHeader(req.headers.cookie));
    const asked = query.has('user') ? normalizeCodename(query.get('user')) : identity ? identity.codename : '';
    if (!asked || asked.length > 64) {
      fail(res, 400, 'invalid_user', 'Name the codename with ?user=.');
      return null;
    }
    if (await isOperator(req)) return asked;
    if (!identity) {
      fail(res, 401, 'login_required', `Sign in to the chat as ${asked} in this browser to see its credit history.`);
      return null;
    }
    if (codenameKey(identity.codename) !== codenameKey(asked)) {
      fail(res, 403, 'forbidden', `A credit history is shown only to its own codename. You are signed in as ${identity.codename}.`);
      return null;
    }
    return identity.codename;
  }

  function readLimit(res, query, fallback) {
    if (!query.has('limit')) return fallback;
    const text = query.get('limit');
    const n = Number(text);
    if (!/^\d{1,7}$/.test(text) || n < 1) {
      fail(res, 400, 'invalid_limit', `limit must be a whole number from 1 to ${MAX_LIMIT}.`);
      return null;
    }
    return Math.min(n, MAX_LIMIT);
  }

  const handlers = {
    pricing(req, res) {
      sendJson(res, 200, credits.pricing());
    },

    async history(req, res, query) {
      const user = await authorize(req, res, query);
      if (!user) return;
      const limit = readLimit(res, query, DEFAULT_LIMIT);
      if (!limit) return;
      const format = query.get('format') || 'json';
      if (format !== 'json' && format !== 'csv') return fail(res, 400, 'invalid_format', 'format must be json or csv.');
      const entries = await credits.history(user, limit);
      if (format === 'json') {
        sendJson(res, 200, { ok: true, user, balance: await credits.balance(user), transactions: entries });
        return;
      }
      const body = toCsv(entries);
      const ascii = user.replace(/[^A-Za-z0-9_.-]/g, '_');
      res.writeHead(200, {
        'Content-Type': 'text/csv; charset=utf-8',
        'Content-Disposition': `attachment; filename="tvc-history-${ascii}.csv"; filename*=UTF-8''tvc-history-${encodeURIComponent(user)}.csv`,
        'Content-Length': Buffer.byteLength(body),
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    },

    async sessions(req, res, query) {
      const user = await authorize(req, res, query);
      if (!user) return;
      const limit = readLimit(res, query, 100);
      if (!limit) return;
      sendJson(res, 200, { ok: true, user, sessions: await credits.sessions(user, limit) });
    },
  };

  return async function handleCredits(req, res, name, query) {
    const handler = Object.hasOwn(handlers, name) ? handlers[name] : null;
    if (!handler) return fail(res, 404, 'not_found', 'No such endpoint.');
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      return fail(res, 405, 'method_not_allowed', 'Use GET.', { Allow: 'GET, HEAD' });
    }
    if (!allowAddress(req)) return fail(res, 429, 'rate_limited', 'Too many requests. Try again in a moment.', { 'Retry-After': '2' });
    try {
      await handler(req, res, query);
    } catch (err) {
      log.error(`credits: ${name} failed: ${err.stack || err}`);
      if (!res.headersSent) fail(res, 500, 'internal_error', 'The service could not read the ledger.');
    }
  };
}

module.exports = { createCreditRoutes, toCsv, MAX_LIMIT };

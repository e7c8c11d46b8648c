'use strict';
// The operator endpoints under /api/admin/ and the console's event stream. Every route but logout
// needs the operator cookie; state-changing ones also need the JSON content type, which a page of
// another site cannot send without a preflight. Figures that could single out a person (live
// rooms and connections) are rounded to 5.
const { sendJson, clientAddress } = require('./http-util');
const { TokenBucket } = require('./ratelimit');

const DAY_MS = 24 * 3600 * 1000;
const round5 = (n) => Math.round(n / 5) * 5;
const META_FIELDS = ['room_id', 'cumulative_room_sec', 'bytes', 'gift_name', 'solana_sig'];
const MAX_STREAMS = 8;
const MAX_STREAMS_PER_ADDRESS = 4;
const HEARTBEAT_MS = 25000;
const MAX_BUFFERED = 1 << 20;

// A ledger entry as the console's credit_tx event: only the members the console shows.
function creditEvent(entry) {
  if (!entry || typeof entry !== 'object') return null;
  let meta = entry.meta;
  if (typeof meta === 'string') {
    try {
      meta = JSON.parse(meta);
    } catch {
      meta = null;
    }
  }
  let shownMeta = null;
  if (meta && typeof meta === 'object') {
    shownMeta = {};
    for (const k of META_FIELDS) if (meta[k] !== undefined && meta[k] !== null) shownMeta[k] = meta[k];
    if (!Object.keys(shownMeta).length) shownMeta = null;
  }
  const created = entry.created_at ?? entry.createdAt ?? null;
  return {
    reason: String(entry.reason ?? ''),
    username: String(entry.username ?? entry.codename ?? ''),
    delta: Number(entry.delta) || 0,
    meta: shownMeta,
    created_at: typeof created === 'number' ? new Date(created).toISOString() : created,
  };
}

function createAdmin({ operator, units, presence, chain, ledger, clock, log }) {
  const streams = new Set(); // { res, tokenHash, address }
  const postBuckets = new Map(); // address -> TokenBucket

  function broadcast(event, data) {
    if (!streams.size) return;
    const frame = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const s of streams) {
      // A console that stops reading is dropped rather than buffered without end.
      if (s.res.writableLength > MAX_BUFFERED) {
        s.res.destroy();
        continue;
      }
      s.res.write(frame);
    }
  }

  presence.events.on('session', (e) => broadcast('session', e));
  const onEntry = (entry) => {
    const e = creditEvent(entry);
    if (e) broadcast('credit_tx', e);
  };
  if (ledger && ledger.events && typeof ledger.events.on === 'function') ledger.events.on('entry', onEntry);

  operator.onSessionEnd((tokenHash) => {
    for (const s of streams) if (s.tokenHash === tokenHash) s.res.end();
  });

  const heartbeat = setInterval(() => {
    for (const s of streams) {
      operator.isLive(s.tokenHash).then((live) => {
        if (!live) s.res.end();
        else s.res.write(': keep-alive\n\n');
      }, () => s.res.end());
    }
  }, HEARTBEAT_MS);
  heartbeat.unref();

  function openStream(req, res, tokenHash) {
    const address = clientAddress(req);
    let fromAddress = 0;
    for (const s of streams) if (s.address === address) fromAddress += 1;
    if (streams.size >= MAX_STREAMS || fromAddress >= MAX_STREAMS_PER_ADDRESS) {
      sendJson(res, 429, { ok: false, error: 'too_many_streams', message: 'Too many open event streams.' }, { 'Retry-After': '10' });
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
      'X-Accel-Buffering': 'no',
      'X-Content-Type-Options': 'nosniff',
    });
    res.write('retry: 3000\n\n');
    const stream = { res, tokenHash, address };
    streams.add(stream);
    const drop = () => streams.delete(stream);
    res.on('close', drop);
    req.on('close', drop);
  }

  async function usersToday() {
    const byName = new Map();
    for (const { username, lastActivity } of (await presence.activeToday()).values()) {
      byName.set(username.toLowerCase(), { username, earned: 0, spent: 0, tx_count: 0, last_activity: lastActivity });
    }
    if (ledger && typeof ledger.activitySince === 'function') {
      for (const row of (await ledger.activitySince(clock() - DAY_MS)) || []) {
        if (!row || typeof row.username !== 'string') continue;
        const key = row.username.toLowerCase();
        const seen = byName.get(key);
        const last = Math.max(Date.parse(row.last_activity) || Number(row.last_activity) || 0, seen ? seen.last_activity : 0);
        byName.set(key, {
          username: seen ? seen.username : row.username,
          earned: Number(row.earned) || 0,
          spent: Number(row.spent) || 0,
          tx_count: Number(row.tx_count) || 0,
          last_activity: last,
        });
      }
    }
    return [...byName.values()]
      .sort((a, b) => b.last_activity - a.last_activity)
      .slice(0, 500)
      .map((u) => ({ ...u, last_activity: new Date(u.last_activity).toISOString() }));
  }

  function allowPost(address) {
    let bucket = postBuckets.get(address);
    if (!bucket) {
      if (postBuckets.size > 10000) postBuckets.clear();
      postBuckets.set(address, (bucket = new TokenBucket({ capacity: 10, refillPerSecond: 0.2 }, clock())));
    }
    return bucket.take(clock());
  }

  function requireJsonPost(req, res) {
    if (req.method !== 'POST') {
      sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use POST.' }, { Allow: 'POST' });
      return false;
    }
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      sendJson(res, 415, { ok: false, error: 'unsupported_media_type', message: 'Send the request as application/json.' });
      return false;
    }
    if (!allowPost(clientAddress(req))) {
      sendJson(res, 429, { ok: false, error: 'too_many_requests', message: 'Too many operations; wait a moment.' }, { 'Retry-After': '5' });
      return false;
    }
    return true;
  }

  function requireGet(req, res) {
    if (req.method === 'GET' || req.method === 'HEAD') return true;
    sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
    return false;
  }

  const routes = {
    async services(req, res) {
      if (!requireGet(req, res)) return;
      sendJson(res, 200, await units.states());
    },
    'live-concurrents'(req, res) {
      if (!requireGet(req, res)) return;
      const { rooms, connections } = presence.live();
      sendJson(res, 200, { rooms_now: round5(rooms), connections_now: round5(connections), rounding: 5 });
    },
    async 'users-today'(req, res) {
      if (!requireGet(req, res)) return;
      sendJson(res, 200, { users: await usersToday(), credits: Boolean(ledger && typeof ledger.activitySince === 'function') });
    },
    async 'chain-status'(req, res) {
      if (!requireGet(req, res)) return;
      sendJson(res, 200, await chain.status());
    },
    async 'clear-chain-halt'(req, res) {
      if (!requireJsonPost(req, res)) return;
      const wasHalted = await chain.clear();
      log.warn(`admin: clear-chain-halt from ${clientAddress(req)} (was halted: ${wasHalted})`);
      sendJson(res, 200, { ok: true, was_halted: wasHalted });
      chain.verify();
    },
    events(req, res, tokenHash) {
      if (!requireGet(req, res)) return;
      openStream(req, res, tokenHash);
    },
  };

  return {
    // Handles every path under /api/admin/ (given without that prefix).
    async handle(req, res, name) {
      if (name === 'logout') {
        await operator.logout(req, res);
        return;
      }
      const tokenHash = await operator.session(req);
      if (!tokenHash) {
        sendJson(res, 401, { ok: false, error: 'operator_required', message: 'Sign in as the operator at /admin/login first.' });
        return;
      }
      if (name.startsWith('restart/')) {
        if (!requireJsonPost(req, res)) return;
        let unit;
        try {
          unit = decodeURIComponent(name.slice('restart/'.length));
        } catch {
          unit = '';
        }
        const result = await units.restart(unit);
        log.warn(`admin: restart ${JSON.stringify(unit)} from ${clientAddress(req)}: ${result.ok ? 'ok' : result.error}`);
        if (result.ok) sendJson(res, 200, { ok: true });
        else sendJson(res, result.status, { ok: false, error: result.error, message: result.message });
        return;
      }
      const route = Object.hasOwn(routes, name) ? routes[name] : null;
      if (!route) {
        sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such endpoint.' });
        return;
      }
      await route(req, res, tokenHash);
    },
    streamCount: () => streams.size,
    close() {
      clearInterval(heartbeat);
      if (ledger && ledger.events && typeof ledger.events.off === 'function') ledger.events.off('entry', onEntry);
      for (const s of streams) s.res.end();
      streams.clear();
    },
  };
}

module.exports = { createAdmin, creditEvent };

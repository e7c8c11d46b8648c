'use strict';
// Service credits (TVC): balances, debits and credits over the hash-chained ledger, the daily
// grant, pushes to the owner's sockets and the credit socket events.
//
//   const credits = createCredits({ db, clock, settings, log, io, sessions });
//   credits.balance(codename)                       -> number (TVC)
//   credits.debit(codename, reason, amount, meta)   -> { ok: true, entry, balance }
//                                                    | { ok: false, balance[, halted: true] }
//       synchronous; never takes the balance below zero; on success pushes `credit_balance`
//       with `debit` to the codename's sockets.
//   credits.credit(codename, reason, amount, meta, idempotencyKey[, reference])
//                                                   -> { ok, entry, balance, duplicate }
//       at most one entry per idempotency key (across restarts); pushes `credit_balance` with
//       `credit`. Refused ({ ok: false, halted: true }) while the ledger is halted.
//   credits.verifyChain()  -> { ok, entries, firstBadId }; a newly found break halts the ledger
//   credits.chainStatus()  -> { chain_broken, halted, entries, first_bad_id }
//   credits.clearHalt()    -> { was_halted }
//   credits.events         EventEmitter: 'entry' with every new ledger entry (public form)
//   credits.pricing()      the pricing record of GET /api/credits/pricing
//   credits.history(codename, limit), credits.sessions(codename, limit)
//   credits.activitySince(ms) -> [{ username, earned, spent, tx_count, last_activity }] since then
//   credits.attach()       registers the socket events (after the room protocol's handlers)
//   credits.meter()        charges room time once; the timer calls it every minute
const { EventEmitter } = require('node:events');
const { createLedger, verifyLedger, toEntry, toCents, fromCents } = require('./ledger');
const { codenameKey, normalizeCodename } = require('./accounts');
const { createEventLimits } = require('./ratelimit');
const { performance } = require('node:perf_hooks');

const REASON_SHAPE = /^[a-z][a-z0-9_]{0,39}$/;
const MAX_AMOUNT_CENTS = 1e12;
const EXHAUSTED_MESSAGE = "You're out of credits. Buy more to keep chatting.";
const HALTED_MESSAGE = 'The credit ledger is paused while an operator checks it. Try again later.';
// Metering yields the event loop after this much work, and writes at least a batch per transaction
// so that a slow machine does not turn one minute's charges into thousands of commits.
const METER_SLICE_MS = 8;
const METER_MIN_BATCH = 64;
// Balance reads and join bookkeeping, per socket and across one account's or one address's sockets.
const EVENT_LIMITS = {
  socket: { get_credits: { capacity: 5, refillPerSecond: 0.5 }, join_room: { capacity: 5, refillPerSecond: 0.5 } },
  account: { get_credits: { capacity: 20, refillPerSecond: 2 }, join_room: { capacity: 20, refillPerSecond: 2 } },
  address: { get_credits: { capacity: 100, refillPerSecond: 10 }, join_room: { capacity: 100, refillPerSecond: 10 } },
};
const EXHAUSTED_NOTICE_MS = 2000; // a refused message is answered at most this often

const DEFAULTS = {
  bubbleTimePerMin: 0.5,
  photo: 5,
  freeDailyGrant: 30,
  tvcPerUsd: 100,
  meterIntervalMs: 60000,
  verifyIntervalMs: 3600000,
  topupPollMs: 20000,
};

// Credit settings: the `credits` object of the settings file over the defaults, plus the string
// settings the watcher needs.
function creditSettings(settings) {
  const raw = (settings && settings.raw) || {};
  const given = raw.credits && typeof raw.credits === 'object' ? raw.credits : {};
  const out = { ...DEFAULTS };
  for (const key of Object.keys(DEFAULTS)) {
    if (given[key] === undefined) continue;
    if (typeof given[key] !== 'number' || !Number.isFinite(given[key]) || given[key] < 0) {
      throw new Error(`settings: credits.${key} must be a non-negative number`);
    }
    out[key] = given[key];
  }
  out.tolvarTokenMint = typeof raw.tolvarTokenMint === 'string' && raw.tolvarTokenMint ? raw.tolvarTokenMint : null;
  out.operationsWallet = typeof raw.operationsWallet === 'string' ? raw.operationsWallet : '';
  out.solanaRpcUrl = typeof raw.solanaRpcUrl === 'string' ? raw.solanaRpcUrl : '';
  out.priceServiceUrl = typeof raw.priceServiceUrl === 'string' ? raw.priceServiceUrl : '';
  return out;
}

const utcDay = (ms) => new Date(ms).toISOString().slice(0, 10);
const userChannel = (key) => `tvc:${key}`;
const keyOf = (codename) => codenameKey(normalizeCodename(codename));

// `sharedStore` with `leases`: other nodes share the store and the rooms. Room time is then metered
// by one node a period for the people on every node, and a node that takes metering over starts each
// pair where the ledger says it was last charged.
function createCredits({ db, clock, settings, log, io = null, sessions = null, presence = null, sharedStore = false, leases = null }) {
  const config = creditSettings(settings);
  const ledger = createLedger(db, { shared: sharedStore });
  const events = new EventEmitter();
  events.setMaxListeners(50);

  const pricingRecord = Object.freeze({
    bubble_time_per_min: config.bubbleTimePerMin,
    photo: config.photo,
    free_daily_grant: config.freeDailyGrant,
    tvc_per_usd: config.tvcPerUsd,
    tolvar_token_mint: config.tolvarTokenMint,
  });
  const rateCents = toCents(config.bubbleTimePerMin);
  const exhausted = new Set(); // codenames told they are out of credits, until their next credit

  // --- ledger state: a halt stops every write until an operator clears it ---------------------
  const getState = db.prepare('SELECT value FROM credit_state WHERE name = ?');
  const setState = db.prepare('INSERT INTO credit_state (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value');
  let halted = getState.pluck().get('halted') === '1';
  let lastVerify = null;

  // The halt is the store's: other nodes are told to read it again.
  function haltChanged() {
    if (sharedStore && io) io.serverSideEmit('dize:ledger-halt');
  }
  function verifyChain() {
    const result = verifyLedger(db);
    lastVerify = result;
    if (!result.ok) {
      const acknowledged = getState.pluck().get('acknowledged_bad_id');
      if (!halted && acknowledged !== String(result.firstBadId)) {
        halted = true;
        setState.run('halted', '1');
        log.error(`credits: ledger chain broken at entry ${result.firstBadId}; writes halted`);
        haltChanged();
      }
    }
    return result;
  }
  function chainStatus() {
    const v = lastVerify || verifyChain();
    return { chain_broken: !v.ok, halted, entries: v.entries, first_bad_id: v.firstBadId };
  }
  // The operator has looked at the break: writes resume and that same break no longer halts.
  function clearHalt() {
    const was = halted;
    // the break found may have been found by another node: acknowledge the one there is now
    if (sharedStore) lastVerify = verifyLedger(db);
    halted = false;
    setState.run('halted', '0');
    haltChanged();
    if (lastVerify && !lastVerify.ok) setState.run('acknowledged_bad_id', String(lastVerify.firstBadId));
    if (was) log.warn('credits: ledger halt cleared by an operator');
    return { was_halted: was };
  }

  // --- pushes ----------------------------------------------------------------------------------
  // Only sockets whose session still stands hear a codename's balance.
  function pushTo(key, event, payload) {
    if (!io) return;
    const ids = io.sockets.adapter.rooms.get(userChannel(key));
    if (!ids) return;
    for (const id of ids) {
      const s = io.sockets.sockets.get(id);
      if (!s) continue;
      // The browser signed in as somebody else, or the session was revoked.
      if (!s.data.sessionHash || s.data.sessionHash !== s.data.creditsSession) {
        s.leave(userChannel(key));
        s.data.creditsKey = null;
        continue;
      }
      s.emit(event, payload);
    }
  }
  // With several nodes the owner's sockets may sit on any of them: the others are told too.
  function balancePush(key, detail) {
    localBalancePush(key, detail);
    if (sharedStore && io) io.serverSideEmit('dize:credits', key, detail || null);
  }
  function localBalancePush(key, detail) {
    if (!io || !io.sockets.adapter.rooms.has(userChannel(key))) return;
    const payload = { balance: fromCents(ledger.balanceCents(key)), pricing: pricingRecord };
    if (detail) Object.assign(payload, detail);
    pushTo(key, 'credit_balance', payload);
  }

  // After a committed append: tell the owner's sockets and the listeners.
  function publish(row, meta) {
    const entry = toEntry(row, meta);
    if (row.delta_cents < 0) {
      balancePush(row.codename_key, { debit: { delta: entry.delta, reason: entry.reason, meta: entry.meta || undefined } });
    } else {
      exhausted.delete(row.codename_key);
      balancePush(row.codename_key, { credit: { delta: entry.delta, reason: entry.reason, reference: entry.reference || undefined } });
    }
    events.emit('entry', entry);
    return entry;
  }

  function checkArgs(codename, reason, amount) {
    if (typeof codename !== 'string' || keyOf(codename) === '') throw new TypeError('credits: codename required');
    if (typeof reason !== 'string' || !REASON_SHAPE.test(reason)) throw new TypeError(`credits: bad reason ${JSON.stringify(reason)}`);
    const cents = toCents(amount);
    if (typeof amount !== 'number' || !Number.isFinite(amount) || cents <= 0 || cents > MAX_AMOUNT_CENTS) {
      throw new TypeError(`credits: bad amount ${amount}`);
    }
    return cents;
  }
  const roomOf = (meta) => (meta && typeof meta.room_id === 'string' ? meta.room_id : null);
  // Metering writes thousands of entries within one clock reading: format each moment once.
  let isoAt = NaN;
  let iso = '';
  function nowIso() {
    const t = clock();
    if (t !== isoAt) {
      isoAt = t;
      iso = new Date(t).toISOString();
    }
    return iso;
  }
  let dayStart = NaN;
  let day = '';
  function today() {
    const t = clock();
    if (!(t >= dayStart && t < dayStart + 86400000)) {
      day = utcDay(t);
      dayStart = Date.parse(day + 'T00:00:00Z');
    }
    return day;
  }

  // --- debits and credits ----------------------------------------------------------------------
  // With other processes on the same database file, the check and the append of one entry are one
  // write transaction taken at once (BEGIN IMMEDIATE), so that two nodes never both append the same
  // next entry of a chain; inside another transaction it is a savepoint of that one.
  const atomically = (fn) => {
    if (!sharedStore) return fn;
    const tx = db.transaction(fn);
    return (...args) => tx.immediate(...args);
  };
  const debitRow = atomically(debitRowNow);
  const creditRow = atomically(creditRowNow);
  function debitRowNow(key, codename, reason, cents, meta) {
    if (halted) return { ok: false, halted: true };
    if (ledger.balanceCents(key) < cents) return { ok: false };
    const row = ledger.append({ key, codename, createdAt: nowIso(), reason, deltaCents: -cents, meta, roomId: roomOf(meta) });
    return { ok: true, row, meta };
  }

  function debit(codename, reason, amount, meta = null) {
    const cents = checkArgs(codename, reason, amount);
    const key = keyOf(codename);
    grantIfDue(key, normalizeCodename(codename));
    const out = debitRow(key, normalizeCodename(codename), reason, cents, meta);
    const balance = fromCents(ledger.balanceCents(key));
    if (!out.ok) return out.halted ? { ok: false, balance, halted: true } : { ok: false, balance };
    return { ok: true, entry: publish(out.row, out.meta), balance };
  }

  function creditRowNow(key, codename, reason, cents, meta, idemKey, reference) {
    if (idemKey != null) {
      const existing = ledger.findByIdemKey(idemKey);
      if (existing) return { duplicate: true, row: existing };
    }
    if (halted) return { halted: true };
    const row = ledger.append({
      key, codename, createdAt: nowIso(), reason, deltaCents: cents, meta, reference, roomId: roomOf(meta), idemKey,
    });
    return { row };
  }

  function credit(codename, reason, amount, meta = null, idempotencyKey = null, reference = null) {
    const cents = checkArgs(codename, reason, amount);
    if (idempotencyKey != null && (typeof idempotencyKey !== 'string' || idempotencyKey === '')) {
      throw new TypeError('credits: idempotency key must be a non-empty text');
    }
    const key = keyOf(codename);
    const out = creditRow(key, normalizeCodename(codename), reason, cents, meta, idempotencyKey, reference);
    const balance = fromCents(ledger.balanceCents(key));
    if (out.halted) return { ok: false, balance, halted: true, duplicate: false };
    if (out.duplicate) return { ok: true, entry: toEntry(out.row), balance, duplicate: true };
    return { ok: true, entry: publish(out.row), balance, duplicate: false };
  }

  // The free allotment, once per codename and UTC day, on the first activity of the day.
  const grantedDay = new Map();
  function grantRow(key, codename) {
    const day = today();
    if (grantedDay.get(key) === day || config.freeDailyGrant <= 0) return null;
    const out = creditRow(key, codename, 'daily_grant', toCents(config.freeDailyGrant), { day }, `daily_grant:${key}:${day}`, null);
    if (out.halted) return null;
    grantedDay.set(key, day);
    return out.duplicate ? null : out.row;
  }
  function grantIfDue(key, codename) {
    const row = grantRow(key, codename);
    if (row) publish(row);
  }

  // --- reading ---------------------------------------------------------------------------------
  function history(codename, limit) {
    return ledger.recent(keyOf(codename), limit).map((row) => toEntry(row));
  }
  const sessionRows = db.prepare(
    'SELECT room_id, joined_at, left_at FROM credit_room_sessions WHERE codename_key = ? ORDER BY id DESC LIMIT ?',
  );
  function roomSessions(codename, limit) {
    const now = clock();
    return sessionRows.all(keyOf(codename), limit).map((r) => ({
      room_id: r.room_id,
      joined_at: new Date(r.joined_at).toISOString(),
      left_at: r.left_at == null ? null : new Date(r.left_at).toISOString(),
      duration_sec: Math.max(0, Math.round(((r.left_at ?? now) - r.joined_at) / 1000)),
    }));
  }

  // --- room sessions (join to leave) -----------------------------------------------------------
  const openSession = db.prepare('INSERT INTO credit_room_sessions (codename_key, room_id, joined_at) VALUES (?, ?, ?)');
  const closeSession = db.prepare('UPDATE credit_room_sessions SET left_at = ? WHERE id = ? AND left_at IS NULL');
  const closeDangling = db.prepare('UPDATE credit_room_sessions SET left_at = joined_at WHERE left_at IS NULL');
  closeDangling.run(); // the service stopped while people were in rooms; their end time is unknown
  function endSession(socket) {
    if (socket.data.creditsSessionId) closeSession.run(clock(), socket.data.creditsSessionId);
    socket.data.creditsSessionId = null;
    socket.data.creditsRoom = null;
  }

  // --- metering --------------------------------------------------------------------------------
  // Room time is charged per (codename, room) pair present, for whole minutes; the part of a
  // minute left over is carried to the next tick while the person stays.
  const pairs = new Map(); // `${key} ${roomId}` -> { lastSeen, carriedMs, cumulativeSec, leftAt }

  function socketsPresence() {
    const out = [];
    if (!io) return out;
    for (const s of io.sockets.sockets.values()) {
      if (!s.data.roomId || !s.data.identity) {
        if (s.data.creditsSessionId) endSession(s);
        continue;
      }
      out.push({ codename: s.data.identity.codename, roomId: s.data.roomId, since: s.data.creditsJoinedAt || clock() });
    }
    return out;
  }

  // Canonical codenames repeat every minute; their keys are worth remembering.
  const keys = new Map();
  function cachedKey(codename) {
    let key = keys.get(codename);
    if (key === undefined) {
      if (keys.size > 100000) keys.clear();
      key = keyOf(codename);
      keys.set(codename, key);
    }
    return key;
  }

  // Everybody in a room on any node, as the adapter reports them.
  async function clusterPresence() {
    socketsPresence(); // this node's own bookkeeping of sockets that left their rooms
    const sockets = await io.fetchSockets();
    return sockets.filter((s) => s.data?.roomId && s.data?.identity)
      .map((s) => ({ codename: s.data.identity.codename, roomId: s.data.roomId, since: s.data.creditsJoinedAt || clock() }));
  }
  const metersCluster = Boolean(sharedStore && leases && io);

  let metering = null;
  // Returns a promise that settles when every present pair has been charged. The work is split
  // into chunks, one transaction and one turn of the event loop each. With other nodes, only the
  // node that wins the period charges (see leases.js).
  function meter() {
    if (!metersCluster) return meterHere();
    return leases.runOnce('credit-meter', config.meterIntervalMs, () => meterHere()).then(() => undefined);
  }
  function meterHere() {
    if (metering) return metering;
    metering = (async () => {
      const now = clock();
      const present = new Map();
      const people = await (presence || (metersCluster ? clusterPresence : socketsPresence))();
      let sliceStart = performance.now();
      for (let i = 0; i < people.length; i++) {
        if (i % 256 === 255 && performance.now() - sliceStart > METER_SLICE_MS) {
          await new Promise((resolve) => setImmediate(resolve));
          sliceStart = performance.now();
        }
        const p = people[i];
        const key = cachedKey(p.codename);
        const id = `${key} ${p.roomId}`;
        const seen = present.get(id);
        if (!seen || p.since < seen.since) present.set(id, { key, codename: p.codename, roomId: p.roomId, since: p.since });
      }
      await new Promise((resolve) => setImmediate(resolve));
      for (const id of pairs.keys()) if (!present.has(id)) pairs.get(id).lastSeen = null;
      const list = [...present.entries()];
      for (let i = 0; i < list.length;) {
        if (i > 0) await new Promise((resolve) => setImmediate(resolve));
        i = chargeChunk(list, i, now);
      }
      // Forget pairs nobody has been in for a day.
      if (pairs.size > present.size) {
        for (const [id, st] of pairs) if (st.lastSeen === null && now - st.leftAt > 86400000) pairs.delete(id);
      }
    })().finally(() => { metering = null; });
    return metering;
  }

  // Charges pairs from `from` on, in one transaction, until the list ends or the turn has used its
  // time budget; returns where it stopped.
  function chargeChunk(list, from, now) {
    const written = [];
    const failed = [];
    const touched = new Set();
    let next = from;
    const run = db.transaction(() => {
      const started = performance.now();
      for (; next < list.length; next++) {
        if (next - from >= METER_MIN_BATCH && (next - from) % 32 === 0 && performance.now() - started > METER_SLICE_MS) break;
        const [id, p] = list[next];
        touched.add(p.key);
        const g = grantRow(p.key, p.codename);
        if (g) written.push({ row: g });
        let st = pairs.get(id);
        if (!st) {
          st = { lastSeen: null, carriedMs: 0, cumulativeSec: ledger.lastRoomSeconds(p.key, p.roomId), leftAt: now };
          pairs.set(id, st);
        }
        let since = st.lastSeen === null ? Math.min(p.since, now) : st.lastSeen;
        if (metersCluster) {
          // another node metered this pair since: what it charged is not charged again
          const chargedAt = ledger.lastRoomChargeAt(p.key, p.roomId);
          if (chargedAt > since) {
            since = Math.min(chargedAt, now);
            st.carriedMs = 0;
            st.cumulativeSec = ledger.lastRoomSeconds(p.key, p.roomId);
          }
        }
        st.lastSeen = now;
        st.leftAt = now;
        const accrued = st.carriedMs + Math.max(0, now - since);
        const minutes = Math.floor(accrued / 60000);
        st.carriedMs = accrued - minutes * 60000;
        if (minutes < 1 || rateCents <= 0) continue;
        const cumulative = st.cumulativeSec + minutes * 60;
        const out = debitRow(p.key, p.codename, 'bubble_time', rateCents * minutes, {
          room_id: p.roomId,
          cumulative_room_sec: cumulative,
          rate_tvc_per_min: config.bubbleTimePerMin,
        });
        if (out.ok) {
          st.cumulativeSec = cumulative;
          written.push(out);
        } else if (!out.halted) {
          // Unpaid time is not owed later; the carried part starts again.
          st.carriedMs = 0;
          failed.push(p.key);
        }
      }
    });
    try {
      run();
    } catch (err) {
      ledger.forget(touched);
      for (const key of touched) grantedDay.delete(key);
      log.error(`credits: metering chunk failed: ${err.stack || err}`);
      return Math.max(next, from + 1);
    }
    for (const w of written) publish(w.row, w.meta);
    for (const key of failed) {
      if (exhausted.has(key)) continue;
      exhausted.add(key);
      pushTo(key, 'credits_exhausted', { message: EXHAUSTED_MESSAGE });
    }
    return next;
  }

  // --- sockets ---------------------------------------------------------------------------------
  function identify(socket, identity) {
    const key = keyOf(identity.codename);
    if (socket.data.creditsKey && socket.data.creditsKey !== key) socket.leave(userChannel(socket.data.creditsKey));
    socket.data.creditsKey = key;
    socket.data.creditsSession = socket.data.sessionHash;
    socket.join(userChannel(key));
    return key;
  }

  const limits = createEventLimits(EVENT_LIMITS, () => performance.now());

  function attach() {
    if (!io) throw new Error('credits: attach needs the Socket.IO server');
    if (sharedStore) {
      io.on('dize:ledger-halt', () => {
        halted = getState.pluck().get('halted') === '1';
      });
      // Another node wrote an entry of this key: its sockets here hear the balance from the store.
      io.on('dize:credits', (key, detail) => {
        if (typeof key !== 'string') return;
        const known = detail && typeof detail === 'object' ? detail : null;
        if (known?.credit) exhausted.delete(key);
        localBalancePush(key, known);
      });
    }
    io.on('connection', (socket) => {
      const limiter = limits.forSocket(() => ({
        accountId: socket.data.identity ? socket.data.identity.accountId : socket.data.accountId,
        address: socket.data.address,
      }));

      socket.on('get_credits', async () => {
        if (!limiter.allow('get_credits')) {
          if (limiter.shouldNotify('get_credits')) socket.emit('rate_limited', { event: 'get_credits' });
          return;
        }
        try {
          const identity = await sessions.resolve(socket.data.sessionHash);
          if (!identity) {
            socket.emit('credit_error', { error: 'Sign in to see your credits.' });
            return;
          }
          const key = identify(socket, identity);
          grantIfDue(key, identity.codename);
          socket.emit('credit_balance', { balance: fromCents(ledger.balanceCents(key)), pricing: pricingRecord });
        } catch (err) {
          log.error(`credits: get_credits failed: ${err.stack || err}`);
          socket.emit('credit_error', { error: 'The service could not read your balance.' });
        }
      });

      // Runs after the room protocol's own handler: a successful join has set roomId and identity.
      // A join that asks the other nodes first finishes later (realtime.js holds the socket's
      // events meanwhile): it is booked once it has.
      socket.on('join_room', (payload) => {
        if (socket.data.held) socket.data.held.then(() => bookJoin(payload));
        else bookJoin(payload);
      });
      function bookJoin(payload) {
        try {
          const roomId = socket.data.roomId;
          const identity = socket.data.identity;
          // only a join that took effect (the room protocol refuses or limits the others)
          if (!roomId || !identity || !payload || payload.roomId !== roomId || !limiter.allow('join_room')) return;
          const key = identify(socket, identity);
          if (socket.data.creditsRoom !== roomId) {
            endSession(socket);
            const now = clock();
            socket.data.creditsRoom = roomId;
            socket.data.creditsJoinedAt = now;
            socket.data.creditsSessionId = Number(openSession.run(key, roomId, now).lastInsertRowid);
          }
          grantIfDue(key, identity.codename);
          socket.emit('joined_room', { room: roomId });
          socket.emit('credit_balance', { balance: fromCents(ledger.balanceCents(key)), pricing: pricingRecord });
        } catch (err) {
          log.error(`credits: join bookkeeping failed: ${err.stack || err}`);
        }
      }

      // Out of credits: messages stop until a top-up or the next daily grant. Reading, staying in
      // the room and everything else go on; unpaid room time is simply not charged.
      socket.use(([event], next) => {
        if (event !== 'dize_message' || !socket.data.identity || !socket.data.roomId || halted || rateCents <= 0) return next();
        try {
          const key = keyOf(socket.data.identity.codename);
          grantIfDue(key, socket.data.identity.codename);
          if (ledger.balanceCents(key) >= rateCents) return next();
          const now = performance.now();
          if (!(now - (socket.data.creditsNoticeAt ?? -Infinity) < EXHAUSTED_NOTICE_MS)) {
            socket.data.creditsNoticeAt = now;
            socket.emit('credits_exhausted', { message: EXHAUSTED_MESSAGE });
          }
        } catch (err) {
          log.error(`credits: balance check failed: ${err.stack || err}`);
          next();
        }
      });

      socket.on('disconnect', () => {
        try {
          endSession(socket);
        } catch (err) {
          log.error(`credits: session close failed: ${err.stack || err}`);
        }
      });
    });
  }

  // --- timers ----------------------------------------------------------------------------------
  let meterTimer = null;
  let verifyTimer = null;
  function start({ meterIntervalMs = config.meterIntervalMs, verifyIntervalMs = config.verifyIntervalMs } = {}) {
    verifyChain();
    if (meterIntervalMs > 0) meterTimer = setInterval(() => meter().catch((err) => log.error(`credits: meter: ${err.stack || err}`)), meterIntervalMs);
    if (verifyIntervalMs > 0) verifyTimer = setInterval(() => verifyChain(), verifyIntervalMs);
  }
  async function stop() {
    clearInterval(meterTimer);
    clearInterval(verifyTimer);
    if (metering) await metering.catch(() => {});
  }

  return {
    config,
    events,
    pricing: () => pricingRecord,
    balance: (codename) => fromCents(ledger.balanceCents(keyOf(codename))),
    debit,
    credit,
    grantIfDue: (codename) => grantIfDue(keyOf(codename), normalizeCodename(codename)),
    verifyChain,
    chainStatus,
    clearHalt,
    isHalted: () => halted,
    history,
    activitySince: (sinceMs) => ledger.activitySince(new Date(sinceMs).toISOString()).map((row) => ({
      username: row.codename,
      earned: fromCents(row.earned_cents),
      spent: fromCents(row.spent_cents),
      tx_count: row.tx_count,
      last_activity: row.last_activity,
    })),
    sessions: roomSessions,
    meter,
    attach,
    sweepLimits: () => limits.sweep(),
    start,
    stop,
  };
}

module.exports = { createCredits, creditSettings, EXHAUSTED_MESSAGE, HALTED_MESSAGE, DEFAULTS };

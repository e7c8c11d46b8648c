'use strict';
// Service credits (TVC): balances, debits and credits over the hash-chained ledger, the daily
// grant, pushes to the owner's sockets and the credit socket events.
//
//   const credits = createCredits({ store, clock, settings, log, io, sessions });
// Every data method returns a promise:
//   credits.balance(codename)                       -> number (TVC)
//   credits.debit(codename, reason, amount, meta)   -> { ok: true, entry, balance }
//                                                    | { ok: false, balance[, halted: true] }
//       never takes the balance below zero; on success pushes `credit_balance` with `debit` to
//       the codename's sockets.
//   credits.credit(codename, reason, amount, meta, idempotencyKey[, reference])
//                                                   -> { ok, entry, balance, duplicate }
//       at most one entry per idempotency key (across restarts and nodes); pushes
//       `credit_balance` with `credit`. Refused ({ ok: false, halted: true }) while halted.
//   credits.verifyChain()  -> { ok, entries, firstBadId }; a newly found break halts the ledger
//   credits.chainStatus()  -> { chain_broken, halted, entries, first_bad_id }
//   credits.clearHalt()    -> { was_halted }
//   credits.history(codename, limit), credits.sessions(codename, limit)
//   credits.activitySince(ms) -> [{ username, earned, spent, tx_count, last_activity }] since then
//   credits.meter()        charges room time once; the timer calls it every minute
// and these are immediate:
//   credits.events         EventEmitter: 'entry' with every new ledger entry (public form)
//   credits.pricing()      the pricing record of GET /api/credits/pricing
//   credits.attach()       registers the socket events (after the room protocol's handlers)
//   credits.start(), credits.isHalted()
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
function createCredits({ store, clock, settings, log, io = null, sessions = null, presence = null, sharedStore = false, leases = null }) {
  const config = creditSettings(settings);
  // Other processes may append to the same chains whenever the store is a shared database.
  const ledger = createLedger(store, { shared: sharedStore || store.engine === 'postgres' });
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
  const logError = (what) => (err) => log.error(`credits: ${what}: ${err.stack || err}`);

  // --- ledger state: a halt stops every write until an operator clears it ---------------------
  const readState = async (name) => (await store.get('SELECT value FROM credit_state WHERE name = ?', [name]))?.value;
  const writeState = (name, value) => store.run(
    'INSERT INTO credit_state (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value', [name, value],
  );
  let halted = false;
  let lastVerify = null;
  // Read once before the first use: the stored halt, and room sessions left open by a stop.
  const ready = (async () => {
    halted = (await readState('halted')) === '1';
    // The service stopped while people were in rooms; their end time is unknown. With other
    // nodes, an open session may be one of theirs and is left alone.
    if (!sharedStore) await store.run('UPDATE credit_room_sessions SET left_at = joined_at WHERE left_at IS NULL');
  })();
  ready.catch(logError('reading the ledger state failed'));

  // The halt is the store's: other nodes are told to read it again.
  function haltChanged() {
    if (sharedStore && io) io.serverSideEmit('dize:ledger-halt');
  }
  async function verifyChain() {
    await ready;
    const result = await ledger.verifyChain();
    lastVerify = result;
    if (!result.ok) {
      const acknowledged = await readState('acknowledged_bad_id');
      if (!halted && acknowledged !== String(result.firstBadId)) {
        halted = true;
        await writeState('halted', '1');
        log.error(`credits: ledger chain broken at entry ${result.firstBadId}; writes halted`);
        haltChanged();
      }
    }
    return result;
  }
  async function chainStatus() {
    const v = lastVerify || (await verifyChain());
    return { chain_broken: !v.ok, halted, entries: v.entries, first_bad_id: v.firstBadId };
  }
  // The operator has looked at the break: writes resume and that same break no longer halts.
  async function clearHalt() {
    await ready;
    const was = halted;
    // the break found may have been found by another node: acknowledge the one there is now
    if (sharedStore) lastVerify = await ledger.verifyChain();
    halted = false;
    await writeState('halted', '0');
    if (lastVerify && !lastVerify.ok) await writeState('acknowledged_bad_id', String(lastVerify.firstBadId));
    haltChanged();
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
  const listening = (key) => Boolean(io && io.sockets.adapter.rooms.has(userChannel(key)));
  // With several nodes the owner's sockets may sit on any of them: the others are told too.
  function balancePush(key, detail, balanceCents) {
    if (listening(key)) pushTo(key, 'credit_balance', { balance: fromCents(balanceCents), pricing: pricingRecord, ...detail });
    if (sharedStore && io) io.serverSideEmit('dize:credits', key, detail || null);
  }
  // Another node wrote an entry: its balance comes from the store.
  async function remoteBalancePush(key, detail) {
    if (!listening(key)) return;
    const balance = fromCents(await ledger.balanceCents(key));
    const payload = { balance, pricing: pricingRecord };
    if (detail) Object.assign(payload, detail);
    pushTo(key, 'credit_balance', payload);
  }

  // The out-of-credits check before each message reads the balance from the store when other
  // nodes share it; a balance read or written here lately stands in for that read (messages cost
  // nothing themselves, so a check a moment late only lets a message or two by). With the adapter
  // every other node's entry is announced here and forgets the balance at once.
  const BALANCE_FRESH_MS = sharedStore && io ? 30000 : 2000;
  const recentBalance = new Map(); // key -> { cents, at }
  function rememberBalance(key, cents) {
    if (recentBalance.size > 10000) recentBalance.clear();
    recentBalance.set(key, { cents, at: performance.now() });
  }
  async function balanceForCheck(key) {
    const seen = recentBalance.get(key);
    if (seen && performance.now() - seen.at < BALANCE_FRESH_MS) return seen.cents;
    const cents = await ledger.balanceCents(key);
    rememberBalance(key, cents);
    return cents;
  }

  // After a committed append: tell the owner's sockets and the listeners.
  function publish(row, meta) {
    rememberBalance(row.codename_key, row.balance_after_cents);
    const entry = toEntry(row, meta);
    if (row.delta_cents < 0) {
      balancePush(row.codename_key, { debit: { delta: entry.delta, reason: entry.reason, meta: entry.meta || undefined } }, row.balance_after_cents);
    } else {
      exhausted.delete(row.codename_key);
      balancePush(row.codename_key, { credit: { delta: entry.delta, reason: entry.reason, reference: entry.reference || undefined } }, row.balance_after_cents);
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
  // Each runs inside a ledger transaction `tx`: the balance check (or the idempotency look-up) and
  // the append happen under the chain's lock, so two nodes never both append the same next entry.
  async function debitRow(tx, key, codename, reason, cents, meta) {
    const balance = await ledger.balanceCents(key, tx);
    if (halted) return { ok: false, halted: true, balance };
    if (balance < cents) return { ok: false, balance };
    const row = await ledger.append({ key, codename, createdAt: nowIso(), reason, deltaCents: -cents, meta, roomId: roomOf(meta) }, tx);
    return { ok: true, row, meta, balance: row.balance_after_cents };
  }

  async function creditRow(tx, key, codename, reason, cents, meta, idemKey, reference) {
    const balance = await ledger.balanceCents(key, tx); // takes the lock before the look-up
    if (idemKey != null) {
      const existing = await ledger.findByIdemKey(idemKey, tx);
      if (existing) return { duplicate: true, row: existing, balance };
    }
    if (halted) return { halted: true, balance };
    const row = await ledger.append({
      key, codename, createdAt: nowIso(), reason, deltaCents: cents, meta, reference, roomId: roomOf(meta), idemKey,
    }, tx);
    return { row, balance: row.balance_after_cents };
  }

  async function debit(codename, reason, amount, meta = null) {
    const cents = checkArgs(codename, reason, amount);
    await ready;
    const key = keyOf(codename);
    const name = normalizeCodename(codename);
    const out = await ledger.transaction(async (tx) => {
      const grant = await grantRow(tx, key, name);
      return { grant, ...(await debitRow(tx, key, name, reason, cents, meta)) };
    });
    granted(key, out.grant);
    const balance = fromCents(out.balance);
    if (!out.ok) return out.halted ? { ok: false, balance, halted: true } : { ok: false, balance };
    return { ok: true, entry: publish(out.row, out.meta), balance };
  }

  async function credit(codename, reason, amount, meta = null, idempotencyKey = null, reference = null) {
    const cents = checkArgs(codename, reason, amount);
    if (idempotencyKey != null && (typeof idempotencyKey !== 'string' || idempotencyKey === '')) {
      throw new TypeError('credits: idempotency key must be a non-empty text');
    }
    await ready;
    const key = keyOf(codename);
    const out = await ledger.transaction((tx) => creditRow(tx, key, normalizeCodename(codename), reason, cents, meta, idempotencyKey, reference));
    const balance = fromCents(out.balance);
    if (out.halted) return { ok: false, balance, halted: true, duplicate: false };
    if (out.duplicate) return { ok: true, entry: toEntry(out.row), balance, duplicate: true };
    return { ok: true, entry: publish(out.row), balance, duplicate: false };
  }

  // The free allotment, once per codename and UTC day, on the first activity of the day.
  const grantedDay = new Map();
  // Inside a transaction: { day, row } (row null when another node or an earlier run granted it),
  // or null when nothing is due.
  async function grantRow(tx, key, codename) {
    const day = today();
    if (grantedDay.get(key) === day || config.freeDailyGrant <= 0) return null;
    const out = await creditRow(tx, key, codename, 'daily_grant', toCents(config.freeDailyGrant), { day }, `daily_grant:${key}:${day}`, null);
    if (out.halted) return null;
    return { day, row: out.duplicate ? null : out.row };
  }
  // After the transaction committed.
  function granted(key, grant) {
    if (!grant) return;
    grantedDay.set(key, grant.day);
    if (grant.row) publish(grant.row);
  }
  async function grantIfDue(key, codename) {
    await ready;
    if (grantedDay.get(key) === today() || config.freeDailyGrant <= 0) return;
    granted(key, await ledger.transaction((tx) => grantRow(tx, key, codename)));
  }

  // --- reading ---------------------------------------------------------------------------------
  async function history(codename, limit) {
    return (await ledger.recent(keyOf(codename), limit)).map((row) => toEntry(row));
  }
  async function roomSessions(codename, limit) {
    await ready;
    const rows = await store.all(
      'SELECT room_id, joined_at, left_at FROM credit_room_sessions WHERE codename_key = ? ORDER BY id DESC LIMIT ?',
      [keyOf(codename), limit],
    );
    const now = clock();
    return rows.map((r) => ({
      room_id: r.room_id,
      joined_at: new Date(r.joined_at).toISOString(),
      left_at: r.left_at == null ? null : new Date(r.left_at).toISOString(),
      duration_sec: Math.max(0, Math.round(((r.left_at ?? now) - r.joined_at) / 1000)),
    }));
  }

  // --- room sessions (join to leave) -----------------------------------------------------------
  const closeSession = (id) => store.run('UPDATE credit_room_sessions SET left_at = ? WHERE id = ? AND left_at IS NULL', [clock(), id]);
  async function endSession(socket) {
    const id = socket.data.creditsSessionId;
    socket.data.creditsSessionId = null;
    socket.data.creditsRoom = null;
    if (id) await closeSession(id);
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
        if (s.data.creditsSessionId) endSession(s).catch(logError('session close failed'));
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
      await ready;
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
      // A chunk locks the chains it charges until it commits: in one order everywhere, two
      // transactions never wait for each other's locks.
      if (store.engine === 'postgres') list.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
      for (let i = 0; i < list.length;) {
        if (i > 0) await new Promise((resolve) => setImmediate(resolve));
        i = await chargeChunk(list, i, now);
      }
      // Forget pairs nobody has been in for a day.
      if (pairs.size > present.size) {
        for (const [id, st] of pairs) if (st.lastSeen === null && now - st.leftAt > 86400000) pairs.delete(id);
      }
    })().finally(() => { metering = null; });
    return metering;
  }

  // Charges pairs from `from` on, in one transaction, until the list ends or the turn has used its
  // time budget; returns where it stopped. The pairs' new states are kept aside and take effect
  // once the transaction has committed.
  async function chargeChunk(list, from, now) {
    let reached = from;
    let out;
    try {
      out = await ledger.transaction(async (tx) => {
        const written = [];
        const failed = [];
        const grants = [];
        const states = new Map();
        const started = performance.now();
        let next = from;
        for (; next < list.length; next++) {
          if (next - from >= METER_MIN_BATCH && (next - from) % 32 === 0 && performance.now() - started > METER_SLICE_MS) break;
          reached = next;
          const [id, p] = list[next];
          const g = await grantRow(tx, p.key, p.codename);
          if (g) {
            grants.push([p.key, g]);
            if (g.row) written.push({ row: g.row });
          }
          const known = pairs.get(id);
          let st;
          if (known) st = { ...known };
          else st = { lastSeen: null, carriedMs: 0, cumulativeSec: (await ledger.lastRoomCharge(p.key, p.roomId, tx)).seconds, leftAt: now };
          states.set(id, st);
          let since = st.lastSeen === null ? Math.min(p.since, now) : st.lastSeen;
          if (metersCluster) {
            // another node metered this pair since: what it charged is not charged again
            const charged = await ledger.lastRoomCharge(p.key, p.roomId, tx);
            if (charged.at > since) {
              since = Math.min(charged.at, now);
              st.carriedMs = 0;
              st.cumulativeSec = charged.seconds;
            }
          }
          st.lastSeen = now;
          st.leftAt = now;
          const accrued = st.carriedMs + Math.max(0, now - since);
          const minutes = Math.floor(accrued / 60000);
          st.carriedMs = accrued - minutes * 60000;
          if (minutes < 1 || rateCents <= 0) continue;
          const cumulative = st.cumulativeSec + minutes * 60;
          const d = await debitRow(tx, p.key, p.codename, 'bubble_time', rateCents * minutes, {
            room_id: p.roomId,
            cumulative_room_sec: cumulative,
            rate_tvc_per_min: config.bubbleTimePerMin,
          });
          if (d.ok) {
            st.cumulativeSec = cumulative;
            written.push(d);
          } else if (!d.halted) {
            // Unpaid time is not owed later; the carried part starts again.
            st.carriedMs = 0;
            failed.push(p.key);
          }
        }
        return { next, written, failed, grants, states };
      });
    } catch (err) {
      log.error(`credits: metering chunk failed: ${err.stack || err}`);
      return Math.max(reached, from + 1);
    }
    for (const [id, st] of out.states) pairs.set(id, st);
    for (const [key, g] of out.grants) grantedDay.set(key, g.day);
    for (const w of out.written) publish(w.row, w.meta);
    for (const key of out.failed) {
      if (exhausted.has(key)) continue;
      exhausted.add(key);
      pushTo(key, 'credits_exhausted', { message: EXHAUSTED_MESSAGE });
    }
    return out.next;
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
        readState('halted').then((value) => { halted = value === '1'; }, logError('reading the halt failed'));
      });
      // Another node wrote an entry of this key: its sockets here hear the balance from the store.
      io.on('dize:credits', (key, detail) => {
        if (typeof key !== 'string') return;
        recentBalance.delete(key);
        const known = detail && typeof detail === 'object' ? detail : null;
        if (known?.credit) exhausted.delete(key);
        remoteBalancePush(key, known).catch(logError('balance push failed'));
      });
    }
    io.on('connection', (socket) => {
      const limiter = limits.forSocket(() => ({
        accountId: socket.data.identity ? socket.data.identity.accountId : socket.data.accountId,
        address: socket.data.address,
      }));
      // This socket's credit work, one piece after another, so that what it hears keeps the order
      // of what it asked.
      let queue = Promise.resolve();
      const inTurn = (fn) => {
        const p = queue.then(fn);
        queue = p.catch(() => {});
        return p;
      };

      socket.on('get_credits', () => {
        if (!limiter.allow('get_credits')) {
          if (limiter.shouldNotify('get_credits')) socket.emit('rate_limited', { event: 'get_credits' });
          return;
        }
        inTurn(async () => {
          const identity = await sessions.resolve(socket.data.sessionHash);
          if (!identity) {
            socket.emit('credit_error', { error: 'Sign in to see your credits.' });
            return;
          }
          const key = identify(socket, identity);
          await grantIfDue(key, identity.codename);
          socket.emit('credit_balance', { balance: fromCents(await ledger.balanceCents(key)), pricing: pricingRecord });
        }).catch((err) => {
          log.error(`credits: get_credits failed: ${err.stack || err}`);
          socket.emit('credit_error', { error: 'The service could not read your balance.' });
        });
      });

      // Runs after the room protocol's own handler: a successful join has set roomId and identity.
      // A join that asks the other nodes first finishes later (realtime.js holds the socket's
      // events meanwhile): it is booked once it has.
      socket.on('join_room', (payload) => {
        const held = socket.data.held;
        inTurn(async () => {
          if (held) await held;
          await bookJoin(payload);
        }).catch(logError('join bookkeeping failed'));
      });
      async function bookJoin(payload) {
        await ready;
        const roomId = socket.data.roomId;
        const identity = socket.data.identity;
        // only a join that took effect (the room protocol refuses or limits the others)
        if (!roomId || !identity || !payload || payload.roomId !== roomId || !limiter.allow('join_room')) return;
        const key = identify(socket, identity);
        if (socket.data.creditsRoom !== roomId) {
          await endSession(socket);
          const now = clock();
          socket.data.creditsRoom = roomId;
          socket.data.creditsJoinedAt = now;
          const { rows } = await store.run(
            'INSERT INTO credit_room_sessions (codename_key, room_id, joined_at) VALUES (?, ?, ?) RETURNING id', [key, roomId, now],
          );
          // the socket left meanwhile: its session ends where it began
          if (socket.disconnected || socket.data.creditsRoom !== roomId) await closeSession(rows[0].id);
          else socket.data.creditsSessionId = rows[0].id;
        }
        await grantIfDue(key, identity.codename);
        socket.emit('joined_room', { room: roomId });
        socket.emit('credit_balance', { balance: fromCents(await ledger.balanceCents(key)), pricing: pricingRecord });
      }

      // Out of credits: messages stop until a top-up or the next daily grant. Reading, staying in
      // the room and everything else go on; unpaid room time is simply not charged. While a check
      // is under way, the socket's later events wait behind it, so that none overtakes a message.
      let checking = null;
      socket.use((packet, next) => {
        const needsCheck = packet[0] === 'dize_message' && socket.data.identity && socket.data.roomId && !halted && rateCents > 0;
        if (!needsCheck && !checking) return next();
        const identity = socket.data.identity;
        const p = (checking || Promise.resolve()).then(async () => {
          if (!needsCheck) return next();
          try {
            const key = keyOf(identity.codename);
            await grantIfDue(key, identity.codename);
            if ((await balanceForCheck(key)) >= rateCents) return next();
          } catch (err) {
            log.error(`credits: balance check failed: ${err.stack || err}`);
            return next();
          }
          const now = performance.now();
          if (!(now - (socket.data.creditsNoticeAt ?? -Infinity) < EXHAUSTED_NOTICE_MS)) {
            socket.data.creditsNoticeAt = now;
            socket.emit('credits_exhausted', { message: EXHAUSTED_MESSAGE });
          }
        }).catch(logError('balance check failed'));
        checking = p;
        p.finally(() => {
          if (checking === p) checking = null;
        });
      });

      socket.on('disconnect', () => {
        inTurn(() => endSession(socket)).catch(logError('session close failed'));
      });
    });
  }

  // --- timers ----------------------------------------------------------------------------------
  let meterTimer = null;
  let verifyTimer = null;
  let verifying = null;
  function verifyInBackground() {
    verifying ||= verifyChain().catch(logError('chain verification failed')).finally(() => { verifying = null; });
    return verifying;
  }
  function start({ meterIntervalMs = config.meterIntervalMs, verifyIntervalMs = config.verifyIntervalMs } = {}) {
    verifyInBackground();
    if (meterIntervalMs > 0) meterTimer = setInterval(() => meter().catch(logError('meter')), meterIntervalMs);
    if (verifyIntervalMs > 0) verifyTimer = setInterval(verifyInBackground, verifyIntervalMs);
  }
  async function stop() {
    clearInterval(meterTimer);
    clearInterval(verifyTimer);
    if (metering) await metering.catch(() => {});
    if (verifying) await verifying;
    await ready.catch(() => {});
  }

  return {
    config,
    events,
    pricing: () => pricingRecord,
    balance: async (codename) => fromCents(await ledger.balanceCents(keyOf(codename))),
    debit,
    credit,
    grantIfDue: (codename) => grantIfDue(keyOf(codename), normalizeCodename(codename)),
    verifyChain,
    chainStatus,
    clearHalt,
    isHalted: () => halted,
    history,
    activitySince: async (sinceMs) => (await ledger.activitySince(new Date(sinceMs).toISOString())).map((row) => ({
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

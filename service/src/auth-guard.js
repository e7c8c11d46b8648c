'use strict';
// Who may try a password or a recovery code, and when. Policy:
//  - an attempt is counted as a failure before anything is hashed, and taken back if it succeeds;
//  - a codename is locked per address: failures from one address lock that address out of that
//    codename only, so a stranger elsewhere cannot lock the owner out;
//  - one attempt per codename and address is checked at a time, and the hashes of one codename run
//    one after another, so parallel guesses never pile up hashes;
//  - an address with many failures across codenames is slowed down (one attempt per `spacingMs`),
//    never walled off: everybody behind a shared address (loopback, a tunnel, a NAT) still gets in;
//  - sign-ups are limited per address.
// Counts live in the store (throttle-store), shared by every node; in-flight marks in memory.
const { createKeyedLanes } = require('./work-queue');

class ThrottledError extends Error {
  constructor(message, retryAfterMs) {
    super(message);
    this.retryAfterSeconds = Math.max(1, Math.ceil(retryAfterMs / 1000));
  }
}

const DEFAULT_AUTH_LIMITS = {
  // failures per codename and address before that pair is locked out
  pair: { limit: 10, windowMs: 15 * 60000 },
  // failures per address across codenames before its attempts are spaced out
  address: { limit: 50, windowMs: 15 * 60000, spacingMs: 2000 },
  // sign-ups per address
  signup: { limit: 30, windowMs: 60 * 60000 },
};

function waitText(ms) {
  if (ms < 60000) {
    const s = Math.max(1, Math.ceil(ms / 1000));
    return `${s} second${s === 1 ? '' : 's'}`;
  }
  const m = Math.ceil(ms / 60000);
  return `${m} minute${m === 1 ? '' : 's'}`;
}

function createAuthGuard({ store, clock, limits = {} }) {
  const pair = { ...DEFAULT_AUTH_LIMITS.pair, ...limits.pair };
  const address = { ...DEFAULT_AUTH_LIMITS.address, ...limits.address };
  const signup = { ...DEFAULT_AUTH_LIMITS.signup, ...limits.signup };
  const inFlight = new Set();
  const locked = new Map(); // pair key -> end of its lock
  const lastAttempt = new Map(); // address -> time of its last attempt while slowed down
  const inLane = createKeyedLanes();

  const keys = (kind, codenameKey, addr) => ({
    pair: JSON.stringify([kind, 'pair', codenameKey, addr]),
    address: JSON.stringify(['auth', 'address', addr]),
  });

  // Admits one attempt, or throws ThrottledError. The returned ticket must be settled exactly once:
  // succeeded() clears the pair's failures, failed() keeps the counted failure, neutral() takes the
  // count back (the attempt never reached a secret, e.g. a legacy codename without a password).
  async function begin(kind, codenameKey, addr) {
    const k = keys(kind, codenameKey, addr);
    if (inFlight.has(k.pair)) {
      throw new ThrottledError('Another attempt for this codename is still being checked. Try again in a moment.', 1000);
    }
    const now = clock();
    // a pair found locked is refused from memory until its lock ends: a flood costs no query
    const lockedUntil = locked.get(k.pair);
    if (lockedUntil > now) {
      throw new ThrottledError(`Too many failed attempts. Try again in ${waitText(lockedUntil - now)}.`, lockedUntil - now);
    }
    // marked before the first wait on the store, so that a second attempt of the pair is refused
    inFlight.add(k.pair);
    let rows;
    try {
      const p = await store.recent(k.pair, pair.windowMs);
      if (p.n >= pair.limit) {
        const wait = pair.windowMs - (now - p.oldest);
        locked.set(k.pair, now + wait);
        throw new ThrottledError(`Too many failed attempts. Try again in ${waitText(wait)}.`, wait);
      }
      const a = await store.recent(k.address, address.windowMs);
      if (a.n >= address.limit) {
        const last = lastAttempt.get(addr);
        if (last !== undefined && now - last < address.spacingMs) {
          const wait = address.spacingMs - (now - last);
          throw new ThrottledError(`Too many failed attempts from your network. Try again in ${waitText(wait)}.`, wait);
        }
        lastAttempt.set(addr, now);
      }
      rows = [await store.add(k.pair), await store.add(k.address)];
    } catch (err) {
      inFlight.delete(k.pair);
      throw err;
    }
    let settled = false;
    const settle = async (fn) => {
      if (settled) return;
      settled = true;
      inFlight.delete(k.pair);
      await fn();
    };
    return {
      succeeded: () => settle(async () => {
        await store.clear(k.pair);
        await store.remove(rows[1]);
      }),
      failed: () => settle(async () => {}),
      neutral: () => settle(() => Promise.all(rows.map((r) => store.remove(r)))),
    };
  }

  return {
    begin,
    // Runs the hashing work of one codename one job at a time.
    inCodenameLane: (codenameKey, fn) => inLane(codenameKey, fn),
    // Counts a sign-up of the address, or throws ThrottledError when it has had its share.
    async admitSignup(addr) {
      const key = JSON.stringify(['signup', 'address', addr]);
      const s = await store.recent(key, signup.windowMs);
      if (s.n >= signup.limit) {
        const wait = signup.windowMs - (clock() - s.oldest);
        throw new ThrottledError(`Too many new accounts from your network. Try again in ${waitText(wait)}.`, wait);
      }
      await store.add(key);
    },
    async sweep() {
      await store.sweep(Math.max(pair.windowMs, address.windowMs, signup.windowMs));
      const now = clock();
      for (const [addr, at] of lastAttempt) if (now - at > address.spacingMs) lastAttempt.delete(addr);
      for (const [key, until] of locked) if (until <= now) locked.delete(key);
    },
  };
}

module.exports = { createAuthGuard, ThrottledError, DEFAULT_AUTH_LIMITS };

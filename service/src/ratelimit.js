'use strict';
// Token buckets per event, per socket, per account and per address.

class TokenBucket {
  constructor({ capacity, refillPerSecond }, now) {
    this.capacity = capacity;
    this.rate = refillPerSecond / 1000;
    this.tokens = capacity;
    this.stamp = now;
  }
  refill(now) {
    this.tokens = Math.min(this.capacity, this.tokens + Math.max(0, now - this.stamp) * this.rate);
    this.stamp = now;
  }
  take(now) {
    this.refill(now);
    if (this.tokens < 1) return false;
    this.tokens -= 1;
    return true;
  }
}

const DEFAULT_SOCKET_LIMITS = {
  join_room: { capacity: 5, refillPerSecond: 0.5 },
  dize_message: { capacity: 20, refillPerSecond: 10 },
  update_purge: { capacity: 5, refillPerSecond: 0.2 },
  pop_bubble: { capacity: 20, refillPerSecond: 5 },
  dize_photo: { capacity: 4, refillPerSecond: 0.5 },
  send_gift: { capacity: 6, refillPerSecond: 1 },
};

// The same events across every socket of one account, and of one address (several people may share
// an address: loopback, a tunnel, a NAT, so these are wider).
const DEFAULT_ACCOUNT_LIMITS = {
  join_room: { capacity: 10, refillPerSecond: 1 },
  dize_message: { capacity: 20, refillPerSecond: 10 },
  update_purge: { capacity: 5, refillPerSecond: 0.2 },
  pop_bubble: { capacity: 20, refillPerSecond: 5 },
};
const DEFAULT_ADDRESS_LIMITS = {
  join_room: { capacity: 60, refillPerSecond: 10 },
  dize_message: { capacity: 200, refillPerSecond: 100 },
  update_purge: { capacity: 20, refillPerSecond: 2 },
  pop_bubble: { capacity: 100, refillPerSecond: 50 },
};
// Open sockets at once.
const DEFAULT_CONNECTION_LIMITS = { perAddress: 64, perAccount: 16 };

// Buckets per socket, per account and per address for each event that has limits. Any event handler
// can be put behind them: `define` adds the limits of a new event, `forSocket(...).allow(event)`
// spends a token from each of the three (and from none when one of them is empty).
function createEventLimits({ socket = DEFAULT_SOCKET_LIMITS, account = DEFAULT_ACCOUNT_LIMITS, address = DEFAULT_ADDRESS_LIMITS } = {}, clock) {
  const scopes = { socket: { ...socket }, account: { ...account }, address: { ...address } };
  const shared = new Map(); // "scope\nevent\nkey" -> bucket, for accounts and addresses
  // With several nodes, what this node spends from account and address buckets is told to the
  // others now and then (takeSpends / spentElsewhere), so that those limits hold across nodes.
  let spends = null; // "scope\nevent\nkey" -> tokens spent here since the last takeSpends

  function sharedBucket(scope, event, key) {
    const spec = scopes[scope][event];
    if (!spec || key === null || key === undefined) return null;
    const id = `${scope}\n${event}\n${key}`;
    let bucket = shared.get(id);
    if (!bucket) shared.set(id, (bucket = new TokenBucket(spec, clock())));
    return bucket;
  }

  return {
    define(event, limits) {
      for (const scope of Object.keys(scopes)) if (limits[scope]) scopes[scope][event] = limits[scope];
    },
    // identity(): { accountId, address } of the socket at the moment of the event.
    forSocket(identity) {
      const own = new Map();
      const lastNotice = new Map();
      return {
        allow(event) {
          const now = clock();
          const { accountId, address: addr } = identity();
          const buckets = [];
          if (scopes.socket[event]) {
            if (!own.has(event)) own.set(event, new TokenBucket(scopes.socket[event], now));
            buckets.push(own.get(event));
          }
          for (const b of [sharedBucket('account', event, accountId), sharedBucket('address', event, addr)]) if (b) buckets.push(b);
          for (const b of buckets) b.refill(now);
          if (buckets.some((b) => b.tokens < 1)) return false;
          for (const b of buckets) b.tokens -= 1;
          if (spends) {
            for (const [scope, key] of [['account', accountId], ['address', addr]]) {
              if (!scopes[scope][event] || key === null || key === undefined) continue;
              const id = `${scope}\n${event}\n${key}`;
              spends.set(id, (spends.get(id) || 0) + 1);
            }
          }
          return true;
        },
        // A refusal is reported at most once a second per event, so a flood does not become a
        // flood of notices.
        shouldNotify(event) {
          const now = clock();
          const last = lastNotice.get(event);
          if (last !== undefined && now - last < 1000) return false;
          lastNotice.set(event, now);
          return true;
        },
      };
    },
    shareSpends() {
      spends ||= new Map();
    },
    // [[bucket id, tokens]] spent here since the last call.
    takeSpends() {
      if (!spends || spends.size === 0) return [];
      const out = [...spends];
      spends.clear();
      return out;
    },
    // Tokens another node spent from the same account and address buckets. Never below empty:
    // what was spent elsewhere delays this node's next event, it does not bar it for long.
    spentElsewhere(list) {
      if (!Array.isArray(list)) return;
      const now = clock();
      for (const entry of list) {
        if (!Array.isArray(entry) || typeof entry[0] !== 'string' || !Number.isSafeInteger(entry[1]) || entry[1] < 1) continue;
        const [scope, event, ...rest] = entry[0].split('\n');
        if ((scope !== 'account' && scope !== 'address') || !scopes[scope][event]) continue;
        const key = rest.join('\n');
        const bucket = sharedBucket(scope, event, scope === 'account' ? Number(key) : key);
        if (!bucket) continue;
        bucket.refill(now);
        bucket.tokens = Math.max(0, bucket.tokens - entry[1]);
      }
    },
    // Drops shared buckets that have filled up again: they hold nothing a fresh one would not.
    sweep() {
      const now = clock();
      for (const [id, bucket] of shared) {
        bucket.refill(now);
        if (bucket.tokens >= bucket.capacity) shared.delete(id);
      }
    },
  };
}

// Failures in a sliding window per key (e.g. payment verifications per address).
function createFailureThrottle({ limit, windowMs }, clock) {
  const failures = new Map();
  function prune(key, now) {
    const list = failures.get(key);
    if (!list) return [];
    while (list.length && now - list[0] >= windowMs) list.shift();
    if (!list.length) failures.delete(key);
    return list;
  }
  return {
    // milliseconds until the key may try again, 0 when it may now
    retryAfter(key) {
      const now = clock();
      const list = prune(key, now);
      return list.length >= limit ? windowMs - (now - list[0]) : 0;
    },
    fail(key) {
      const now = clock();
      prune(key, now);
      const list = failures.get(key) || [];
      list.push(now);
      failures.set(key, list);
    },
    clear(key) {
      failures.delete(key);
    },
    sweep() {
      const now = clock();
      for (const key of [...failures.keys()]) prune(key, now);
    },
  };
}

module.exports = {
  TokenBucket,
  createFailureThrottle,
  createEventLimits,
  DEFAULT_SOCKET_LIMITS,
  DEFAULT_ACCOUNT_LIMITS,
  DEFAULT_ADDRESS_LIMITS,
  DEFAULT_CONNECTION_LIMITS,
};

'use strict';
// Token buckets (per socket and event) and a failure throttle (per codename and per address).

class TokenBucket {
  constructor({ capacity, refillPerSecond }, now) {
    this.capacity = capacity;
    this.rate = refillPerSecond / 1000;
    this.tokens = capacity;
    this.stamp = now;
  }
  take(now) {
    this.tokens = Math.min(this.capacity, this.tokens + Math.max(0, now - this.stamp) * this.rate);
    this.stamp = now;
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

// One per socket. `allow(event)` spends a token; a refusal is reported to the caller at most once
// a second per event so that a flood does not turn into a flood of notices.
function createSocketLimiter(limits, clock) {
  const buckets = new Map();
  const lastNotice = new Map();
  return {
    allow(event) {
      const spec = limits[event];
      if (!spec) return true;
      let bucket = buckets.get(event);
      if (!bucket) buckets.set(event, (bucket = new TokenBucket(spec, clock())));
      return bucket.take(clock());
    },
    shouldNotify(event) {
      const now = clock();
      const last = lastNotice.get(event);
      if (last !== undefined && now - last < 1000) return false;
      lastNotice.set(event, now);
      return true;
    },
  };
}

// Counts failures in a sliding window per key; a key over its limit is blocked until its oldest
// failure leaves the window.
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

module.exports = { TokenBucket, createSocketLimiter, createFailureThrottle, DEFAULT_SOCKET_LIMITS };

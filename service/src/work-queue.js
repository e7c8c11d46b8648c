'use strict';
// A bounded queue for costly work (password hashing, and whatever else wants one): at most
// `concurrency` jobs run at once and at most `maxQueued` wait; beyond that the caller is refused at
// once with a QueueFullError, so a flood costs a refusal instead of a growing backlog.

class QueueFullError extends Error {
  constructor(retryAfterSeconds) {
    super('The service is busy. Try again in a moment.');
    this.retryAfterSeconds = retryAfterSeconds;
  }
}

function createWorkQueue({ concurrency = 2, maxQueued = 16 } = {}) {
  const waiting = [];
  let running = 0;
  let done = 0;
  let refused = 0;
  let averageMs = 100;

  function next() {
    while (running < concurrency && waiting.length) {
      const job = waiting.shift();
      running += 1;
      const started = Date.now();
      Promise.resolve()
        .then(job.fn)
        .then(job.resolve, job.reject)
        .finally(() => {
          running -= 1;
          done += 1;
          averageMs = averageMs * 0.8 + (Date.now() - started) * 0.2;
          next();
        });
    }
  }

  return {
    run(fn) {
      if (running >= concurrency && waiting.length >= maxQueued) {
        refused += 1;
        const seconds = Math.max(1, Math.ceil(((waiting.length / concurrency) + 1) * averageMs / 1000));
        return Promise.reject(new QueueFullError(seconds));
      }
      return new Promise((resolve, reject) => {
        waiting.push({ fn, resolve, reject });
        next();
      });
    },
    stats: () => ({ running, queued: waiting.length, done, refused }),
  };
}

// Runs the jobs of one key one after another (jobs of different keys still run side by side).
function createKeyedLanes() {
  const tails = new Map();
  return function inLane(key, fn) {
    const before = tails.get(key) || Promise.resolve();
    const result = before.then(fn);
    const tail = result.catch(() => {});
    tails.set(key, tail);
    tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key);
    });
    return result;
  };
}

module.exports = { createWorkQueue, createKeyedLanes, QueueFullError };

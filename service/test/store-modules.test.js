'use strict';
// Modules that keep their data through the store, run on both engines: what one node writes, another
// node over the same store sees, and two nodes writing at once both end well.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { ENGINES, freshStore } = require('./engines');
const { createWaitlist } = require('../src/waitlist');
const { createOperatorAuth, hashSecret, OPERATOR_COOKIE } = require('../src/operator-auth');
const { createChainGuard } = require('../src/chain-guard');
const { createFailureThrottle } = require('../src/ratelimit');
const { manualClock } = require('./support');
const { createWorkQueue } = require('../src/work-queue');

// A module's handler behind its own HTTP server, as one node would serve it.
async function serve(handle) {
  const server = http.createServer((req, res) => handle(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    port: server.address().port,
    post: async (path, body) => {
      const res = await fetch(url + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      return { status: res.status, json: await res.json() };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

for (const engine of ENGINES) {
  test(`${engine.name}: the waitlist keeps one row per address across nodes`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    const nodes = [];
    for (let i = 0; i < 2; i++) {
      const waitlist = createWaitlist({ store, clock, throttle: createFailureThrottle({ limit: 100, windowMs: 60000 }, clock) });
      nodes.push(await serve((req, res) => waitlist.handle(req, res)));
    }
    try {
      const cases = [
        [0, { email: 'Ada@Example.org' }, false],
        [1, { email: 'ada@example.ORG', platform: 'linux' }, true], // same address, another node: adds the platform
        [0, { email: 'ada@example.org' }, true], // "any platform" keeps the choice
      ];
      for (const [node, body, already] of cases) {
        assert.deepEqual((await nodes[node].post('/api/waitlist', body)).json, { ok: true, alreadyOnList: already });
      }
      // both nodes at once with a new address: one adds it, the other finds it
      const both = await Promise.all(nodes.map((n) => n.post('/api/waitlist', { email: 'grace@example.org', platform: 'mac' })));
      assert.deepEqual(both.map((r) => r.json.alreadyOnList).sort(), [false, true]);
      assert.deepEqual(await store.all('SELECT email, email_key, platform FROM waitlist ORDER BY id'), [
        { email: 'Ada@Example.org', email_key: 'ada@example.org', platform: 'linux' },
        { email: 'grace@example.org', email_key: 'grace@example.org', platform: 'mac' },
      ]);
    } finally {
      for (const n of nodes) await n.close();
      await store.close();
      cleanup();
    }
  });
}

for (const engine of ENGINES) {
  test(`${engine.name}: an operator signed in through one node is signed in on all, until a logout on any`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    const secretHash = await hashSecret('operator secret', 1 << 10);
    const quiet = { info() {}, warn() {}, error() {} };
    const nodes = [];
    for (let i = 0; i < 2; i++) {
      const throttle = createFailureThrottle({ limit: 10, windowMs: 60000 }, clock);
      nodes.push(createOperatorAuth({ store, clock, secretHash, secureCookies: false, throttle, hashQueue: createWorkQueue(), log: quiet }));
    }
    const server = await serve((req, res) => (req.url === '/admin/login' ? nodes[0].signIn(req, res) : nodes[1].logout(req, res)));
    try {
      const url = `http://127.0.0.1:${server.port}`;
      const res = await fetch(`${url}/admin/login`, {
        redirect: 'manual',
        headers: { authorization: `Basic ${Buffer.from('operator:operator secret').toString('base64')}` },
      });
      assert.equal(res.status, 303);
      const cookie = res.headers.getSetCookie().map((c) => c.split(';')[0]).find((c) => c.startsWith(`${OPERATOR_COOKIE}=`));
      const req = { headers: { cookie } };
      const onFirst = await nodes[0].session(req);
      assert.ok(typeof onFirst === 'string' && onFirst.length > 0, 'a live session');
      assert.equal(await nodes[1].session(req), onFirst);
      assert.equal((await fetch(`${url}/admin/logout`, { method: 'POST', redirect: 'manual', headers: { cookie } })).status, 303);
      assert.equal(await nodes[0].session(req), null);
      assert.deepEqual(await store.all('SELECT token_hash FROM operator_sessions'), []);
    } finally {
      await server.close();
      await store.close();
      cleanup();
    }
  });
}

for (const engine of ENGINES) {
  test(`${engine.name}: a chain halt found by one node shows on the other, and clearing it there acknowledges it for both`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    const quiet = { info() {}, warn() {}, error() {} };
    // a ledger whose chain is broken at entry 7
    const ledger = { verifyChain: async () => ({ ok: false, entries: 9, firstBadId: 7 }) };
    const [one, two] = [0, 1].map(() => createChainGuard({ ledger, store, clock, log: quiet, checkMs: 3600000 }));
    try {
      // each node checks when it starts; both find the break, one halt is stored
      await Promise.all([one.verify(), two.verify()]);
      assert.deepEqual([(await two.status()).state, (await two.status()).first_bad_id], ['halted', 7]);
      assert.equal(await two.clear(), true);
      assert.equal((await one.status()).state, 'acknowledged');
      await one.verify();
      assert.equal((await two.status()).state, 'acknowledged', 'the same break does not halt again');
    } finally {
      one.close();
      two.close();
      await store.close();
      cleanup();
    }
  });
}

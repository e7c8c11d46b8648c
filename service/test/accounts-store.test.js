'use strict';
// Accounts and sessions over the store, on both engines, as two nodes sharing one database: what one
// node signs up or signs in, the other finds; what one revokes, the other no longer accepts.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { ENGINES, freshStore } = require('./engines');
const { openStore } = require('../src/store');
const { createAccounts } = require('../src/accounts');
const { createSessions, SESSION_TTL_MS } = require('../src/sessions');
const { manualClock } = require('./support');

const COST = 1 << 10;
const HOUR = 3600 * 1000;
// the stored form of a session token, computed here without the module
const tokenHash = (token) => crypto.createHash('sha256').update(token).digest('base64url');

// One database, two store handles on it: two nodes.
async function twoNodes(engine, clock) {
  const place = await freshStore(engine);
  const other = await openStore(place.options);
  const nodes = [];
  for (const store of [place.store, other]) {
    const accounts = createAccounts(store, clock, { passwordCost: COST });
    await accounts.init();
    nodes.push({ store, accounts, sessions: createSessions(store, clock) });
  }
  return {
    nodes,
    async close() {
      for (const n of nodes) await n.store.close();
      place.cleanup();
    },
  };
}

for (const engine of ENGINES) {
  test(`${engine.name}: accounts made on one node sign in on the other; secrets are swapped once`, { skip: engine.skip }, async () => {
    const clock = manualClock();
    const { nodes: [a, b], close } = await twoNodes(engine, clock);
    try {
      const made = await a.accounts.create('Ada', 'first password');
      assert.equal(made.account.codename, 'Ada');
      assert.equal(typeof made.account.id, 'number');
      assert.match(made.recoveryCode, /^[0-9A-HJKMNP-TV-Z]{22}$/);

      const found = await b.accounts.find('ａｄａ'); // fullwidth folds to the same codename
      assert.equal(found.id, made.account.id);
      assert.equal(await b.accounts.checkPassword(found, 'first password'), true);
      assert.equal(await b.accounts.checkPassword(found, 'first passworD'), false);
      assert.equal(await b.accounts.checkPassword(await b.accounts.find('nobody'), 'first password'), false);
      assert.equal(await b.accounts.create('ADA', 'other password'), null, 'taken in any form');

      // both nodes at once with one new codename: exactly one gets it
      const race = await Promise.all([a, b].map((n) => n.accounts.create('Grace', 'long enough')));
      assert.equal(race.filter(Boolean).length, 1);

      // the recovery code read loosely (lower case, dashes), then swapped on one node; the other node,
      // holding what it read before, cannot swap again
      const loose = made.recoveryCode.toLowerCase().replace(/(.{4})/g, '$1-');
      assert.equal(await a.accounts.checkRecoveryCode(found, loose), true);
      const seenByA = await a.accounts.find('Ada');
      const newCode = await b.accounts.replaceSecrets(found, 'second password');
      assert.match(newCode, /^[0-9A-HJKMNP-TV-Z]{22}$/);
      assert.equal(await a.accounts.replaceSecrets(seenByA, 'third password'), null);
      const now = await a.accounts.find('Ada');
      assert.equal(await a.accounts.checkRecoveryCode(now, made.recoveryCode), false);
      assert.equal(await a.accounts.checkRecoveryCode(now, newCode), true);
      assert.equal(await a.accounts.checkPassword(now, 'second password'), true);
      assert.equal(await a.accounts.checkPassword(now, 'first password'), false);

      // a legacy codename: no password until claimed, and claimed only once
      const legacy = await a.accounts.createLegacy('OldTimer');
      assert.equal(legacy.created, true);
      assert.equal(legacy.account.password_hash, null);
      assert.deepEqual((await b.accounts.createLegacy('oldtimer')).created, false);
      const claims = await Promise.all([a, b].map((n) => n.accounts.replaceSecrets(legacy.account, 'claimed it')));
      assert.equal(claims.filter(Boolean).length, 1);
    } finally {
      await close();
    }
  });
}

for (const engine of ENGINES) {
  test(`${engine.name}: a session made on one node resolves on the other until revoked or expired`, { skip: engine.skip }, async () => {
    const clock = manualClock();
    const { nodes: [a, b], close } = await twoNodes(engine, clock);
    try {
      const { account } = await a.accounts.create('Ada', 'first password');
      const { account: other } = await a.accounts.create('Bea', 'first password');
      const one = await a.sessions.create(account.id);
      assert.equal(one.tokenHash, tokenHash(one.token));
      assert.equal(b.sessions.hashFromCookieHeader(`x=1; tv_session=${one.token}`), tokenHash(one.token));
      assert.deepEqual(await b.store.all('SELECT token_hash FROM sessions'), [{ token_hash: tokenHash(one.token) }], 'only the hash is kept');
      assert.deepEqual(await b.sessions.resolve(tokenHash(one.token)), { accountId: account.id, codename: 'Ada' });

      // revoked on the other node: gone on both
      await b.sessions.revoke(one.tokenHash);
      assert.equal(await a.sessions.resolve(one.tokenHash), null);

      // sliding expiry: used within its lifetime it lives on, left alone it ends
      const two = await a.sessions.create(account.id);
      clock.advance(SESSION_TTL_MS - HOUR);
      assert.ok(await b.sessions.resolve(two.tokenHash));
      clock.advance(2 * HOUR);
      assert.ok(await a.sessions.resolve(two.tokenHash), 'refreshed by its last use');
      clock.advance(SESSION_TTL_MS);
      assert.equal(await b.sessions.resolve(two.tokenHash), null);

      // a recovery signs the account out everywhere; another account's session stays
      const three = await a.sessions.create(account.id);
      const four = await b.sessions.create(account.id);
      const theirs = await a.sessions.create(other.id);
      await b.sessions.revokeAccount(account.id);
      for (const s of [three, four]) assert.equal(await a.sessions.resolve(s.tokenHash), null);
      assert.deepEqual(await a.sessions.resolve(theirs.tokenHash), { accountId: other.id, codename: 'Bea' });

      // the sweep deletes expired rows only
      clock.advance(SESSION_TTL_MS + 1);
      const fresh = await b.sessions.create(other.id);
      await a.sessions.sweep();
      assert.deepEqual(await b.store.all('SELECT token_hash FROM sessions'), [{ token_hash: fresh.tokenHash }]);
      assert.equal(await a.sessions.resolve(null), null);
    } finally {
      await close();
    }
  });
}

for (const engine of ENGINES) {
  test(`${engine.name}: at start, older accounts move to folded codenames; on a clash the older account wins`, { skip: engine.skip }, async () => {
    const place = await freshStore(engine);
    const other = await openStore(place.options);
    try {
      // stored under the keys of an older version (lower-cased, not folded)
      const legacy = [['GROSS', 'gross'], ['groß', 'groß'], ['Straße', 'straße'], ['Ελένη', 'ελένη']];
      for (const [codename, key] of legacy) {
        await place.store.run(
          'INSERT INTO accounts (codename, codename_key, password_hash, created_at, updated_at) VALUES (?, ?, NULL, 0, 0)',
          [codename, key],
        );
      }
      // two nodes starting at once
      const [a, b] = [place.store, other].map((s) => createAccounts(s, Date.now, { passwordCost: COST }));
      await Promise.all([a.init(), b.init()]);
      assert.deepEqual(await other.all('SELECT codename, codename_key FROM accounts ORDER BY id'), [
        { codename: 'GROSS', codename_key: 'gross' },
        { codename: 'groß', codename_key: 'groß' }, // its folded key is GROSS's: it keeps its old one
        { codename: 'Straße', codename_key: 'strasse' },
        { codename: 'Ελένη', codename_key: 'ελένη' }, // already folded alike
      ]);
      const cases = [['groß', 'groß'], ['GROSS', 'GROSS'], ['gross', 'GROSS'], ['STRASSE', 'Straße'], ['straße', 'Straße'], ['ΕΛΈΝΗ', 'Ελένη']];
      for (const [typed, codename] of cases) assert.equal((await b.find(typed))?.codename, codename, typed);
      assert.equal(await a.create('Strasse', 'long enough'), null);
    } finally {
      await other.close();
      await place.store.close();
      place.cleanup();
    }
  });
}

test('a store that fails answers sign-ins with a clear JSON error, and sets no cookie', async () => {
  const http = require('node:http');
  const { createAuthRoutes } = require('../src/auth-routes');
  const down = () => Promise.reject(new Error('connection refused'));
  const store = { get: down, all: down, run: down };
  const errors = [];
  const handle = createAuthRoutes({
    accounts: createAccounts(store, Date.now, { passwordCost: COST }),
    sessions: createSessions(store, Date.now),
    guard: { admitSignup: async () => {}, begin: async () => ({ succeeded: async () => {}, failed: async () => {}, neutral: async () => {} }), inCodenameLane: (key, fn) => fn() },
    secureCookies: false,
    onRevoked() {},
    onSignedOut() {},
    log: { info() {}, warn() {}, error: (line) => errors.push(line) },
  });
  const server = http.createServer((req, res) => handle(req, res, req.url.slice('/api/auth/'.length)));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    for (const [route, body] of [['signup', { codename: 'Ada', password: 'long enough' }], ['login', { codename: 'Ada', password: 'long enough' }]]) {
      const res = await fetch(`http://127.0.0.1:${server.address().port}/api/auth/${route}`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
      });
      assert.equal(res.status, 500, route);
      assert.equal(res.headers.get('set-cookie'), null);
      const json = await res.json();
      assert.equal(json.ok, false);
      assert.equal(json.error, 'internal_error');
      assert.equal(typeof json.message, 'string');
    }
    assert.equal(errors.length, 2);
    assert.ok(errors.every((line) => !line.includes('long enough')), 'no password in the log');
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
});

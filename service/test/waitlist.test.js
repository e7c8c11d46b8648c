'use strict';
// The release waitlist: address shape, platforms, the honeypot, repeats and the per-address limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, postJson, openStoreOf } = require('./support');

test('the waitlist', async (t) => {
  const server = await startTestServer({ operations: { waitlistLimit: { limit: 100, windowMs: 3600e3 } } });
  t.after(() => server.cleanup());
  const join = (body) => postJson(server.url, '/api/waitlist', body);
  const stored = async () => {
    const store = await openStoreOf(server);
    try {
      return await store.all('SELECT email, platform FROM waitlist ORDER BY id');
    } finally {
      await store.close();
    }
  };

  await t.test('addresses the page would send, and ones it would not', async () => {
    const cases = [
      ['a@b.c', 200],
      ['  first.last+tag@example.org  ', 200],
      ['nodot@example', 400],
      ['sp ace@example.org', 400],
      ['@example.org', 400],
      ['two@@example.org', 400],
      ['', 400],
      [`${'x'.repeat(245)}@example.org`, 400], // 257 characters
      [42, 400],
    ];
    for (const [email, status] of cases) {
      const res = await join({ email, platform: null, honeypot: '' });
      assert.equal(res.status, status, `${JSON.stringify(email)} → ${res.text}`);
      if (status === 400) {
        assert.equal(res.json.error, 'Please enter a valid email.');
        assert.equal(res.json.code, 'invalid_email');
      } else {
        assert.deepEqual(res.json, { ok: true, alreadyOnList: false });
      }
    }
    assert.deepEqual((await stored()).map((r) => r.email), ['a@b.c', 'first.last+tag@example.org'], 'stored trimmed');
  });

  await t.test('platforms: the listed values or null', async () => {
    for (const platform of ['mac', 'windows', 'linux', 'ios', 'android', 'web', null]) {
      const res = await join({ email: `p-${platform}@example.org`, platform, honeypot: '' });
      assert.equal(res.status, 200, String(platform));
    }
    for (const platform of ['beos', 'LINUX', 7, ['mac']]) {
      const res = await join({ email: 'bad-platform@example.org', platform, honeypot: '' });
      assert.equal(res.status, 400, JSON.stringify(platform));
      assert.equal(res.json.code, 'invalid_platform');
    }
    const rows = (await stored()).filter((r) => r.email.startsWith('p-'));
    assert.deepEqual(rows.map((r) => r.platform), ['mac', 'windows', 'linux', 'ios', 'android', 'web', null]);
  });

  await t.test('a second sign-up is recognised in any letter case and keeps the first form', async () => {
    const res = await join({ email: 'A@B.C', platform: 'linux', honeypot: '' });
    assert.deepEqual(res.json, { ok: true, alreadyOnList: true });
    // "any platform" later does not erase the choice
    await join({ email: 'a@b.c', platform: null, honeypot: '' });
    assert.deepEqual((await stored()).find((r) => r.email === 'a@b.c'), { email: 'a@b.c', platform: 'linux' });
  });

  await t.test('a filled honeypot looks accepted and stores nothing', async () => {
    const before = (await stored()).length;
    const res = await join({ email: 'bot@spam.example', platform: 'mac', honeypot: 'http://spam.example' });
    assert.deepEqual(res.json, { ok: true, alreadyOnList: false });
    assert.equal((await stored()).length, before);
    const real = await join({ email: 'bot@spam.example', platform: null, honeypot: '' });
    assert.equal(real.json.alreadyOnList, false);
  });

  await t.test('malformed requests', async () => {
    assert.equal((await postJson(server.url, '/api/waitlist', 'email=a@b.c', { 'content-type': 'application/x-www-form-urlencoded' })).status, 415);
    assert.equal((await join('{not json')).status, 400);
    assert.equal((await join([1])).status, 400);
    assert.equal((await join({ email: 'ok@example.org', honeypot: 5 })).status, 400);
    const get = await fetch(`${server.url}/api/waitlist`);
    assert.equal(get.status, 405);
    assert.equal((await get.json()).error, 'Use POST.');
  });
});

test('sign-ups are limited per address', async (t) => {
  const server = await startTestServer({ operations: { waitlistLimit: { limit: 3, windowMs: 3600e3 } } });
  t.after(() => server.cleanup());
  for (let i = 0; i < 3; i++) {
    const res = await postJson(server.url, '/api/waitlist', { email: `n${i}@example.org`, platform: null, honeypot: '' });
    assert.equal(res.status, 200);
  }
  const refused = await postJson(server.url, '/api/waitlist', { email: 'n4@example.org', platform: null, honeypot: '' });
  assert.equal(refused.status, 429);
  assert.match(refused.json.error, /Too many sign-ups/);
  assert.ok(Number(refused.headers.get('retry-after')) > 0);
});

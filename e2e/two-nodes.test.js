'use strict';
// Two people on two nodes of the service (one store, joined through Redis), each page served by its
// own node: what one types shows on the other's page. TOLVAR_SCREENSHOT_DIR keeps both screens.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPerson } = require('./lib/chromium');
const { startService, REPO } = require('./lib/service');

const { startRedis } = require(path.join(REPO, 'service', 'scripts', 'redis-node.js'));
const PASSWORD = 'entangled-42';

async function createAccount(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  assert.equal(res.status, 200, `sign-up of ${codename}`);
}

async function signIn(page, url, codename) {
  await page.goto(url);
  await page.fill('#username-input', codename);
  await page.fill('#password-input', PASSWORD);
  await page.click('#join-btn');
  await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 });
}

async function waitForBubbles(page, expected) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('#messages > .bubble:not(.bubble--popping)')].map((b) => b.querySelector('.text').textContent);
    return JSON.stringify(got) === JSON.stringify(want);
  }, expected, { timeout: 15000 });
}

async function send(page, text) {
  await page.fill('#msg-input', text);
  await page.press('#msg-input', 'Enter');
}

describe('two people on two nodes', () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-nodes-'));
  let redis;
  let nodes = [];
  let alice;
  let bob;

  before(async () => {
    redis = await startRedis();
    for (let i = 0; i < 2; i++) nodes.push(await startService({ dataDir, redisUrl: redis.url }));
    alice = await openPerson({ origin: nodes[0].url });
    bob = await openPerson({ origin: nodes[1].url });
  });
  after(async () => {
    await alice?.close();
    await bob?.close();
    for (const n of nodes) await n.server.close().catch(() => {});
    await redis?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test('a room spans the nodes: both see each other and every message, in order', async () => {
    await createAccount(nodes[0].url, 'Alice');
    await createAccount(nodes[1].url, 'Bob');
    await signIn(alice.page, `${nodes[0].url}/`, 'Alice');
    const key = await alice.page.evaluate(() => location.hash.slice(1));
    await signIn(bob.page, `${nodes[1].url}/#${key}`, 'Bob');

    // the participant lists come from both nodes
    await alice.page.waitForFunction(() => document.getElementById('cp-participants').textContent === 'Alice, Bob', null, { timeout: 15000 }).catch(async (err) => {
      const state = async (p) => p.evaluate(() => [document.getElementById('cp-participants').textContent,
        [...document.querySelectorAll('.system-message')].map((m) => m.textContent), location.href]);
      throw new Error(`${err.message}\nalice: ${JSON.stringify(await state(alice.page))}\nbob: ${JSON.stringify(await state(bob.page))}`);
    });
    assert.equal(await bob.page.textContent('#cp-participants'), 'Alice, Bob');
    assert.equal(await bob.page.textContent('#cp-fingerprint'), await alice.page.textContent('#cp-fingerprint'));

    await send(alice.page, 'hello from node one');
    await waitForBubbles(bob.page, ['hello from node one']);
    await send(bob.page, 'and back from node two');
    await send(bob.page, 'twice');
    const expected = ['hello from node one', 'and back from node two', 'twice'];
    await waitForBubbles(alice.page, expected);
    await waitForBubbles(bob.page, expected);

    const out = process.env.TOLVAR_SCREENSHOT_DIR;
    if (out) {
      fs.mkdirSync(out, { recursive: true });
      await alice.page.screenshot({ path: path.join(out, 'two-nodes-alice.png') });
      await bob.page.screenshot({ path: path.join(out, 'two-nodes-bob.png') });
    }
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  });
});

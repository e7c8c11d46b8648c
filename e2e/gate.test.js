'use strict';
// The pay-per-use gate on the login card, against the development service in pay-per-use mode and
// a Solana RPC double that holds the payments.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startService, REPO } = require('./lib/service');
const { waitForText } = require('./lib/page-flow');
const { startSolanaRpcDouble, Keypair } = require('../service/test/support-solana');

const PASSWORD = 'entangled-42';
const PRICE_LAMPORTS = 0.05 * 1e9;

describe('pay-per-use access gate', () => {
  let rpc;
  let service;
  let person;
  let page;
  let dir;
  const operations = Keypair.generate().publicKey.toBase58();
  const payer = Keypair.generate();

  before(async () => {
    rpc = await startSolanaRpcDouble();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-gate-'));
    const settingsFile = path.join(dir, 'settings.json');
    fs.writeFileSync(settingsFile, JSON.stringify({
      ...JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8')),
      solanaRpcUrl: rpc.url,
      operationsWallet: operations,
      accessGate: { mode: 'pay_per_use', priceSol: 0.05, durationHours: 24 },
      swapSolver: { enabled: false },
    }));
    service = await startService({ settingsFile, passwordCost: 1 << 12 });
    person = await openPerson({ origin: service.url });
    page = person.page;
    for (const codename of ['gatealice', 'gatebob']) {
      const res = await fetch(`${service.url}/api/auth/signup`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ codename, password: PASSWORD }),
      });
      assert.equal(res.status, 200);
    }
  });
  after(async () => {
    await person?.close();
    await service?.close();
    await rpc?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const status = () => page.evaluate(() => {
    const s = document.getElementById('sol-gate-status');
    return { text: s.textContent, cls: s.className };
  });
  async function verifyAndWait(signature) {
    await page.fill('#sol-gate-tx', signature);
    await page.click('#sol-gate-verify-btn');
    await page.waitForFunction(() => {
      const b = document.getElementById('sol-gate-verify-btn');
      return !b.disabled && document.getElementById('sol-gate-status').textContent !== '';
    });
    return status();
  }
  async function logIn(codename) {
    await page.fill('#username-input', codename);
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
  }

  test('without pay-per-use there is no panel', async () => {
    for (const answer of [
      { body: { enabled: false, priceSol: 1, durationHours: 1, operationsWallet: operations } },
      { body: { priceSol: 1 } },
      { status: 500, raw: 'upstream down' },
    ]) {
      await page.route('**/api/access/info', (route) => route.fulfill({
        status: answer.status || 200,
        contentType: answer.raw ? 'text/plain' : 'application/json',
        body: answer.raw || JSON.stringify(answer.body),
      }));
      await page.goto(`${service.url}/`);
      await page.waitForFunction(() => window.__tvSolGate && document.readyState === 'complete');
      await page.waitForLoadState('networkidle');
      assert.equal(await page.$('#sol-gate-panel'), null, JSON.stringify(answer));
      assert.equal(await page.evaluate(() => window.__tvSolGate.isEnabled()), false);
      await page.unroute('**/api/access/info');
    }
  });

  test('the offer sits before the codename label and refuses what is not a signature', async () => {
    await page.goto(`${service.url}/`);
    await page.waitForSelector('#sol-gate-panel');
    const layout = await page.evaluate(() => {
      const panel = document.getElementById('sol-gate-panel');
      return {
        next: panel.nextElementSibling.getAttribute('for'),
        head: panel.querySelector('.sol-gate__head').textContent,
        body: panel.querySelector('.sol-gate__body').innerHTML,
        addr: document.getElementById('sol-gate-addr').textContent,
        copyLabel: document.getElementById('sol-gate-copy').getAttribute('aria-label'),
        placeholder: document.getElementById('sol-gate-tx').placeholder,
        panels: document.querySelectorAll('#sol-gate-panel').length,
      };
    });
    assert.deepEqual(layout, {
      next: 'username-input',
      head: 'PAY-PER-USE · 0.05 SOL / 24h',
      body: 'Send <b>0.05 SOL</b> to the operations wallet for <b>24 hours</b> of unlimited bubble access. One-time payment. No refunds. Consumptive — you\'re paying for compute, not investing.',
      addr: operations,
      copyLabel: 'Copy address',
      placeholder: 'Paste transaction signature here…',
      panels: 1,
    });

    // The gate started again (a second copy of the script) builds nothing more.
    await page.addScriptTag({ url: '/js/sol-gate.js' });
    await page.waitForFunction(() => window.__tvSolGate.isEnabled());
    assert.equal(await page.$$eval('#sol-gate-panel', (l) => l.length), 1);

    await page.click('#sol-gate-copy');
    await waitForText(page, '#sol-gate-copy', '✓');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), operations);

    const verifyCalls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/access/verify')) verifyCalls.push(JSON.parse(r.postData())); });
    await page.fill('#sol-gate-tx', `  ${'5'.repeat(63)}  `);
    await page.click('#sol-gate-verify-btn');
    assert.deepEqual(await status(), { text: 'Paste the transaction signature first.', cls: 'sol-gate__status sol-gate__status--err' });
    assert.equal(verifyCalls.length, 0);

    // 64 characters go to the service, which finds no such payment on chain.
    const sixtyFour = '5'.repeat(64);
    const refused = await verifyAndWait(sixtyFour);
    assert.deepEqual(verifyCalls, [{ txSignature: sixtyFour }]);
    assert.equal(refused.cls, 'sol-gate__status sol-gate__status--err');
    assert.match(refused.text, /^Transaction not found/);
    assert.equal(await page.textContent('#sol-gate-verify-btn'), 'Verify & activate');

    await page.route('**/api/access/verify', (route) => route.fulfill({ status: 402, contentType: 'application/json', body: '{}' }));
    assert.deepEqual(await verifyAndWait(sixtyFour), { text: 'Server returned 402.', cls: 'sol-gate__status sol-gate__status--err' });
    await page.unroute('**/api/access/verify');
    await page.route('**/api/access/verify', (route) => route.abort());
    assert.equal((await verifyAndWait(sixtyFour)).text, 'Network error. Please try again.');
    await page.unroute('**/api/access/verify');
  });

  test('a join without a pass goes back to the login card with the service\'s message', async () => {
    await logIn('gatebob');
    await waitForText(page, '#sol-gate-status', 'Pay-per-use is on. Send 0.05 SOL to the operations wallet and verify the signature for 24h of access.');
    assert.equal((await status()).cls, 'sol-gate__status sol-gate__status--err');
    assert.equal(await page.isVisible('#login-screen'), true);
    assert.equal(await page.isHidden('#main-layout'), true);
  });

  test('a verified payment grants a pass that the login join carries, also after a reload', async () => {
    await page.goto(`${service.url}/`);
    await page.evaluate(() => { sessionStorage.clear(); });
    await page.reload();
    await page.waitForSelector('#sol-gate-panel');
    const signature = rpc.transfer(payer, operations, PRICE_LAMPORTS);
    const wallet = payer.publicKey.toBase58();
    const granted = await verifyAndWait(signature);
    const expected = await page.evaluate(() => document.querySelector('#sol-gate-status').textContent.match(/ until (.*)\.$/)[1]);
    assert.equal(granted.cls, 'sol-gate__status sol-gate__status--ok');
    assert.equal(granted.text, `✓ Access granted to ${wallet.slice(0, 6)}…${wallet.slice(-4)} until ${expected}.`);
    assert.ok(Math.abs(Date.parse(expected) - (Date.now() + 24 * 3600e3)) < 120e3, `expiry ${expected} is a day away`);
    assert.equal(await page.evaluate(() => document.querySelector('#sol-gate-status code').textContent), `${wallet.slice(0, 6)}…${wallet.slice(-4)}`);
    await page.waitForSelector('#sol-gate-panel.sol-gate--collapsed');
    assert.equal(await page.isVisible('#sol-gate-tx'), false);
    assert.equal(await page.isVisible('#sol-gate-status'), true);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_wallet')), wallet);

    // After a reload the offer is back in full, a reused signature is refused, and the stored
    // wallet still goes with the login join.
    await page.reload();
    await page.waitForSelector('#sol-gate-panel:not(.sol-gate--collapsed)');
    assert.equal((await verifyAndWait(signature)).text, 'This transaction signature was already used.');
    assert.equal(await page.evaluate(() => window.__tvSolGate.getWallet()), wallet);
    const joins = [];
    await page.exposeFunction('__recordJoin', (p) => joins.push(p));
    await page.evaluate(() => {
      const emit = window.TV.socket.emit.bind(window.TV.socket);
      window.TV.socket.emit = (name, payload) => {
        if (name === 'join_room') window.__recordJoin(payload);
        return emit(name, payload);
      };
    });
    await logIn('gatealice');
    await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 });
    assert.equal(joins.at(-1).wallet, wallet);
    assert.deepEqual(person.errors, []);
  });
});

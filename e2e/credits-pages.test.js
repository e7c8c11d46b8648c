'use strict';
// Credits end to end through the real development service: a memo payment on the Solana RPC double
// reaches the chat as a toast; the history page and its CSV; the ledger refusing other people; the
// top-up page's acknowledgement, amounts and payment. Set TVC_SHOTS=dir to keep screenshots.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPerson } = require('./lib/chromium');
const { startService, REPO } = require('./lib/service');
const { startSolanaRpcDouble } = require('../service/test/support-solana');
const { startPriceDouble } = require('./lib/price-double');

const PASSWORD = 'entangled-42';
const DAY = 86400000;
const SHOTS = process.env.TVC_SHOTS || null;

async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// A wallet connector stand-in; the real one (if the page loads it) is kept out by a route.
function installWalletStandIn() {
  window.__sent = [];
  window.TVWallet = {
    detectWalletsWithRetry: async () => [{ type: 'solana', name: 'Phantom', icon: '👻' }],
    connectSolana: async () => ({ address: '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin', chain: 'Solana', type: 'solana' }),
    sendSOLWithMemo: async (to, sol, memo) => {
      window.__sent.push({ to, sol, memo });
      let confirm;
      window.__confirm = () => confirm();
      return {
        signature: '4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi1Nbh5uPfbqhMXpYs2kySq5kq3yJ4EWmD4fFdM7ddCTdLV',
        link: 'https://explorer.invalid/tx/4vJ9',
        wait: () => new Promise((resolve) => { confirm = resolve; }),
      };
    },
  };
}

async function rows(page) {
  return page.$$eval('#tx-body tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
}
async function summary(page) {
  return page.$$eval('#summary-block .card', (cards) => cards.map((c) => [c.children[0].textContent, c.children[1].textContent]));
}

describe('credits through the development service', () => {
  let service;
  let rpc;
  let price;
  let person;
  let page;
  let settingsDir;
  let opsWallet;
  const alice = `alice${process.pid % 1000}`;
  const bob = `bob${process.pid % 1000}`;

  before(async () => {
    rpc = await startSolanaRpcDouble();
    price = await startPriceDouble({ usd: 150 });
    opsWallet = rpc.randomAddress();
    const settings = JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8'));
    settingsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvc-settings-'));
    const settingsFile = path.join(settingsDir, 'settings.json');
    fs.writeFileSync(settingsFile, JSON.stringify({
      ...settings, solanaRpcUrl: rpc.url, priceServiceUrl: price.url, operationsWallet: opsWallet,
    }));
    service = await startService({ settingsFile, meterIntervalMs: 0, topupPollMs: 0, passwordCost: 1 << 12 });
    person = await openPerson({ origin: service.url });
    page = person.page;
    await page.addInitScript(installWalletStandIn);
    await page.route('**/js/wallet.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  });
  after(async () => {
    await person?.close();
    await service?.close();
    await rpc?.close();
    await price?.close();
    if (settingsDir) fs.rmSync(settingsDir, { recursive: true, force: true });
  });

  test('a memo payment to the operations wallet lands in the open chat as a toast, once', async () => {
    const res = await fetch(`${service.url}/api/auth/signup`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ codename: alice, password: PASSWORD }),
    });
    assert.equal(res.status, 200);
    await page.goto(`${service.url}/`);
    await page.fill('#username-input', alice);
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
    await page.waitForSelector('#main-layout:not([hidden])');
    await page.waitForFunction(() => document.getElementById('tvc-balance-value')?.textContent === '30');
    await shot(page, 'chat-chip');

    rpc.payment({ to: opsWallet, lamports: 100000000, memo: `tvc:${alice.toUpperCase()}` });
    assert.equal((await service.server.topupWatcher.poll()).credited, 1);
    await page.waitForFunction(() => [...document.querySelectorAll('.tvc-toast--credit')].some((t) => t.textContent.startsWith('+1500 TVC')));
    const toast = await page.$$eval('.tvc-toast--credit', (ts) => ts.map((t) => [...t.children].map((c) => c.textContent)).at(-1));
    assert.equal(toast[0], '+1500 TVC');
    assert.match(toast[1], /^Solana top-up · sig [1-9A-HJ-NP-Za-km-z]{8}…$/);
    assert.equal(toast[2], 'new balance · 1530 TVC');
    assert.equal(await page.textContent('#tvc-balance-value'), '1.5K');
    await page.waitForTimeout(400); // let the toast finish sliding in for the picture
    await shot(page, 'chat-credit-toast');
    assert.equal((await service.server.topupWatcher.poll()).credited, 0);

    await page.hover('#tvc-balance-chip');
    await page.waitForSelector('.tvc-tooltip.show');
    await shot(page, 'chat-tooltip');
    await page.click('#tvc-balance-chip');
    await page.waitForSelector('#tvc-topup-modal.open');
    await page.waitForFunction(() => document.getElementById('tvc-quick-sol').textContent === '0.1333');
    await page.waitForFunction(() => document.querySelectorAll('#tvc-pricing-block .tvc-pricing-row').length === 4);
    await shot(page, 'chat-topup-modal');
    await page.keyboard.press('Escape');
    assert.deepEqual(person.errors, []);
  });

  test('the history page: summary, labels and details of the ledger, newest first', async () => {
    // bob signs up in this browser, so the session is now his
    const status = await page.evaluate(async ([name, pw]) => (await fetch('/api/auth/signup', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ codename: name, password: pw }),
    })).status, [bob, PASSWORD]);
    assert.equal(status, 200);
    const credits = service.server.credits;
    await credits.grantIfDue(bob);
    const room = 'c0ffee00'.repeat(8);
    await credits.debit(bob, 'bubble_time', 0.5, { room_id: room, cumulative_room_sec: 60, rate_tvc_per_min: 0.5 });
    await credits.debit(bob, 'bubble_time', 0.5, { room_id: room, cumulative_room_sec: 150, rate_tvc_per_min: 0.5 });

    await page.goto(`${service.url}/credits/history.html?user=${bob.toUpperCase()}`);
    await page.waitForSelector('#summary-block:not([hidden])');
    assert.deepEqual(await summary(page), [
      ['Current balance', '29.00 TVC'], ['Lifetime earned', '30.00 TVC'], ['Lifetime spent', '1.00 TVC'], ['Transactions', '3'],
    ]);
    const table = await rows(page);
    assert.deepEqual(table.map((r) => r.slice(1)), [
      ['chat time', 'room c0ffee00… · 3 min in room (cumulative) · 0.5 TVC/min rate', '-0.50', '29.00'],
      ['chat time', 'room c0ffee00… · 1 min in room (cumulative) · 0.5 TVC/min rate', '-0.50', '29.50'],
      ['daily free', '', '+30.00', '30.00'],
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem('tvc_history_user')), bob.toUpperCase());
    assert.equal(await page.isVisible('#empty-block'), false);
    const mail = new URL(await page.getAttribute('#dispute-link', 'href'));
    assert.equal(mail.protocol, 'mailto:');
    assert.equal(mail.searchParams.get('subject'), `TVC discrepancy — ${bob.toUpperCase()}`);
    assert.match(mail.searchParams.get('body'), /^Hi Tolvar Labs team,\n\nI'm reporting a discrepancy .*\n\nWhat I expected:\n {2}\(describe\)\n/);
    await shot(page, 'history');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv-btn')]);
    assert.equal(download.suggestedFilename(), `tvc-history-${bob}.csv`);
    const csv = fs.readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
    assert.equal(csv[0], 'created_at,reason,delta,balance_after,reference,meta');
    assert.deepEqual(csv.slice(1).map((l) => l.split(',').slice(1, 4)), [
      ['bubble_time', '-0.50', '29.00'], ['bubble_time', '-0.50', '29.50'], ['daily_grant', '30.00', '30.00'],
    ]);
  });

  test('the ledger refuses another codename, and the page says so in one line', async () => {
    await page.goto(`${service.url}/credits/history.html?user=${alice}`);
    await page.waitForSelector('#access-notice:not([hidden])');
    assert.equal(await page.textContent('#access-notice'),
      `A credit history is shown only to its own codename. You are signed in as ${bob}.`);
    for (const id of ['#summary-block', '#table-block', '#empty-block']) assert.equal(await page.isVisible(id), false);
  });

  test('labels and details for every kind of entry, inserted as text', async () => {
    const fixture = [
      { created_at: '2026-12-16T10:00:00Z', reason: 'gift_recv', delta: 5, balance_after: 40, meta: { from: '<img src=x onerror="window.__owned=1">', gift: 'rose' }, reference: null },
      { created_at: '2026-12-16T09:00:00Z', reason: 'topup_manual_bridge', delta: 20, balance_after: 35, meta: { sol_amount: 0.2, solana_sig: '5sig' }, reference: '5sig' },
      { created_at: '2026-12-16T08:30:00Z', reason: 'topup_solana', delta: 10, balance_after: 15, meta: null, reference: '3AbCdEfGhIjKlMnOp' },
      { created_at: '2026-12-16T08:20:00Z', reason: 'photo_send', delta: -5, balance_after: 5, meta: { room_id: 'abcdef0123', bytes: 2560 }, reference: null },
      { created_at: '2026-12-16T08:10:00Z', reason: 'gift_send', delta: -3, balance_after: 10, meta: { gift_name: 'Rose', recipient: 'carol', room_id: '99887766aa' }, reference: null },
      { created_at: '2026-12-16T08:05:00Z', reason: 'grant', delta: 0, balance_after: 13, meta: null, reference: null },
      { created_at: '2026-12-16T08:00:00Z', reason: '', delta: 13, balance_after: 13, meta: null, reference: null },
    ];
    await page.route('**/api/credits/history?*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ transactions: fixture }) }));
    await page.goto(`${service.url}/credits/history.html?user=fixture`);
    await page.waitForFunction(() => document.querySelectorAll('#tx-body tr').length === 7);
    const table = await rows(page);
    assert.deepEqual(table.map((r) => r.slice(1, 4)), [
      ['gift received', 'from <img src=x onerror="window.__owned=1"> · (rose)', '+5.00'],
      ['top-up (SOL)', '0.2000 SOL paid · view tx on Solana ↗', '+20.00'],
      ['topup solana', '3AbCdEfGhIjK…', '+10.00'],
      ['photo', 'room abcdef01… · 2.5 KB photo', '-5.00'],
      ['gift sent', 'Rose · to carol · in room 99887766…', '-3.00'],
      ['grant', '', '0.00'],
      ['?', '', '+13.00'],
    ]);
    assert.deepEqual(await page.$$eval('#tx-body tr td:nth-child(4)', (tds) => tds.map((td) => td.className)),
      ['num pos', 'num pos', 'num pos', 'num neg', 'num neg', 'num neg', 'num pos']);
    assert.deepEqual(await page.$$eval('#tx-body .reason-chip', (c) => c.map((x) => x.className)).then((l) => l.slice(0, 2)),
      ['reason-chip gift_recv', 'reason-chip topup_manual_bridge']);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await page.unroute('**/api/credits/history?*');
  });

  test('top-up page: the acknowledgement is remembered for 7 days and unlocks the packages', async () => {
    const cases = [
      { ageMs: 6 * DAY, ticked: true },
      { ageMs: 8 * DAY, ticked: false },
    ];
    for (const c of cases) {
      await page.goto(`${service.url}/credits/topup.html`);
      await page.evaluate((at) => localStorage.setItem('tvc_topup_ack_at', String(at)), Date.now() - c.ageMs);
      const loadedAt = Date.now();
      await page.reload();
      assert.equal(await page.isChecked('#topup-ack'), c.ticked, `after ${c.ageMs / DAY} days`);
      assert.equal(await page.isVisible('#ack-required'), !c.ticked);
      assert.equal(await page.$eval('#pkg-grid', (g) => g.classList.contains('locked')), !c.ticked);
      const stored = Number(await page.evaluate(() => localStorage.getItem('tvc_topup_ack_at')));
      if (c.ticked) assert.ok(stored >= loadedAt, 'the memory is renewed');
      else assert.ok(stored < loadedAt - 7 * DAY);
    }
    await shot(page, 'topup-locked');
    assert.equal(await page.$eval('#pkg-grid .pkg-selected', (p) => p.dataset.amt), '2000');
  });

  test('top-up page: paying needs the tick; the amount at $150 and the memo from the typed codename', async () => {
    // the page is unticked from the last case
    await page.fill('#pay-codename', ' Bob ');
    await page.click('#connect-btn');
    await page.waitForFunction(() => document.getElementById('wallet-status').textContent.startsWith('Connected'));
    assert.equal(await page.textContent('#wallet-status'), 'Connected · 9xQeWv…usVFin');
    assert.equal(await page.textContent('#detected-chips'), '👻 Phantom');
    assert.equal(await page.textContent('#send-tvc'), '2,000');
    await page.waitForFunction(() => document.getElementById('send-sol').textContent === '0.1333');

    const seen = [];
    person.answerNextDialog(true, seen);
    await page.click('#pay-btn');
    while (seen.length === 0) await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(seen, [{ type: 'alert', message: 'Tick the acknowledgement box above first.' }]);
    assert.deepEqual(await page.evaluate(() => window.__sent), []);

    await page.check('#topup-ack');
    await page.click('.pkg[data-amt="500"]');
    assert.equal(await page.textContent('#send-sol'), '0.0333');
    await page.click('.pkg[data-amt="2000"]');
    await page.click('#pay-btn');
    await page.waitForFunction(() => document.getElementById('pay-progress').textContent.startsWith('✓'));
    assert.deepEqual(await page.evaluate(() => window.__sent), [{ to: opsWallet, sol: 0.133333, memo: 'tvc:bob' }]);
    const lines = await page.$$eval('#pay-progress > div', (d) => d.map((x) => x.textContent));
    assert.deepEqual(lines, [
      '✓ Transaction submitted',
      '4vJ9JU1bJJE96FWSJKvHsmmF… · view on Solscan ↗',
      'Watcher will auto-credit 2,000 TVC to bob within ~60 seconds. Open your history or your chat tab to see it land.',
    ]);
    assert.equal(await page.getAttribute('#pay-progress a[href^="/credits"]', 'href'), '/credits/history.html?user=bob');
    await page.evaluate(() => window.__confirm());
    await page.waitForFunction(() => document.querySelector('#pay-progress > div').textContent === '✓ Tx finalized on Solana');
    assert.match(await page.textContent('.trace'), /TX SUBMITTED: 4vJ9JU1b/);
    await shot(page, 'topup-paid');
    assert.deepEqual(person.errors, []);
  });
});

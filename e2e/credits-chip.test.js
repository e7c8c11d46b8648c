'use strict';
// The credit chip, its tooltip, the spend and top-up toasts and the top-up modal, driven by a
// scripted relay with page time held still. The wallet connector is a stand-in.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { fixedKeyString, roomOracle } = require('./lib/oracle');
const { enterRoom } = require('./lib/page-flow');
const settings = require('../config/settings.json');

const KEY = fixedKeyString(33);
const ROOM = roomOracle(KEY).roomId;
const OTHER_ROOM = 'b'.repeat(64);
const MINUS = '\u2212';

// A wallet connector that finds one Phantom wallet and records what it is asked to send.
function installWalletStandIn() {
  window.__sent = [];
  window.TVWallet = {
    detectWalletsWithRetry: async () => [{ type: 'evm', name: 'MetaMask', icon: '🦊' }, { type: 'solana', name: 'Phantom', icon: '👻' }],
    connectSolana: async () => ({ address: '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin', chain: 'Solana', type: 'solana' }),
    sendSOLWithMemo: async (to, sol, memo) => {
      window.__sent.push({ to, sol, memo });
      return { signature: '5sigSIGsig', link: 'https://explorer.invalid/tx/5sigSIGsig', wait: () => new Promise(() => {}) };
    },
  };
}

describe('credit chip, toasts and top-up modal', () => {
  let relay;
  let person;
  let page;
  let join;
  let solPrice = null;
  const push = (payload) => join.socket.emit('credit_balance', payload);
  const chipValue = () => page.textContent('#tvc-balance-value');

  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
    page = person.page;
    await page.addInitScript(installWalletStandIn);
    // the real connector would replace the stand-in
    await page.route('**/js/wallet.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
    await page.addInitScript(() => {
      window.__toasts = [];
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) {
          if (n.classList && n.classList.contains('tvc-toast')) window.__toasts.push({ kind: n.className, text: n.textContent });
        }
      }).observe(document, { childList: true, subtree: true });
    });
    // the price service, answered here; null answers as an outage
    await page.route(`${settings.priceServiceUrl}/**`, (route) => {
      if (solPrice === null) return route.fulfill({ status: 503, body: '{}' });
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ solana: { usd: solPrice } }) });
    });
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 3600000));
    join = await enterRoom(person, relay, { key: KEY });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('the chip leads the header group after the teasers, and the balance is asked for once after 800 ms in a room', async () => {
    await page.clock.runFor(100);
    // the SWAP and MEMORY teasers go in front of the chip; nothing else does
    const first = await page.$eval('#chat-screen header .header-right', (g) => {
      const chip = [...g.children].find((el) => !el.classList.contains('tvchat-swap-btn') && !el.classList.contains('tvchat-memory-btn'));
      return [chip.id, chip.className];
    });
    assert.deepEqual(first, ['tvc-balance-chip', 'hbtn tvc-chip']);
    assert.equal(await chipValue(), '—');
    assert.equal(await page.getAttribute('#tvc-balance-chip', 'title'),
      'Tolvar Credits — prepaid service credits, not a token. Click to top up.');
    const asked = relay.waitForNext('get_credits');
    await page.clock.runFor(800);
    await asked;
    await page.clock.runFor(5000);
    assert.equal(relay.events.filter((e) => e.name === 'get_credits').length, 1);
    assert.deepEqual(await page.evaluate(() => [TVCredits.getBalance(), TVCredits.getPricing()]), [0, null]);
  });

  test('balance formats and the low flag', async () => {
    const cases = [[9.99, '9', '1'], [10, '10', '0'], [1500, '1.5K', '0'], [1000, '1.0K', '0'], [1234, '1.2K', '0'], [0, '0', '1']];
    for (const [balance, text, low] of cases) {
      push({ balance });
      await page.waitForFunction((b) => TVCredits.getBalance() === b, balance);
      assert.equal(await chipValue(), text, `balance ${balance}`);
      assert.equal(await page.getAttribute('#tvc-balance-chip', 'data-low'), low, `low flag at ${balance}`);
    }
    push({ balance: 'lots' });
    push({ balance: 25 });
    await page.waitForFunction(() => TVCredits.getBalance() === 25);
  });

  test('before any pricing the tooltip shows the fallback rate', async () => {
    await page.hover('#tvc-balance-chip', { force: true });
    const rows = await page.$$eval('.tvc-tooltip.show .tvc-tooltip__row', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepEqual(rows[0], ['Current balance', '25.00 TVC']);
    assert.deepEqual(rows.at(-1), ['Rate', '0.5 TVC/min · ≈30.0/hr']);
    assert.match(await page.getAttribute('.tvc-tooltip a', 'href'), /^\/credits\/history\.html\?user=Alice$/);
    await page.mouse.move(5, 700);
    await page.clock.runFor(100);
    assert.equal(await page.$('.tvc-tooltip.show'), null);
  });

  test('twelve room-time debits a minute apart give three toasts; the tooltip counts all twelve', async () => {
    await page.evaluate(() => { window.__toasts = []; });
    let balance = 25;
    for (let minute = 1; minute <= 12; minute++) {
      balance -= 0.5;
      push({ balance, debit: { delta: -0.5, reason: 'bubble_time', meta: { room_id: ROOM, cumulative_room_sec: minute * 60 } } });
      await page.waitForFunction((b) => TVCredits.getBalance() === b, balance);
      await page.clock.fastForward(60000);
    }
    const toasts = await page.evaluate(() => window.__toasts.map((t) => t.text));
    assert.deepEqual(toasts, [
      `${MINUS}0.50 TVC · 1m in this room · history`,
      `${MINUS}0.50 TVC · 6m in this room · history`,
      `${MINUS}0.50 TVC · 11m in this room · history`,
    ]);
    assert.equal(await page.$$eval('.tvc-toast', (t) => t.length), 0, 'each toast is gone after its time');
    await page.hover('#tvc-balance-chip', { force: true });
    const rows = await page.$$eval('.tvc-tooltip.show .tvc-tooltip__row', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepEqual(rows[1], ['This room (12m)', `${MINUS}6.00 TVC`]);
    await page.mouse.move(5, 700);
    await page.clock.runFor(100);
  });

  test('other spends toast at once; a debit for another room restarts the room account', async () => {
    await page.evaluate(() => { window.__toasts = []; });
    push({ balance: 13, debit: { delta: -5, reason: 'photo_send', meta: { bytes: 2048, room_id: ROOM } } });
    push({ balance: 8, debit: { delta: -5, reason: 'gift_send', meta: { gift: 'rose' } } });
    push({ balance: 7, debit: { delta: -1, reason: 'spend' } });
    push({ balance: 6.5, debit: { delta: -0.5, reason: 'bubble_time', meta: { room_id: OTHER_ROOM, cumulative_room_sec: 0 } } });
    await page.waitForFunction(() => TVCredits.getBalance() === 6.5);
    // the room-time toast of the other room still falls in the five-minute cooldown
    assert.deepEqual(await page.evaluate(() => window.__toasts.map((t) => t.text)), [
      `${MINUS}5.00 TVC · photo sent (2 KB) · history`,
      `${MINUS}5.00 TVC · gift sent (rose) · history`,
      `${MINUS}1.00 TVC · history`,
    ]);
    assert.equal(await page.getAttribute('#tvc-balance-chip', 'data-low'), '1');
    await page.hover('#tvc-balance-chip', { force: true });
    const rows = await page.$$eval('.tvc-tooltip.show .tvc-tooltip__row', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepEqual(rows[1], ['This room (0m)', `${MINUS}0.50 TVC`]);
    await page.mouse.move(5, 700);
    await page.clock.runFor(10000);
  });

  test('a credit without a balance toasts with a new balance of 0 and leaves the chip alone', async () => {
    await page.evaluate(() => { window.__toasts = []; });
    push({ credit: { delta: 1999.99, reason: 'topup_solana', reference: '5Kq2abcdefghijkl' } });
    push({ balance: 36.5, credit: { delta: 30, reason: 'daily_grant' } });
    await page.waitForFunction(() => window.__toasts.length === 2);
    const lines = await page.$$eval('.tvc-toast--credit', (t) => t.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepEqual(lines, [
      ['+2000 TVC', 'Solana top-up · sig 5Kq2abcd…', 'new balance · 0 TVC', 'view history ↗'],
      ['+30 TVC', 'Credit · daily_grant', 'new balance · 37 TVC', 'view history ↗'],
    ]);
    assert.equal(await chipValue(), '36');
    await page.clock.runFor(8000);
    assert.equal(await page.$$eval('.tvc-toast--credit', (t) => t.length), 2, 'still fading');
    await page.clock.runFor(400);
    assert.equal(await page.$$eval('.tvc-toast--credit', (t) => t.length), 0);
  });

  test('out of credits: a system message and the modal with its reason; the chip opens it without one', async () => {
    join.socket.emit('credits_exhausted', {});
    await page.waitForSelector('#tvc-topup-modal.open');
    const sys = await page.$$eval('#messages > .system-message', (m) => m.map((x) => x.textContent));
    assert.equal(sys.at(-1), "You're out of TVC credits. Top up to keep sending.");
    assert.equal(await page.textContent('#tvc-topup-reason'), "You're out of credits. Buy more to keep chatting.");
    assert.equal(await page.isVisible('#tvc-topup-reason'), true);
    assert.equal(await page.isVisible('#tvc-deposits-area'), false);
    assert.equal(await page.textContent('#tvc-deposits-area code'), settings.operationsWallet);
    assert.match(await page.textContent('#tvc-deposits-area'), /tvc:Alice/);
    await page.clock.runFor(500);
    assert.equal(await page.textContent('#tvc-topup-balance'), '36');
    assert.equal(await page.textContent('#tvc-pricing-block'), '', 'no pricing known yet');

    await page.click('#tvc-topup-modal .tvc-close', { force: true });
    assert.equal(await page.$('#tvc-topup-modal.open'), null);
    join.socket.emit('credits_exhausted', { message: 'Balance 0.25 TVC — a minute costs 0.5.' });
    await page.waitForSelector('#tvc-topup-modal.open');
    assert.equal(await page.textContent('#tvc-topup-reason'), 'Balance 0.25 TVC — a minute costs 0.5.');
    await page.mouse.click(5, 5); // the backdrop
    assert.equal(await page.$('#tvc-topup-modal.open'), null);
    await page.click('#tvc-balance-chip', { force: true });
    assert.equal(await page.isVisible('#tvc-topup-reason'), false);

    push({ balance: 36.5, pricing: { bubble_time_per_min: 0.5, photo: 5, free_daily_grant: 30 } });
    // the push travels in real time while page time is held: step page time until it has landed
    for (let i = 0; i < 100 && (await page.$$('#tvc-pricing-block .tvc-pricing-row')).length === 0; i++) await page.clock.runFor(100);
    const rows = await page.$$eval('#tvc-pricing-block .tvc-pricing-row', (r) => r.map((x) => [...x.children].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['Bubble time', '0.5 TVC / min'], ['Photo send', '5 TVC'], ['Free daily grant', '30 TVC'], ['Exchange rate', '100 TVC ≈ $1 USD'],
    ]);
  });

  test('wallet payment: connect, refuse without a price, pay 0.133333 SOL with the memo at $150', async () => {
    assert.equal(await page.textContent('#tvc-quick-status'), 'Not connected');
    assert.equal(await page.isVisible('#tvc-quick-send'), false);
    await page.click('#tvc-quick-connect', { force: true });
    await page.waitForFunction(() => document.getElementById('tvc-quick-status').textContent.startsWith('Connected'));
    assert.equal(await page.textContent('#tvc-quick-status'), 'Connected · 9xQeWv…usVFin');
    assert.equal(await page.textContent('#tvc-quick-send'), 'Pay … SOL for 2,000 TVC');

    const seen = [];
    person.answerNextDialog(true, seen);
    await page.click('#tvc-quick-send', { force: true });
    while (seen.length === 0) await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(seen, [{ type: 'alert', message: 'SOL price still loading' }]);

    solPrice = 150;
    await page.clock.fastForward(60000);
    await page.waitForFunction(() => document.getElementById('tvc-quick-sol').textContent === '0.1333');
    await page.click('.tvc-quick-pay__pkg[data-tvc="5000"]', { force: true });
    assert.equal(await page.textContent('#tvc-quick-send'), 'Pay 0.3333 SOL for 5,000 TVC');
    assert.deepEqual(await page.$$eval('.tvc-quick-pay__pkg.selected', (b) => b.map((x) => x.dataset.usd)), ['50']);
    await page.click('.tvc-quick-pay__pkg[data-tvc="2000"]', { force: true });
    await page.click('#tvc-quick-send', { force: true });
    await page.waitForFunction(() => document.getElementById('tvc-quick-progress').textContent.startsWith('✓'));
    assert.deepEqual(await page.evaluate(() => window.__sent), [{ to: settings.operationsWallet, sol: 0.133333, memo: 'tvc:Alice' }]);
    assert.equal(await page.textContent('#tvc-quick-progress'), '✓ Submitted Solscan ↗ Credits land in your chat within ~60s.');
    assert.equal(await page.getAttribute('#tvc-quick-progress a', 'href'), 'https://explorer.invalid/tx/5sigSIGsig');

    await page.evaluate(() => { TVWallet.sendSOLWithMemo = async () => { throw new Error('User rejected the request.'); }; });
    await page.click('#tvc-quick-send', { force: true });
    await page.waitForFunction(() => document.getElementById('tvc-quick-progress').textContent.startsWith('⚠'));
    assert.equal(await page.textContent('#tvc-quick-progress'), '⚠ User rejected the request.');
    assert.deepEqual(person.errors, []);
  });
});

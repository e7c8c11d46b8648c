'use strict';
// The SWAP and MEMORY coming-soon panels of the chat header: where the buttons go (beside the
// credit chip when the credit module put one there), what the panels show, and how they close.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { fixedKeyString } = require('./lib/oracle');
const { enterRoom } = require('./lib/page-flow');

const KEY = fixedKeyString(44);

describe('coming-soon panels', () => {
  let relay;
  let person;
  let page;
  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
    page = person.page;
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  const headerIds = () => page.$$eval('#chat-screen header .header-right > *', (nodes) => nodes.map((n) => n.id));

  test('SWAP, then MEMORY, then the credit chip lead the header', async () => {
    await enterRoom(person, relay, { key: KEY });
    await page.waitForSelector('#tvchat-memory-btn');
    const ids = await headerIds();
    assert.deepEqual(ids.slice(0, 4), ['tvchat-swap-btn', 'tvchat-memory-btn', 'tvc-balance-chip', 'user-count']);
    const buttons = await page.$$eval('.tvchat-swap-btn, .tvchat-memory-btn', (list) => list.map((b) => ({
      cls: b.className, title: b.title, text: b.textContent, pip: b.querySelector('.tvchat-soon-pip').textContent,
      color: getComputedStyle(b).color, border: getComputedStyle(b).borderTopColor,
    })));
    assert.deepEqual(buttons, [
      { cls: 'hbtn tvchat-swap-btn', title: 'Tolvar DEX — coming soon', text: 'SWAPSOON', pip: 'SOON', color: 'rgb(251, 191, 36)', border: 'rgba(251, 191, 36, 0.55)' },
      { cls: 'hbtn tvchat-memory-btn', title: 'Ostrel — coming soon', text: 'MEMORYSOON', pip: 'SOON', color: 'rgb(244, 114, 182)', border: 'rgba(244, 114, 182, 0.55)' },
    ]);
  });

  test('each panel opens once, stays open on a click inside, and closes three ways', async () => {
    const cases = [
      { button: '#tvchat-swap-btn', overlay: '#tvchat-swap-overlay', kicker: 'TOLVAR LABS · TOLVAR DEX', title: 'Private swaps on Solana', glyph: '⇆',
        features: ['Kestrum encryption', 'Aggregated routes', 'Wallet-native', 'Pay-as-you-go'],
        status: 'Aggregator + kestrum module in build — shipping after Tolvar Dize 1.0', href: '/waitlist.html?from=swap', handle: 'TVDizeSwap' },
      { button: '#tvchat-memory-btn', overlay: '#tvchat-memory-overlay', kicker: 'TOLVAR LABS · OSTREL', title: 'Make a warm memory', glyph: '✦',
        features: ['Template-led', 'GPU broker', 'Send-as-bubble', 'Pay-as-you-go'],
        status: 'Render pipeline in build — shipping after Tolvar Dize 1.0', href: '/waitlist.html?from=memory', handle: 'TVDizeMemory' },
    ];
    for (const c of cases) {
      await page.click(c.button);
      await page.waitForSelector(`${c.overlay}.open .tvchat-memory-card`);
      const shown = await page.$eval(c.overlay, (o) => ({
        cls: o.className,
        parent: o.parentElement.tagName,
        card: o.querySelector('.tvchat-memory-card').className,
        kicker: o.querySelector('.tvchat-memory-kicker').textContent,
        title: o.querySelector('.tvchat-memory-title').textContent,
        glyph: o.querySelector('.tvchat-memory-core').textContent,
        rings: o.querySelectorAll('.tvchat-memory-ring').length,
        features: [...o.querySelectorAll('.tvchat-memory-features b')].map((b) => b.textContent),
        status: o.querySelector('.tvchat-memory-status').textContent,
        href: o.querySelector('.tvchat-memory-cta').getAttribute('href'),
        cta: o.querySelector('.tvchat-memory-cta').textContent,
        back: o.querySelector('.tvchat-memory-close-2').textContent,
        close: [o.querySelector('.tvchat-memory-close').textContent, o.querySelector('.tvchat-memory-close').getAttribute('aria-label')],
        z: getComputedStyle(o).zIndex,
        backdrop: getComputedStyle(o).backgroundColor,
      }));
      assert.deepEqual(shown, {
        cls: 'tvchat-memory-overlay open', parent: 'BODY', card: 'tvchat-memory-card tvchat-memory-soon',
        kicker: c.kicker, title: c.title, glyph: c.glyph, rings: 3, features: c.features, status: c.status,
        href: c.href, cta: 'Notify me at launch', back: 'Back to chat', close: ['×', 'Close'],
        z: '10000', backdrop: 'rgba(5, 6, 11, 0.85)',
      });

      await page.click(`${c.overlay} .tvchat-memory-title`);
      await page.click(`${c.overlay} .tvchat-memory-lede`);
      assert.equal(await page.$eval(c.overlay, (o) => o.classList.contains('open')), true, 'a click inside the card keeps it open');

      const closers = [
        () => page.mouse.click(8, 8), // the backdrop itself
        () => page.click(`${c.overlay} .tvchat-memory-close`),
        () => page.click(`${c.overlay} .tvchat-memory-close-2`),
        () => page.evaluate((h) => window[h].close(), c.handle),
      ];
      for (const close of closers) {
        await page.evaluate((h) => window[h].open(), c.handle);
        await page.waitForSelector(`${c.overlay}.open`);
        await close();
        await page.waitForSelector(`${c.overlay}:not(.open)`, { state: 'attached' });
      }
      await page.click(c.button);
      assert.equal(await page.$$eval(c.overlay, (l) => l.length), 1, 'opening again shows the same panel');
      await page.evaluate((h) => window[h].close(), c.handle);
    }
    assert.equal(await page.$$eval('.tvchat-memory-overlay.open', (l) => l.length), 0);
  });

  test('the waitlist link leaves for the waitlist page in the same tab', async () => {
    await page.click('#tvchat-memory-btn');
    await Promise.all([page.waitForURL(/\/waitlist\.html\?from=memory$/), page.click('#tvchat-memory-overlay .tvchat-memory-cta')]);
    assert.equal(person.context.pages().length, 1);
  });

  test('the memory teaser alone goes first; without a header group the handles still open panels', async () => {
    await page.route('**/js/tvc-swap-embed.js', (route) => route.fulfill({ status: 404, body: '' }));
    await enterRoom(person, relay, { key: KEY });
    await page.waitForSelector('#tvchat-memory-btn');
    assert.deepEqual((await headerIds()).slice(0, 2), ['tvchat-memory-btn', 'tvc-balance-chip']);
    await page.unroute('**/js/tvc-swap-embed.js');

    await person.context.addInitScript(() => {
      // The core keeps its own header items; only the group the teasers look for is gone.
      document.addEventListener('DOMContentLoaded', () => document.querySelector('#chat-screen header .header-right').classList.remove('header-right'));
    });
    await page.reload();
    await page.waitForFunction(() => window.TVDizeSwap && window.TVDizeMemory && window.TV);
    await page.waitForTimeout(200); // the teasers' first bridge checks have run
    assert.equal(await page.$('#tvchat-swap-btn, #tvchat-memory-btn'), null);
    await page.evaluate(() => window.TVDizeSwap.open());
    assert.equal(await page.$eval('#tvchat-swap-overlay', (o) => o.classList.contains('open')), true);
    assert.deepEqual(person.errors, []);
  });

  test('on a narrow screen the card fills the height without corners', async () => {
    await page.setViewportSize({ width: 600, height: 800 });
    const card = await page.$eval('#tvchat-swap-overlay .tvchat-memory-card', (c) => {
      const s = getComputedStyle(c);
      return { radius: s.borderTopLeftRadius, border: s.borderTopWidth, height: c.offsetHeight }; // layout size, whatever the entry animation's scale
    });
    assert.deepEqual({ radius: card.radius, border: card.border }, { radius: '0px', border: '0px' });
    assert.ok(card.height >= 800, `card height ${card.height}`);
  });
});

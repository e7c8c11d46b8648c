'use strict';
// Gift bubbles between two people in one Chromium, through the development service with a
// recording credit ledger: the picker, the bubbles with their effects and sparks, the fade-out.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startService } = require('./lib/service');
const { roomOracle } = require('./lib/oracle');
const media = require('./lib/media');
const { fakeCredits } = require('../service/test/fake-credits');

const SETTINGS = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'config', 'settings.json'), 'utf8'));
const shots = process.env.E2E_SCREENSHOTS;

function systemMessages(page) {
  return page.$$eval('#messages > .system-message', (list) => list.map((m) => m.textContent));
}

async function waitForSystemMessage(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages > .system-message')].some((m) => m.textContent === t), text, { timeout: 15000 })
    .catch(async (err) => { throw new Error(`${err.message}\nsystem messages: ${JSON.stringify(await systemMessages(page))}`); });
}

/** Counts sparks as they are added, with their colours, however briefly they live. */
function watchSparks(page) {
  return page.evaluate(() => {
    window.__sparks = [];
    new MutationObserver((list) => {
      for (const m of list) {
        for (const n of m.addedNodes) {
          if (n.classList && n.classList.contains('tvc-gift-spark')) {
            window.__sparks.push({ bg: n.style.background || n.style.backgroundColor, shadow: n.style.boxShadow, animated: n.getAnimations().length });
          }
        }
      }
    }).observe(document.body, { childList: true });
  });
}

async function sparksSince(page, start, count) {
  await page.waitForFunction(([s, c]) => window.__sparks.length >= s + c, [start, count], { timeout: 15000 });
  return page.evaluate((s) => window.__sparks.slice(s), start);
}

/** The gift bubble as data, once it is in the timeline. */
async function giftBubble(page, selector) {
  await page.waitForSelector(selector, { timeout: 15000 });
  return page.$eval(selector, (b) => ({
    id: b.id,
    cls: b.className,
    children: [...b.children].map((c) => [c.className, c.textContent]),
    bob: b.style.getPropertyValue('--bob-duration'),
    animation: getComputedStyle(b).animationName,
    emojiAnimation: getComputedStyle(b.querySelector('.tvc-gift-emoji-large')).animationName,
  }));
}

/** Delivers an event to the page's own handlers, as if the service had sent it. */
function deliver(page, event, payload) {
  return page.evaluate(([e, p]) => { for (const f of window.TV.socket.listeners(e)) f(p); }, [event, payload]);
}

describe('gift bubbles', () => {
  let service;
  let browser;
  let alice;
  let bob;
  let link;
  let releaseCatalog;
  const credits = fakeCredits({ startBalance: 1000 });

  before(async () => {
    service = await startService({ featureCredits: credits, passwordCost: 1 << 12 });
    browser = await media.openBrowser();
    alice = await media.newPerson(browser);
    bob = await media.newPerson(browser);
    await media.signUp(service.url, 'Alice');
    await media.signUp(service.url, 'bob');
    link = await media.enterRoom(alice.page, service.url, 'Alice');
    // Bob's catalogue request is held until the test lets it through.
    const held = new Promise((resolve) => { releaseCatalog = resolve; });
    await bob.page.route('**/api/gifts/catalog', async (route) => { await held; await route.continue(); });
    await media.enterRoom(bob.page, service.url, 'bob', link);
    await Promise.all([watchSparks(alice.page), watchSparks(bob.page)]);
  });
  after(async () => {
    await browser?.close();
    await service?.close();
  });

  test('the gift button follows the photo button; the picker waits for the catalogue and lists it in order', async () => {
    const { page } = bob;
    assert.deepEqual(await page.$$eval('#dize-form > *', (l) => l.map((e) => e.className)),
      ['msg-input', 'tvc-icon-btn tvc-photo-btn', 'tvc-icon-btn tvc-gift-btn', 'send-crypto-btn', 'send-btn', 'tvc-photo-input']);
    assert.equal(await page.getAttribute('.tvc-gift-btn', 'title'), 'Send a gift bubble');
    assert.equal(await page.getAttribute('.tvc-gift-btn', 'type'), 'button');

    await page.click('.tvc-gift-btn');
    await waitForSystemMessage(page, 'Gift catalog not loaded yet.');
    assert.equal(await page.$('#tvc-gift-modal'), null);
    releaseCatalog();
    await page.waitForFunction(() => window.TVGifts.getCatalog() !== null);

    await page.evaluate(() => window.TVGifts.openPicker());
    await page.waitForSelector('#tvc-gift-modal.open');
    const tiles = await page.$$eval('.tvc-gift-tile', (l) => l.map((t) => [t.dataset.kind, [...t.children].map((c) => c.textContent)]));
    assert.deepEqual(tiles, Object.entries(SETTINGS.gifts.catalog).map(([kind, g]) => [kind, [g.emoji, g.name, `${g.cost} TVC`]]));
    assert.equal(await page.textContent('#tvc-gift-modal .tvc-modal-title'), '🎁 SEND A GIFT');
    assert.equal(await page.textContent('#tvc-gift-modal .tvc-gift-note'), 'Sender pays TVC. Gift floats across everyone\'s screen.');
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'gift-picker.png') });
    }
    // the backdrop closes it; the button opens the same picker again
    await page.mouse.click(5, 5);
    await page.waitForSelector('#tvc-gift-modal:not(.open)', { state: 'attached' });
    await page.click('.tvc-gift-btn');
    await page.waitForSelector('#tvc-gift-modal.open');
    assert.equal(await page.$$eval('#tvc-gift-modal', (l) => l.length), 1);
    await page.click('#tvc-gift-modal .tvc-close');
    await page.waitForSelector('#tvc-gift-modal:not(.open)', { state: 'attached' });
  });

  test('a cosmos gift: paid by the sender, shown to both with its effect and a burst of 40 sparks', async () => {
    const { page } = alice;
    const sparksA = await alice.page.evaluate(() => window.__sparks.length);
    const sparksB = await bob.page.evaluate(() => window.__sparks.length);
    await page.click('.tvc-gift-btn');
    await page.click('.tvc-gift-tile[data-kind="galaxy"]');
    await page.waitForSelector('#tvc-gift-modal:not(.open)', { state: 'attached' });

    const mine = await giftBubble(alice.page, '.bubble--gift.bubble--cosmos');
    const theirs = await giftBubble(bob.page, `#${mine.id}`);
    assert.match(mine.id, /^gift-.+/);
    assert.equal(mine.cls, 'bubble bubble--gift bubble--cosmos bubble--sent');
    assert.equal(theirs.cls, 'bubble bubble--gift bubble--cosmos bubble--recv');
    assert.deepEqual(mine.children, [
      ['sender', 'YOU sent'], ['tvc-gift-emoji-large', '🌌'], ['tvc-gift-meta', 'Galaxy · 200 TVC'], ['enc-badge', 'GIFT'],
    ]);
    assert.equal(theirs.children[0][1], 'Alice sent');
    const period = Number.parseFloat(mine.bob);
    assert.ok(period >= 3 && period < 4.5, mine.bob);
    assert.equal(mine.animation, 'tvc-gift-float');

    for (const [p, start] of [[alice.page, sparksA], [bob.page, sparksB]]) {
      const sparks = await sparksSince(p, start, 40);
      assert.equal(sparks.length, 40);
      assert.ok(sparks.every((s) => s.animated === 1), 'each spark runs one Web Animation');
      const palette = ['rgb(123, 47, 247)', 'rgb(168, 85, 247)', 'rgb(236, 72, 153)', 'rgb(0, 212, 255)'];
      assert.ok(sparks.every((s) => palette.includes(s.bg)), JSON.stringify(sparks.map((s) => s.bg)));
      assert.ok(sparks.every((s) => /currentcolor/i.test(s.shadow)));
      // each removes itself when its animation ends
      await p.waitForFunction(() => document.querySelectorAll('.tvc-gift-spark').length === 0, null, { timeout: 15000 });
    }
    const debit = credits.calls.filter((c) => c.op === 'debit').at(-1);
    assert.deepEqual([debit.codename, debit.reason, debit.amount, debit.meta.gift, debit.meta.gift_name, debit.meta.recipient],
      ['Alice', 'gift_send', 200, 'galaxy', 'Galaxy', 'bob']);
    const gained = credits.calls.filter((c) => c.op === 'credit').at(-1);
    assert.deepEqual([gained.codename, gained.reason, gained.amount], ['bob', 'gift_recv', 100]);
  });

  test('each effect has its class, sparks and emoji animation; an unknown or missing effect floats', async () => {
    const { page } = bob;
    const cases = [
      ['sparkle', 20, 'tvc-gift-sparkle'], ['burn', 20, 'tvc-gift-burn'], ['shimmer', 20, 'none'], ['royal', 20, 'none'],
      ['quantum', 40, 'tvc-gift-quantum'], ['beat', 20, 'tvc-gift-beat'], ['twinkle', 20, 'tvc-gift-twinkle'],
      ['launch', 20, 'tvc-gift-launch'], ['float', 20, 'none'], ['wormhole', 20, 'none'], [undefined, 20, 'none'],
    ];
    for (const [effect, count, emojiAnimation] of cases) {
      const start = await page.evaluate(() => window.__sparks.length);
      const id = `fx-${effect}`;
      await deliver(page, 'gift_received', { id, sender: 'Alice', emoji: '🎈', name: 'Test', cost: 1, effect });
      const b = await giftBubble(page, `#gift-${id}`);
      assert.equal(b.cls, `bubble bubble--gift bubble--${effect || 'float'} bubble--recv`, String(effect));
      assert.equal(b.emojiAnimation, emojiAnimation, String(effect));
      const sparks = await sparksSince(page, start, count);
      assert.equal(sparks.length, count, String(effect));
      if (effect === 'wormhole' || effect === undefined) {
        assert.ok(sparks.every((s) => ['rgb(168, 85, 247)', 'rgb(123, 47, 247)', 'rgb(0, 212, 255)'].includes(s.bg)));
      }
    }
    if (shots) await page.screenshot({ path: path.join(shots, 'gift-bubbles.png') });
  });

  test('a note and a codename with markup are shown literally', async () => {
    const { page } = bob;
    await deliver(page, 'gift_received', {
      id: 'markup', sender: '<b>eve</b>', emoji: '<img src=x onerror="window.__owned=1">', name: '<i>Rose</i>', cost: 3,
      effect: 'burn', note: 'for <script>alert(1)</script> you & me',
    });
    const b = await giftBubble(page, '#gift-markup');
    assert.deepEqual(b.children, [
      ['sender', '<b>eve</b> sent'],
      ['tvc-gift-emoji-large', '<img src=x onerror="window.__owned=1">'],
      ['tvc-gift-meta', '<i>Rose</i> · 3 TVC'],
      ['tvc-gift-note-text', 'for <script>alert(1)</script> you & me'],
      ['enc-badge', 'GIFT'],
    ]);
    assert.equal(await page.$$eval('#gift-markup b, #gift-markup i, #gift-markup img, #gift-markup script', (l) => l.length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    // gift bubbles ignore taps: no pop is asked for
    await page.click('#gift-markup', { force: true });
    await page.click('#gift-markup', { force: true });
    assert.equal(await page.$eval('#gift-markup', (el) => el.style.boxShadow), '');
  });

  test('a gift that arrives while a history is drawn joins after the whole history', async () => {
    const { page } = bob;
    const oracle = roomOracle(link.split('#')[1]);
    const records = Array.from({ length: 60 }, (_, i) => ({
      id: 9000 + i, sender: 'Alice', text: oracle.sealLegacy(`history ${i}`), timestamp: '2026-12-16T08:00:00.000Z',
    }));
    await page.evaluate(([recs]) => {
      for (const f of window.TV.socket.listeners('dize_history')) f(recs);
      for (const f of window.TV.socket.listeners('gift_received')) {
        f({ id: 'during-history', sender: 'Alice', emoji: '⭐', name: 'Star', cost: 5, effect: 'sparkle' });
      }
    }, [records]);
    await page.waitForSelector('#gift-during-history');
    await page.waitForSelector('#msg-9059');
    const order = await page.$$eval('#messages > *', (l) => l.map((e) => e.id));
    assert.equal(order.length, 61);
    assert.equal(order.at(-1), 'gift-during-history');
    assert.deepEqual(order.slice(0, 60), records.map((r) => `msg-${r.id}`));
  });

  test('a refused gift shows the service\'s reason', async () => {
    credits.setBalance('bob', 1);
    await bob.page.click('.tvc-gift-btn');
    await bob.page.click('.tvc-gift-tile[data-kind="heart"]');
    await waitForSystemMessage(bob.page, 'Gift: not enough TVC for Heart (10 TVC, your balance is 1.00 TVC)');
    await deliver(bob.page, 'gift_error', {});
    await waitForSystemMessage(bob.page, 'Gift: error');
  });

  test('a gift bubble is shown for 120 s, then fades and is gone 120.8 s after it arrived', async () => {
    const { page } = alice;
    await page.clock.install();
    // The moment the bubble joins the timeline, on the page's own (now controlled) clock.
    await page.evaluate(() => {
      new MutationObserver((list, observer) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('bubble--launch')) {
          window.__arrived = Date.now();
          observer.disconnect();
        }
      }).observe(document.getElementById('messages'), { childList: true });
    });
    await page.click('.tvc-gift-btn');
    await page.click('.tvc-gift-tile[data-kind="rocket"]');
    const b = await giftBubble(page, '.bubble--gift.bubble--launch');
    const sel = `#${b.id}`;
    // Jumping the page's clock would make the socket think the service went silent, reconnect and
    // redraw the timeline from the history; the gift's own timers are what is measured here.
    await page.evaluate(() => window.TV.socket.disconnect());
    const arrived = await page.evaluate(() => window.__arrived);
    const state = () => page.evaluate((s) => {
      const el = document.querySelector(s);
      return el ? (el.classList.contains('bubble--fading') ? 'fading' : 'shown') : 'gone';
    }, sel);

    await page.clock.pauseAt(arrived + 119900);
    assert.equal(await state(), 'shown');
    await page.clock.runFor(200); // 120.1 s
    assert.equal(await state(), 'fading');
    assert.equal(await page.$eval(sel, (el) => getComputedStyle(el).animationName), 'tvc-gift-fade');
    await page.clock.runFor(600); // 120.7 s
    assert.equal(await state(), 'fading');
    await page.clock.runFor(200); // 120.9 s
    assert.equal(await state(), 'gone');
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  });
});

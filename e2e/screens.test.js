'use strict';
// The screens as a user sees them, wide and narrow: layout rules checked, and PNGs written to
// TOLVAR_SCREENSHOT_DIR (default: a folder under the system temp dir) for a person to look at.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { roomOracle, fixedKeyString } = require('./lib/oracle');

const OUT = process.env.TOLVAR_SCREENSHOT_DIR || path.join(os.tmpdir(), 'tolvar-screens');
const KEY = fixedKeyString(3);
const oracle = roomOracle(KEY);

const SIZES = [
  { name: 'wide', viewport: { width: 1200, height: 800 } },
  { name: 'narrow', viewport: { width: 390, height: 780 } },
];

for (const { name, viewport } of SIZES) {
  describe(`screens at ${viewport.width}x${viewport.height}`, () => {
    let relay;
    let person;
    before(async () => {
      fs.mkdirSync(OUT, { recursive: true });
      relay = await startStubRelay();
      person = await openPerson({ origin: relay.url, viewport });
    });
    after(async () => {
      await person?.close();
      await relay?.close();
    });

    // Finite animations (entrances, fades) have finished; endless ones (bob, stars) keep going.
    const settled = () => person.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
    const shot = (file) => person.page.screenshot({ path: path.join(OUT, `${name}-${file}.png`) });
    const noPageScroll = () => person.page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight + 1 && document.scrollingElement.scrollWidth <= innerWidth + 1);

    test('login screen', async () => {
      const { page } = person;
      await page.goto(`${relay.url}/`);
      await settled();
      for (const id of ['recovery-display-overlay', 'recover-overlay', 'bubble-popped-overlay', 'main-layout']) {
        assert.equal(await page.isVisible(`#${id}`), false, `${id} is hidden at load`);
      }
      assert.equal(await page.isVisible('#join-btn'), true);
      assert.equal(await page.textContent('#join-btn'), 'GENERATE QUANTUM LINK & CONNECT');
      assert.equal(await page.textContent('.free-tier-text'), 'Pick how long messages live (5\u00a0min – 7\u00a0days). Daily credit allotment, no card.');
      await shot('login');
    });

    test('chat screen with bubbles, crypto panel and verify popover', async () => {
      const { page } = person;
      await page.goto(`${relay.url}/#${KEY}`);
      await page.fill('#username-input', 'alice');
      await page.fill('#password-input', 'correct horse battery');
      const joined = relay.waitFor('join_room');
      await page.click('#join-btn');
      const join = await joined;
      join.socket.emit('room_joined', { purgeMinutes: 1440, users: ['alice', 'bob'] });
      join.socket.emit('dize_history', [
        { id: 1, sender: 'bob', text: oracle.seal('bob', 0, 'Did the link open for you?'), timestamp: '2026-12-16T08:00:00Z' },
        { id: 2, sender: 'alice', text: oracle.seal('alice', 0, 'Yes — fingerprint matches on my side.'), timestamp: '2026-12-16T08:00:05Z' },
        { id: 3, sender: 'bob', text: oracle.seal('bob', 1, 'Good. <script>alert(1)</script> stays text, by the way.'), timestamp: '2026-12-16T08:00:09Z' },
        { id: 4, sender: 'alice', text: oracle.seal('alice', 1, 'Popping this one in a minute.'), timestamp: '2026-12-16T08:00:12Z' },
      ]);
      await page.waitForSelector('#msg-4');
      join.socket.emit('user_joined', { username: 'carol', users: ['alice', 'bob', 'carol'] });
      await page.waitForFunction(() => document.querySelector('.system-message'));
      assert.equal(await noPageScroll(), true, 'the document itself never scrolls');
      assert.equal(await page.isVisible('#toggle-sidebar'), viewport.width < 768);
      assert.equal(await page.isVisible('#tsec-badge .tsec-fp'), viewport.width >= 540);
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await shot('chat');

      if (viewport.width < 768) {
        const left = () => page.$eval('#sidebar', (s) => s.getBoundingClientRect().right);
        assert.ok(await left() <= 0, 'contacts wait off-screen');
        await page.click('#toggle-sidebar');
        await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
        await shot('contacts');
        await page.mouse.click(viewport.width - 20, viewport.height / 2);
        await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
        assert.equal(await page.$$eval('.bubble--popping', (b) => b.length), 0);
      } else {
        assert.ok((await page.$eval('#sidebar', (s) => s.getBoundingClientRect().width)) > 200);
      }

      await page.click('#crypto-panel-btn');
      await page.waitForSelector('#crypto-panel:not([hidden])');
      await settled();
      await shot('crypto-panel');
      await page.click('#tsec-badge');
      await page.waitForSelector('#crypto-panel', { state: 'hidden' });

      await page.addStyleTag({ content: '.bubble { animation-play-state: paused !important; }' });
      await page.click('#msg-3 .tsec-verify');
      await page.waitForSelector('.tsec-popover');
      const box = await page.$eval('.tsec-popover', (p) => ({ w: p.offsetWidth, left: parseFloat(p.style.left), vw: innerWidth }));
      assert.ok(box.w >= 260 && box.w <= 340, `popover width ${box.w}`);
      assert.ok(box.left >= 8 && box.left + box.w <= box.vw - 8 + 0.5, JSON.stringify(box));
      await settled();
      await shot('verify-popover');
    });

    test('the purge overlay stays invisible while hidden and covers the screen when shown', async () => {
      const { page } = person;
      const overlay = () => page.$eval('#bubble-popped-overlay', (o) => ({ display: getComputedStyle(o).display, ...o.getBoundingClientRect().toJSON() }));
      assert.equal((await overlay()).display, 'none');
      relay.emit('room_expired', { room: oracle.roomId, reason: 'purge_timer', message: 'The room was purged by its timer.' });
      await page.waitForSelector('#bubble-popped-overlay:not([hidden])');
      assert.equal(await page.textContent('.bubble-popped-sub'), 'The room was purged by its timer.');
      const shown = await overlay();
      assert.ok(shown.width >= viewport.width - 1 && shown.height >= viewport.height - 1, JSON.stringify(shown));
      await settled();
      await shot('purged');
    });
  });
}

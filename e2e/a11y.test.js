'use strict';
// Every page and modal state scanned with axe-core in Chromium, served by the real service: a
// serious or critical violation fails, unless its rule is on the allow-list below.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startService } = require('./lib/service');
const { ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const AXE_SOURCE = require('node:fs').readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const PASSWORD = 'entangled-42';

// Serious findings whose cause is a colour or a text the pages must keep as they are: each entry
// lets one rule through on the pages it names (all pages when none), for the elements it names.
const ALLOWED = [
  // the site logo's name is the fixed text "Tolvar Labs home", not its visible "TOLVAR LABS"
  { rule: 'label-content-name-mismatch', targets: /^\.qln-logo$/, why: 'the logo link keeps its fixed label' },
  // the security badge's name is the fixed "Encryption status"; its visible text is the live state
  { rule: 'label-content-name-mismatch', targets: /^#tsec-badge$/, why: 'the security badge keeps its fixed label' },
];
const allows = (name, v) => ALLOWED.some((a) => a.rule === v.id && (!a.pages || a.pages.includes(name)) && v.nodes.every((n) => a.targets.test(n)));

describe('accessibility (axe)', () => {
  let service;
  let browser;
  let context;
  let page;
  const findings = [];

  before(async () => {
    service = await startService({ passwordCost: 1 << 12 });
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] });
    context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'en-US' });
    page = await context.newPage();
    page.on('dialog', (d) => d.accept().catch(() => {}));
  });
  after(async () => {
    console.log('axe allow-list (serious/critical rules let through):');
    for (const a of ALLOWED) console.log(`  ${a.rule} on ${a.pages ? a.pages.join(', ') : 'every page'} (${a.targets}): ${a.why}`);
    if (findings.length) console.log(`allowed findings seen: ${findings.join('; ')}`);
    await browser?.close();
    await service?.close();
  });

  /** Scans the document as it is now; fails on any serious or critical violation not allowed. */
  async function scan(name, p = page) {
    // entrances and fades finished, so colours are read as they end up (endless loops keep going)
    await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity), null, { timeout: 15000 });
    await p.evaluate(AXE_SOURCE);
    const violations = await p.evaluate(async () => {
      // names that differ from the visible label are checked too (the rule is off by default)
      const r = await window.axe.run(document, { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
    });
    if (process.env.A11Y_VERBOSE) console.log(name, JSON.stringify(violations));
    const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    const allowed = bad.filter((v) => allows(name, v));
    for (const v of allowed) findings.push(`${name}: ${v.id} ×${v.nodes.length}`);
    const failing = bad.filter((v) => !allowed.includes(v));
    assert.deepEqual(failing, [], `${name}: ${JSON.stringify(failing, null, 1)}`);
  }

  const shown = (selector) => page.waitForSelector(selector, { state: 'visible', timeout: 15000 });
  const focusIn = (selector) => page.waitForFunction((s) => !!document.activeElement && !!document.activeElement.closest(s), selector, { timeout: 5000 });
  // Tab and Shift+Tab, more often than the overlay has controls, never leave it.
  async function tabStaysIn(selector) {
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(key);
        assert.ok(await page.evaluate((s) => !!document.activeElement.closest(s), selector), `${key} ×${i + 1} left ${selector}`);
      }
    }
  }

  test('login screen, forgot-password modal, recovery modal', async () => {
    await page.goto(`${service.url}/`);
    await shown('#join-btn');
    await scan('login');
    await page.click('#forgot-password-link');
    await shown('#recover-overlay');
    await scan('forgot-password');
    await page.click('#recover-close');
    await page.fill('#username-input', 'Alice');
    await page.fill('#password-input', PASSWORD);
    await page.fill('#password-confirm-input', PASSWORD);
    await page.click('#join-btn');
    await shown('#recovery-display-overlay');
    await scan('recovery');
    await page.check('#recovery-ack');
    await page.click('#recovery-continue-btn');
    await shown('#main-layout');
  });

  test('chat screen with its overlays', async () => {
    await page.waitForFunction(() => window.TV && document.querySelector('#dize-form .tvc-gift-btn'), null, { timeout: 15000 });
    await page.fill('#msg-input', 'hello there');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#messages .bubble .tsec-verify', { timeout: 15000 });
    await scan('chat');

    await page.click('#crypto-panel-btn');
    await shown('#crypto-panel');
    await scan('crypto-panel');
    await page.click('#crypto-panel-btn');

    await page.click('#messages .bubble .tsec-verify', { force: true });
    await shown('.tsec-popover');
    await scan('verify-popover');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 400);

    await page.click('.tvc-gift-btn');
    await shown('#tvc-gift-modal.open');
    await focusIn('#tvc-gift-modal');
    await scan('gift-picker');
    await tabStaysIn('#tvc-gift-modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tvc-gift-modal:not(.open)', { state: 'attached' });
    await focusIn('.tvc-gift-btn');

    await page.click('#tvc-balance-chip');
    await shown('#tvc-topup-modal');
    await focusIn('#tvc-topup-modal');
    await scan('topup-modal');
    await tabStaysIn('#tvc-topup-modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tvc-topup-modal:not(.open)', { state: 'attached' });
    await focusIn('#tvc-balance-chip');

    for (const [btn, overlay, name] of [['#tvchat-swap-btn', '#tvchat-swap-overlay', 'swap-panel'], ['#tvchat-memory-btn', '#tvchat-memory-overlay', 'memory-panel']]) {
      await page.click(btn);
      await shown(`${overlay}.open`);
      await focusIn(overlay);
      await scan(name);
      await tabStaysIn(overlay);
      await page.keyboard.press('Escape');
      await page.waitForSelector(`${overlay}:not(.open)`, { state: 'attached' });
      await focusIn(btn);
    }

    await page.click('#wallet-btn');
    await shown('#wallet-overlay');
    await scan('wallet-modal');
    assert.ok(await page.evaluate(() => document.getElementById('wallet-overlay').contains(document.activeElement)), 'focus moves into the wallet modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#wallet-overlay', { state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'wallet-btn', 'focus returns to the wallet button');
  });

  test('contacts at a narrow width', async () => {
    await page.setViewportSize({ width: 390, height: 780 });
    await page.click('#toggle-sidebar');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    await scan('contacts');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  test('photo lightbox', async () => {
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    await page.setInputFiles('#dize-form input[type=file]', { name: 'dot.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('#messages .bubble img', { timeout: 15000 });
    await page.$eval('#messages .bubble img', (img) => img.click());
    await shown('.tvc-lightbox');
    await scan('photo-lightbox');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.tvc-lightbox', { state: 'detached' });
  });

  test('send modal', async () => {
    // Its markup as it stands; opening it for real needs a connected wallet, which the wallet
    // suites drive.
    await page.evaluate(() => { document.getElementById('send-overlay').classList.add('open'); });
    await shown('#send-overlay');
    await scan('send-modal');
    await page.evaluate(() => { document.getElementById('send-overlay').classList.remove('open'); });
  });

  test('keyboard path: sign up, join, send, verify, close, pop', async () => {
    const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: 'en-US' });
    const p = await ctx.newPage();
    p.on('dialog', (d) => d.accept().catch(() => {})); // the "create a new account?" question
    const focused = (selector) => p.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector);
    // Tab (or Shift+Tab) until the focused element matches; fails when it is never reached.
    async function tabTo(selector, back = false) {
      for (let i = 0; i < 60; i++) {
        if (await focused(selector)) return;
        await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
      }
      assert.fail(`${selector} never took focus`);
    }
    await p.goto(`${service.url}/`);
    await p.waitForSelector('#join-btn');
    // the forgot-password modal takes focus, keeps it, and gives it back on Escape
    await tabTo('#forgot-password-link');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#recover-overlay', { state: 'visible' });
    for (let i = 0; i < 8; i++) {
      assert.ok(await focused('#recover-overlay *'), `focus stays in the modal (Tab ${i})`);
      await p.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    }
    await p.keyboard.press('Escape');
    await p.waitForSelector('#recover-overlay', { state: 'hidden' });
    assert.ok(await focused('#forgot-password-link'), 'focus is back on the link');

    await tabTo('#username-input');
    await p.keyboard.type('Kbd');
    await tabTo('#password-input');
    await p.keyboard.type(PASSWORD);
    await tabTo('#password-confirm-input');
    await p.keyboard.type(PASSWORD);
    await tabTo('#join-btn');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#recovery-display-overlay', { state: 'visible', timeout: 15000 });
    await p.waitForFunction(() => document.getElementById('recovery-display-overlay').contains(document.activeElement));
    await p.keyboard.press('Escape');
    assert.ok(await p.isVisible('#recovery-display-overlay'), 'the recovery code waits for its acknowledgement');
    await tabTo('#recovery-ack');
    await p.keyboard.press('Space');
    await tabTo('#recovery-continue-btn');
    await p.keyboard.press('Enter');
    await p.waitForSelector('#main-layout', { state: 'visible', timeout: 15000 });

    await tabTo('#msg-input');
    await p.keyboard.type('typed, not clicked');
    await p.keyboard.press('Enter');
    const bubble = '#messages .bubble--sent';
    await p.waitForSelector(`${bubble} .tsec-verify`, { timeout: 15000 });
    await tabTo(`${bubble} .tsec-verify`, true);
    await p.keyboard.press('Enter');
    await p.waitForSelector('.tsec-popover');
    await p.keyboard.press('Escape');
    await p.waitForSelector('.tsec-popover', { state: 'detached' });

    await tabTo(bubble, true);
    // the focus ring against the dark palette, for a person to look at
    if (process.env.TOLVAR_SCREENSHOT_DIR) await p.screenshot({ path: require('node:path').join(process.env.TOLVAR_SCREENSHOT_DIR, 'focus-ring-chat.png') });
    await p.keyboard.press('Delete');
    await p.waitForFunction(() => document.querySelector('.sr-announcer')?.textContent.startsWith('Bubble armed.'));
    await p.keyboard.press('Delete');
    await p.waitForSelector(bubble, { state: 'detached', timeout: 15000 });
    await ctx.close();
  });

  const PAGES = [
    ['topup-page', '/credits/topup.html?user=Alice'],
    ['history-page', '/credits/history.html?user=Alice'],
    ['waitlist', '/waitlist.html'],
    ['stats', '/stats.html'],
    ['download', '/download.html'],
    ['about', '/about.html'],
    ['security', '/security.html'],
    ['console', '/admin/'],
    ['splash', '/desktop/splash.html'],
  ];
  test('site pages', async () => {
    for (const [name, path] of PAGES) {
      const p = await context.newPage();
      await p.goto(service.url + path);
      await p.waitForLoadState('load');
      await scan(name, p);
      await p.close();
    }
  });
});

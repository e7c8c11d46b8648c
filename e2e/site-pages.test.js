'use strict';
// The public metrics, waitlist, download and information pages in Chromium, served by the real
// service.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startService } = require('./lib/service');
const { ARGS, CHROMIUM_PATH } = require('./lib/chromium');

describe('site pages', () => {
  let service;
  let browser;
  let context;
  before(async () => {
    service = await startService({ operations: { waitlistLimit: { limit: 1000, windowMs: 3600e3 } } });
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] });
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  });
  after(async () => {
    await browser?.close();
    await service?.close();
  });

  async function open(path, { routes = {}, init } = {}) {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    const logs = [];
    const logWaiters = new Set();
    page.on('console', (m) => {
      logs.push(m.text());
      for (const w of logWaiters) w();
    });
    // Resolves with the first console text that starts with `prefix`.
    const logged = (prefix) => new Promise((resolve) => {
      const check = () => {
        const hit = logs.find((t) => t.startsWith(prefix));
        if (hit) {
          logWaiters.delete(check);
          resolve(hit);
        }
      };
      logWaiters.add(check);
      check();
    });
    for (const [pattern, handler] of Object.entries(routes)) await page.route(pattern, handler);
    if (init) await page.addInitScript(init);
    await page.goto(service.url + path);
    return { page, errors, logged };
  }

  test('metrics page: hero bytes, counter cards and the snapshot line', async () => {
    const answer = {
      lifetime: { bytes_purged_total: 5242880, rooms_joined_total: 1234, messages_relayed_total: 12345, bytes_relayed_total: 2500000, photos_relayed_total: 999, gifts_sent_total: 'x' },
      meta: { served_at: '2026-05-19T14:03:07Z' },
    };
    const { page, errors } = await open('/stats.html', {
      routes: { '**/api/ecosystem/metrics': (route) => route.fulfill({ json: answer }) },
    });
    await page.waitForFunction(() => document.getElementById('hero-bytes').textContent !== '—');
    const read = () => page.evaluate(() => ({
      hero: document.getElementById('hero-bytes').textContent,
      unit: document.getElementById('hero-unit').textContent,
      cards: [...document.querySelectorAll('#grid .card')].map((c) => [c.dataset.counter, c.querySelector('.card-value').textContent, c.querySelector('.card-label').textContent]),
      served: document.getElementById('served').textContent,
    }));
    const first = await read();
    assert.equal(first.hero, '5.0');
    assert.equal(first.unit, 'megabytes · 5,242,880 bytes');
    assert.deepEqual(first.cards, [
      ['rooms_joined_total', '1.23 K', 'Rooms joined (lifetime)'],
      ['messages_relayed_total', '12.3 K', 'Messages relayed (lifetime)'],
      ['bytes_relayed_total', '2.50 M', 'Bytes of ciphertext relayed'],
      ['photos_relayed_total', '999', 'Photos relayed'],
      ['gifts_sent_total', '—', 'Gifts sent'],
      ['bubbles_popped_total', '0', 'Bubbles popped'],
      ['rooms_expired_total', '0', 'Rooms purged'],
      ['messages_purged_total', '0', 'Messages purged'],
    ]);
    const expectedTime = await page.evaluate(() => new Date('2026-05-19T14:03:07Z').toLocaleTimeString());
    assert.equal(first.served, `Snapshot served ${expectedTime} · 5-second cache · 60-second flush interval`);
    assert.deepEqual(errors, []);
    await page.close();

    // A refused request leaves the placeholders and is logged.
    const failing = await open('/stats.html', { routes: { '**/api/ecosystem/metrics': (route) => route.fulfill({ status: 503, body: 'busy' }) } });
    assert.match(await failing.logged('metrics fetch failed:'), /HTTP 503/);
    assert.equal(await failing.page.textContent('#hero-bytes'), '—');
    assert.equal(await failing.page.textContent('#hero-unit'), 'bytes of ciphertext that can never be subpoenaed');
    assert.equal(await failing.page.textContent('#served'), '—');
    await failing.page.close();
  });

  test('metrics page against the service: a fresh service shows 0 bytes', async () => {
    const { page, errors } = await open('/stats.html');
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 8);
    assert.equal(await page.textContent('#hero-bytes'), '0');
    assert.equal(await page.textContent('#hero-unit'), 'bytes · 0');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('waitlist: query platform, address checks, answers of the service', async () => {
    const { page: linux } = await open('/waitlist.html?platform=LINUX&from=swap');
    assert.equal(await linux.inputValue('#platform'), 'linux');
    await linux.close();

    const { page, errors } = await open('/waitlist.html?platform=beos');
    assert.equal(await page.inputValue('#platform'), '');
    const requests = [];
    page.on('request', (r) => r.url().endsWith('/api/waitlist') && requests.push(r.postDataJSON()));
    const submit = async (email, { consent = true } = {}) => {
      await page.fill('#email', email);
      await page.setChecked('#consent', consent);
      await page.click('#submit-btn');
      await page.waitForFunction(() => document.getElementById('result').textContent !== '' && !document.getElementById('submit-btn').disabled);
      return page.evaluate(() => [document.getElementById('result').className, document.getElementById('result').textContent]);
    };
    for (const bad of ['a@bc', 'a b@c.d', '@b.c', '   ']) {
      assert.deepEqual(await submit(bad), ['result err', 'Please enter a valid email.'], bad);
    }
    assert.deepEqual(await submit('a@b.c', { consent: false }), ['result err', 'Please acknowledge the disclosure to continue.']);
    assert.equal(requests.length, 0, 'nothing is sent while the address or consent is missing');

    assert.deepEqual(await submit('  a@b.c  '), ['result ok', 'You are on the list. We will reach out when there is something to send.']);
    assert.deepEqual(requests[0], { email: 'a@b.c', platform: null, honeypot: '' });
    assert.deepEqual(Object.keys(requests[0]), ['email', 'platform', 'honeypot']);
    await page.selectOption('#platform', 'ios');
    assert.deepEqual(await submit('A@B.C'), ['result ok', 'You are already on the list. We will reach out when the next release lands.']);
    assert.equal(requests[1].platform, 'ios');
    assert.equal(await page.inputValue('#email'), 'A@B.C', 'fields keep their values');
    assert.equal(await page.textContent('#submit-btn'), 'Notify me');

    // Answers the service may give.
    await page.route('**/api/waitlist', (route) => route.fulfill({ status: 409, body: '' }));
    assert.deepEqual(await submit('c@d.e'), ['result err', 'Server returned 409.']);
    await page.unroute('**/api/waitlist');
    await page.route('**/api/waitlist', (route) => route.fulfill({ status: 429, json: { error: 'Slow down.' } }));
    assert.deepEqual(await submit('c@d.e'), ['result err', 'Slow down.']);
    await page.unroute('**/api/waitlist');
    await page.route('**/api/waitlist', (route) => route.abort());
    assert.deepEqual(await submit('c@d.e'), ['result err', 'Network error. Please try again.']);

    // The trap field is out of sight, out of the tab order and hidden from assistive technology.
    const trap = await page.evaluate(() => {
      const f = document.querySelector('[name=honeypot]');
      const r = f.getBoundingClientRect();
      return { tab: f.tabIndex, hidden: f.closest('[aria-hidden="true"]') !== null, offscreen: r.right < 0 || r.left > innerWidth, opacity: getComputedStyle(f.parentElement).opacity };
    });
    assert.deepEqual(trap, { tab: -1, hidden: true, offscreen: true, opacity: '0' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('download page picks the platform from the user agent', async () => {
    const UA = {
      linuxShell: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
      androidLinux: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36',
      iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1',
      mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15',
      windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36',
      other: 'SomeBot/1.0',
    };
    const expected = {
      linuxShell: ['linux', 'Download for Linux', '◇ build in bring-up · web works today', '/waitlist.html?platform=linux'],
      androidLinux: ['android', 'Download for Android', '◇ build in bring-up · join the Android notify line', '/waitlist.html?platform=android'],
      iphone: ['ios', 'Download for iOS (TestFlight queue)', '◇ build in bring-up · join the iOS notify line', '/waitlist.html?platform=ios'],
      mac: ['mac', 'Download for macOS', '◇ build in bring-up · web works today', '/waitlist.html?platform=mac'],
      windows: ['windows', 'Download for Windows', '◇ build in bring-up · web works today', '/waitlist.html?platform=windows'],
      other: ['web', 'Use Tolvar Dize in browser →', '◇ no install · works on this device today', '/'],
    };
    for (const [name, ua] of Object.entries(UA)) {
      const { page, errors } = await open('/download.html', {
        init: `Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ${JSON.stringify(ua)} });`,
      });
      const seen = await page.evaluate(() => ({
        line: document.getElementById('boot-platform').textContent,
        label: document.getElementById('primary-cta').textContent,
        meta: document.getElementById('primary-cta-meta').textContent,
        href: document.getElementById('primary-cta').getAttribute('href'),
        highlighted: [...document.querySelectorAll('[data-platform]')].filter((t) => t.style.borderColor === 'rgba(0, 212, 255, 0.55)').map((t) => t.dataset.platform),
      }));
      const [platform, label, meta, href] = expected[name];
      assert.deepEqual(seen, { line: `platform detected ........... [${platform.toUpperCase()}]`, label, meta, href, highlighted: [platform] }, name);
      assert.deepEqual(errors, []);
      await page.close();
    }
    const { page } = await open('/download.html');
    const tiles = await page.$$eval('[data-platform]', (list) => list.map((t) => [t.dataset.platform, t.getAttribute('href'), t.querySelector('.tile-status').textContent, t.querySelector('.tile-format').textContent]));
    assert.deepEqual(tiles, [
      ['web', '/', 'LIVE', 'PWA · INSTALLABLE'],
      ['mac', '/waitlist.html?platform=mac', 'BRING-UP', '.dmg · Apple Silicon + Intel'],
      ['windows', '/waitlist.html?platform=windows', 'BRING-UP', '.msi · x64'],
      ['linux', '/waitlist.html?platform=linux', 'BRING-UP', '.AppImage · .deb · .rpm'],
      ['ios', '/waitlist.html?platform=ios', 'TESTFLIGHT', 'Capacitor wrapper'],
      ['android', '/waitlist.html?platform=android', 'BRING-UP', 'Play Store'],
    ]);
    assert.equal(await page.getAttribute('link[rel=manifest]', 'href'), '/manifest.json');
    await page.close();
  });

  test('information pages: titles, sections and their links', async () => {
    const { page: about, errors: aboutErrors } = await open('/about.html');
    assert.equal(await about.title(), 'Tolvar Dize — How It Works');
    const headings = await about.$$eval('main h2', (list) => list.map((h) => h.textContent));
    for (const h of ['WHAT IS TOLVAR DIZE', 'HOW A DIZE BEGINS — TECHNICAL DETAIL', 'WHY “QUANTUM-GRADE” IS NOT MARKETING', 'AUTO-PURGE TIMER', 'HONEST LIMITATIONS', 'LICENSE']) {
      assert.ok(headings.includes(h), h);
    }
    assert.equal(headings.length, 15);
    assert.equal(await about.getAttribute('a.launch', 'href'), '/');
    assert.deepEqual(aboutErrors, []);
    await about.close();

    const { page: security, errors: securityErrors } = await open('/security');
    assert.equal(await security.title(), 'Tolvar Dize · Security & Cryptography');
    const rows = await security.$$eval('.primitives tr', (list) => list.map((r) => r.cells[1].textContent));
    assert.equal(rows.length, 8);
    assert.ok(rows.includes('AES-256-GCM (NIST SP 800-38D)'));
    assert.ok(rows.includes('None (out-of-band via URL fragment)'));
    assert.equal(await security.getAttribute('.top-cta', 'href'), '/');
    assert.deepEqual(securityErrors, []);
    await security.close();
  });
});

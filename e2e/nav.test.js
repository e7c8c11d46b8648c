'use strict';
// The shared navigation header in Chromium: allowed hosts, the current tab, the call to action,
// the menu drawer and the chat hook.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startService } = require('./lib/service');
const { ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const FOREIGN = 'chat.foreign-host.test';

// A bare page at the chat root that loads only the navigation, for the hook's timing cases.
const ROOT_PAGE = `<!DOCTYPE html><html><head><link rel="stylesheet" href="/js/tolvar-nav.css">
<script src="/js/tolvar-nav.js" defer></script></head><body><p>root</p></body></html>`;

describe('site navigation', () => {
  let service;
  let browser;
  let context;
  before(async () => {
    service = await startService();
    browser = await chromium.launch({
      executablePath: CHROMIUM_PATH,
      args: [...ARGS, `--host-resolver-rules=MAP ${FOREIGN} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost, EXCLUDE sub.localhost`],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  });
  after(async () => {
    await browser?.close();
    await service?.close();
  });

  async function open(url, { viewport, clock, root } = {}) {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (viewport) await page.setViewportSize(viewport);
    if (clock) {
      // Time stands still until the test moves it, however slow the machine is.
      const start = Date.now();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
    }
    if (root) await page.route(/\/$/, (route) => route.fulfill({ contentType: 'text/html', body: root }));
    await page.goto(url);
    await page.waitForFunction(() => window.TolvarNav && document.readyState === 'complete', null, { polling: 50 });
    return { page, errors };
  }

  const facts = (page) => page.evaluate(() => {
    const mount = document.getElementById('tolvar-nav-mount');
    return {
      mountFirst: !!mount && document.body.firstElementChild === mount,
      headers: document.querySelectorAll('.qln-header').length,
      tabs: [...document.querySelectorAll('.qln-tabs .qln-tab')].map((a) => [a.textContent, a.classList.contains('qln-tab-active')]),
      drawerTabs: document.querySelectorAll('.qln-drawer .qln-drawer-tab').length,
      cta: mount && [mount.querySelector('.qln-cta').textContent, mount.querySelector('.qln-cta').getAttribute('href')],
      logo: mount && [mount.querySelector('.qln-logo').getAttribute('aria-label'), mount.querySelector('.qln-logo-q').textContent,
        mount.querySelector('.qln-logo-row1').textContent, mount.querySelector('.qln-logo-row2').textContent],
      active: mount && mount.getAttribute('data-active-dize'),
    };
  });

  test('pages on loopback get the header; the current tab and the call to action', async () => {
    const { page, errors } = await open(`${service.url}/download.html`);
    const f = await facts(page);
    assert.equal(f.mountFirst, true);
    assert.equal(f.headers, 1);
    assert.deepEqual(f.tabs, [['Thesis', false], ['Security', false], ['Writing', false], ['Downloads', true], ['Stats', false], ['About', false], ['Contact', false]]);
    assert.equal(f.drawerTabs, 7);
    assert.deepEqual(f.cta, ['Open Tolvar Dize →', '/']);
    assert.deepEqual(f.logo, ['Tolvar Labs home', 'T', 'TOLVAR LABS', 'KESTRUM · V1']);
    const hrefs = await page.$$eval('.qln-tab', (list) => list.map((a) => a.href));
    assert.deepEqual(hrefs, [
      'https://tolvarlabs.example/thesis', 'https://tolvarlabs.example/security', 'https://tolvarlabs.example/writing',
      'http://localhost:8787/download.html', 'http://localhost:8787/stats.html',
      'https://tolvarlabs.example/about', 'https://tolvarlabs.example/contact',
    ]);
    // Sticky at the top while the page scrolls.
    await page.evaluate(() => window.scrollTo(0, 600));
    assert.equal(await page.evaluate(() => Math.round(document.querySelector('.qln-header').getBoundingClientRect().top)), 0);

    // Stats points at the service host, not at this loopback address: no tab is current.
    await page.goto(`${service.url}/stats.html`);
    await page.waitForSelector('.qln-header');
    assert.ok((await facts(page)).tabs.every(([, current]) => !current));

    // render() again: still one header, drawer closed.
    await page.setViewportSize({ width: 700, height: 800 });
    await page.click('.qln-burger');
    assert.equal(await page.getAttribute('.qln-drawer', 'class'), 'qln-drawer qln-drawer-open');
    await page.evaluate(() => window.TolvarNav.render());
    assert.equal((await facts(page)).headers, 1);
    assert.equal(await page.getAttribute('.qln-drawer', 'class'), 'qln-drawer');
    assert.equal(await page.getAttribute('.qln-burger', 'aria-expanded'), 'false');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('below 1024 px the menu button opens the drawer', async () => {
    const { page } = await open(`${service.url}/waitlist.html`, { viewport: { width: 800, height: 700 } });
    const shown = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display !== 'none', sel);
    assert.deepEqual([await shown('.qln-tabs'), await shown('.qln-cta'), await shown('.qln-burger'), await shown('.qln-drawer')], [false, false, true, false]);
    await page.click('.qln-burger');
    assert.equal(await shown('.qln-drawer'), true);
    assert.equal(await page.getAttribute('.qln-burger', 'aria-expanded'), 'true');
    assert.equal(await page.getAttribute('.qln-drawer', 'aria-hidden'), 'false');
    assert.equal(await page.textContent('.qln-drawer-cta'), 'Open Tolvar Dize →');
    await page.click('.qln-burger');
    assert.equal(await shown('.qln-drawer'), false);
    assert.equal(await page.getAttribute('.qln-drawer', 'aria-hidden'), 'true');
    await page.setViewportSize({ width: 1100, height: 700 });
    assert.deepEqual([await shown('.qln-tabs'), await shown('.qln-burger')], [true, false]);
    await page.close();
  });

  test('hosts outside the allowed set get nothing; the service host and its sub-domains do', async () => {
    const port = new URL(service.url).port;
    const { page: foreign } = await open(`http://${FOREIGN}:${port}/stats.html`);
    assert.equal(await foreign.evaluate(() => document.getElementById('tolvar-nav-mount')), null);
    assert.deepEqual(await foreign.evaluate(() => Object.keys(window.TolvarNav).sort()), ['hideForActiveDize', 'render', 'show']);
    await foreign.evaluate(() => window.TolvarNav.render());
    assert.equal(await foreign.evaluate(() => document.querySelectorAll('.qln-header').length), 0);
    await foreign.close();
    // The configured service host is localhost here; any sub-domain of it is allowed too.
    const { page: sub } = await open(`http://sub.localhost:${port}/stats.html`);
    assert.equal((await facts(sub)).headers, 1);
    await sub.close();
  });

  test('on the chat root the header hides while the chat screen shows', async () => {
    const { page, errors } = await open(`${service.url}/`);
    const f = await facts(page);
    assert.deepEqual(f.cta, ['← tolvarlabs.example', 'https://tolvarlabs.example/']);
    assert.equal(f.active, null);
    const visible = () => page.evaluate(() => getComputedStyle(document.getElementById('tolvar-nav-mount')).display !== 'none');
    assert.equal(await visible(), true);
    // The login screen starts below the bar rather than under it.
    assert.equal(await page.evaluate(() => document.getElementById('login-screen').getBoundingClientRect().top), 64);

    await page.evaluate(() => { document.getElementById('login-screen').hidden = true; document.getElementById('main-layout').hidden = false; });
    await page.waitForFunction(() => document.getElementById('tolvar-nav-mount').getAttribute('data-active-dize') === '1');
    assert.equal(await visible(), false);
    await page.evaluate(() => { document.getElementById('main-layout').hidden = true; document.getElementById('login-screen').hidden = false; });
    await page.waitForFunction(() => !document.getElementById('tolvar-nav-mount').hasAttribute('data-active-dize'));
    assert.equal(await visible(), true);
    // A chat screen shown through its inline display.
    await page.evaluate(() => { const l = document.getElementById('main-layout'); l.hidden = false; l.style.display = 'flex'; });
    await page.waitForFunction(() => document.getElementById('tolvar-nav-mount').getAttribute('data-active-dize') === '1');
    await page.evaluate(() => { document.getElementById('main-layout').style.display = 'none'; });
    await page.waitForFunction(() => !document.getElementById('tolvar-nav-mount').hasAttribute('data-active-dize'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a chat screen that appears only after 5 s is not watched', async () => {
    for (const [afterMs, hidden] of [[3000, true], [5200, false]]) {
      const { page } = await open(`${service.url}/`, { clock: true, root: ROOT_PAGE });
      await page.clock.runFor(afterMs);
      await page.evaluate(() => {
        const layout = document.createElement('div');
        layout.id = 'main-layout';
        layout.style.display = 'flex';
        document.body.appendChild(layout);
      });
      await page.clock.runFor(400);
      const active = await page.evaluate(() => document.getElementById('tolvar-nav-mount').getAttribute('data-active-dize'));
      assert.equal(active === '1', hidden, `added after ${afterMs} ms`);
      await page.close();
    }
  });
});

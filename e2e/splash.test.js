'use strict';
// The splash window's page in Chromium: boot card text and columns, styling under a nonce policy,
// layout at the window sizes the shell allows, what assistive technology reads, and that the page
// fetches nothing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { CHROMIUM_PATH, ARGS } = require('./lib/chromium');

const ROOT = path.resolve(__dirname, '..');
const SOURCE = fs.readFileSync(path.join(ROOT, 'public/desktop/splash.html'), 'utf8');
const SETTINGS = JSON.parse(fs.readFileSync(path.join(ROOT, 'config/settings.json'), 'utf8'));
const ORIGIN = 'http://splash.test';
const URL_PATH = '/desktop/splash.html';

/** Fills the {{dize:KEY}} tokens the way the packer and the service do. */
function render(serviceOrigin = SETTINGS.serviceOrigin) {
  const values = { ...SETTINGS, serviceOrigin, serviceHost: new URL(serviceOrigin).hostname };
  return SOURCE.replace(/\{\{dize:([^}]*)\}\}/g, (_, key) => {
    if (typeof values[key] !== 'string') throw new Error(`unknown settings key "${key}"`);
    return values[key];
  });
}

let browser;
test.before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: ARGS,
  });
});
test.after(async () => { if (browser) await browser.close(); });

/** Serves `html` as the only resource of a made-up origin; every other request is refused and recorded. */
async function open({ html = render(), viewport = { width: 1200, height: 800 }, headers = {} } = {}) {
  const page = await browser.newPage({ viewport });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.route('**/*', (route) => (route.request().url() === ORIGIN + URL_PATH
    ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', headers, body: html })
    : route.abort()));
  await page.goto(ORIGIN + URL_PATH, { waitUntil: 'load' });
  return { page, requests };
}

const WHITE = 'rgba(255, 255, 255, 0.55)';
const GREEN = 'rgba(20, 241, 149, 0.88)';
const CYAN = 'rgba(0, 212, 255, 0.95)';
const BOOT = [
  { delay: '0ms', color: WHITE, text: 'TOLVAR_DIZE.SYS v0.9.1 initializing', label: '.........' },
  { delay: '170ms', color: GREEN, text: 'loading PRIMITIVES.idx', label: '[aes-256-gcm · hkdf-sha-256]' },
  { delay: '340ms', color: GREEN, text: 'establishing E2EE channel', label: '[symmetric · one-way]' },
  { delay: '510ms', color: CYAN, text: 'resolving localhost', label: '[cloudflare-edge]' },
  { delay: '680ms', color: WHITE, text: 'opening secure socket', label: '[wss://]' },
  { delay: '860ms', color: WHITE, text: 'handing off to web client ', label: null },
];

function readBootLines(page) {
  return page.$$eval('.boot .line', (lines) => lines.map((line) => {
    const label = line.querySelector('.label');
    const last = line.lastElementChild;
    return {
      content: line.textContent,
      delay: line.style.getPropertyValue('--delay').trim(),
      color: getComputedStyle(line).color,
      label: label && label.textContent,
      labelColor: label && getComputedStyle(label).color,
      cursor: !label && last.textContent === '' && getComputedStyle(last).backgroundColor,
    };
  }));
}

test('boot card: six lines with their texts, delays, colours and labels in column 36', async () => {
  const { page } = await open();
  try {
    const lines = await readBootLines(page);
    assert.equal(lines.length, BOOT.length);
    BOOT.forEach((want, i) => {
      const got = lines[i];
      const n = i + 1;
      assert.equal(got.delay, want.delay, `line ${n} delay`);
      assert.equal(got.color, want.color, `line ${n} colour`);
      assert.ok(got.content.startsWith(`> ${want.text}`), `line ${n}: ${JSON.stringify(got.content)}`);
      if (n === 1) {
        assert.equal(got.content, `> ${want.text}${want.label}`);
      } else if (n === 6) {
        assert.equal(got.content, `> ${want.text}`);
        assert.equal(got.cursor, 'rgb(0, 212, 255)', 'a cyan block cursor ends line 6');
      } else {
        assert.equal(got.content, `> ${want.text}`.padEnd(35, ' ') + want.label, `line ${n}`);
        assert.equal(got.content.indexOf(want.label) + 1, 36, `line ${n} label column`);
      }
      if (want.label) assert.equal(got.labelColor, 'rgb(125, 125, 153)', `line ${n} label colour`);
    });
  } finally {
    await page.close();
  }
});

test('boot card: labels stay in column 36 whatever the length of the service host', async () => {
  // A host of up to 23 characters fits whole before the label; a longer one ends in an ellipsis.
  const cases = [
    { origin: 'http://localhost:8787', cut: false },
    { origin: 'https://a.io', cut: false },
    { origin: 'https://chat.tolvarlabs.example', cut: false },
    { origin: 'https://relay.eu-west.chat.tolvarlabs.example', cut: true },
  ];
  for (const { origin, cut } of cases) {
    const { page } = await open({ html: render(origin) });
    try {
      const geometry = await page.$$eval('.boot .line', (lines) => lines.slice(1, 5).map((line) => {
        const prompt = line.querySelector('.prompt').getBoundingClientRect();
        const text = line.querySelector('.text').firstElementChild;
        return {
          start: prompt.left,
          charWidth: prompt.width / 2,
          label: line.querySelector('.label').getBoundingClientRect().left,
          cut: text.scrollWidth > text.clientWidth,
          ellipsis: getComputedStyle(text).textOverflow,
        };
      }));
      for (const [i, g] of geometry.entries()) {
        assert.ok(Math.abs(g.label - (g.start + 35 * g.charWidth)) < 0.5,
          `${origin}: line ${i + 2} label at ${g.label}, column 36 is at ${g.start + 35 * g.charWidth}`);
      }
      assert.deepEqual(geometry.map((g) => g.cut), [false, false, cut, false], `${origin}: which texts are cut`);
      assert.equal(geometry[2].ellipsis, 'ellipsis');
      const host = new URL(origin).hostname;
      assert.ok((await page.textContent('.boot .line:nth-child(4)')).startsWith(`> resolving ${host}`), origin);
    } finally {
      await page.close();
    }
  }
});

test('line delays come from the inline custom property and fall back to 0 ms under a style nonce', async () => {
  const nonce = '8117006301929364514';
  const cases = [
    { name: 'plain policy', headers: {}, html: render(), lines: ['0s', '0.17s', '0.34s', '0.51s', '0.68s', '0.86s'] },
    {
      name: 'style-src with a nonce',
      headers: { 'Content-Security-Policy': `default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-${nonce}'` },
      html: render().replace('<style>', `<style nonce="${nonce}">`),
      lines: ['0s', '0s', '0s', '0s', '0s', '0s'],
    },
  ];
  for (const c of cases) {
    const { page } = await open({ html: c.html, headers: c.headers });
    try {
      const got = await page.evaluate(() => ({
        lines: [...document.querySelectorAll('.boot .line')].map((l) => getComputedStyle(l).animationDelay),
        stage: getComputedStyle(document.querySelector('.stage')).animationDelay,
        pill: getComputedStyle(document.querySelector('.pill')).animationDelay,
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(got.lines, c.lines, c.name);
      // The stylesheet itself still applies: the rest keeps its timing.
      assert.deepEqual([got.stage, got.pill, got.background], ['0.35s', '1.4s', 'rgb(5, 6, 11)'], c.name);
    } finally {
      await page.close();
    }
  }
});

test('layout: the whole page fits without scrolling and shrinks at small window heights', async () => {
  const cases = [
    { viewport: { width: 1200, height: 800 }, stage: 220, logo: 180, brand: '38px', boot: '12px', pillBottom: 28 },
    { viewport: { width: 900, height: 620 }, stage: 150, logo: 120, brand: '26px', boot: '11px', pillBottom: 28 },
    { viewport: { width: 720, height: 540 }, stage: 150, logo: 120, brand: '26px', boot: '10.5px', pillBottom: 18 },
  ];
  for (const c of cases) {
    const { page } = await open({ viewport: c.viewport });
    try {
      // Wait for the entrance to end so transforms no longer move the boxes.
      await page.waitForFunction(() => document.getAnimations()
        .filter((a) => a.effect.getTiming().iterations === 1)
        .every((a) => a.playState === 'finished'), null, { timeout: 10000 });
      const got = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
        return {
          scroll: [document.documentElement.scrollHeight, document.documentElement.scrollWidth],
          boxes: ['.head', '.brand', '.stage', '.version', '.boot', '.pill'].map(box),
          stage: box('.stage'),
          logo: box('.logo'),
          brand: getComputedStyle(document.querySelector('.brand')).fontSize,
          boot: getComputedStyle(document.querySelector('.boot')).fontSize,
          lines: [...document.querySelectorAll('.boot .line')].map((l) => l.scrollWidth <= l.clientWidth),
        };
      });
      const { width, height } = c.viewport;
      const tag = `${width}x${height}`;
      assert.deepEqual(got.scroll, [height, width], `${tag}: no scrolling`);
      for (const b of got.boxes) {
        assert.ok(b.top >= 0 && b.left >= 0 && b.bottom <= height && b.right <= width, `${tag}: ${JSON.stringify(b)} inside`);
      }
      for (let i = 1; i < 5; i++) assert.ok(got.boxes[i].top >= got.boxes[i - 1].bottom, `${tag}: column order ${i}`);
      assert.ok(got.boxes[5].top > got.boxes[4].bottom, `${tag}: the status pill stays clear of the boot card`);
      assert.equal(height - got.boxes[5].bottom, c.pillBottom, `${tag}: pill offset`);
      assert.deepEqual([got.stage.width, got.stage.height, got.logo.width, got.logo.height], [c.stage, c.stage, c.logo, c.logo], tag);
      assert.deepEqual([got.brand, got.boot], [c.brand, c.boot], tag);
      assert.ok(got.lines.every(Boolean), `${tag}: no boot line is cut`);
    } finally {
      await page.close();
    }
  }
});

test('texts are exact and readable; the logo stage and boot card are hidden from assistive technology', async () => {
  const { page } = await open();
  try {
    assert.equal(await page.title(), 'Tolvar Dize — initializing');
    const texts = await page.evaluate(() => ['.head', '.brand', '.version', '.pill']
      .map((sel) => document.querySelector(sel).textContent));
    assert.deepEqual(texts, [
      '◇ Tolvar Labs · Desktop Client',
      'TOLVAR DIZE',
      'v0.9.1 · LINUX',
      '◇ End-to-end encrypted · your messages never touch our disk',
    ]);
    const tree = await page.locator('body').ariaSnapshot();
    for (const text of texts) assert.ok(tree.includes(text), `${text} is readable:\n${tree}`);
    for (const hidden of ['TOLVAR_DIZE.SYS', 'cloudflare-edge', 'handing off']) {
      assert.ok(!tree.includes(hidden), `${hidden} is hidden:\n${tree}`);
    }
    assert.deepEqual(await page.$$eval('.stage, .boot', (els) => els.map((e) => e.getAttribute('aria-hidden'))), ['true', 'true']);
  } finally {
    await page.close();
  }
});

test('the page is self-contained: one stylesheet, no script, and no request beyond itself', async () => {
  assert.ok(!/\{\{dize:/.test(render()), 'every token is filled from the settings');
  const { page, requests } = await open();
  try {
    // Give the engine a moment of idle network to ask for anything it might want (icons, fonts).
    await page.waitForLoadState('networkidle');
    assert.deepEqual(requests, [ORIGIN + URL_PATH]);
    const parts = await page.evaluate(() => ({
      styles: document.querySelectorAll('style').length,
      scripts: document.scripts.length,
      external: [...document.querySelectorAll('[src], link[href], img, object, embed, iframe, video, audio')]
        .map((e) => e.outerHTML).filter((h) => !/href="data:,"/.test(h)),
      fonts: [...document.fonts].length,
    }));
    assert.deepEqual(parts, { styles: 1, scripts: 0, external: [], fonts: 0 });
  } finally {
    await page.close();
  }
});

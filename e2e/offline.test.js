'use strict';
// The offline worker in Chromium on a loopback origin (a secure context, so service workers run):
// precache, activation, which requests touch the cache, and what the page gets without a network.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');
const { startService, REPO } = require('./lib/service');
const { ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const CACHE = 'tolvar-v3.2.0-auth';
const PRECACHE = [
  '/', '/index.html', '/style.css', '/icon.svg', '/manifest.json', '/client.js',
  '/js/wallet.js', '/js/wallet-ui.css', '/js/tvc-features.css', '/js/tvc-polish.css',
  '/js/tvc-credits.js', '/js/tvc-photos.js', '/js/tvc-gifts.js', '/js/tvc-deposits.js', '/js/tvc-swap.js',
];

// The site as served, with a stand-in for any precached file this checkout does not have yet, so
// that the precache batch can succeed.
function siteCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-offline-site-'));
  fs.cpSync(path.join(REPO, 'public'), dir, { recursive: true });
  for (const p of PRECACHE) {
    const file = path.join(dir, p);
    if (!p.endsWith('/') && !fs.existsSync(file)) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, '/* stand-in */\n');
    }
  }
  return dir;
}

describe('offline worker', () => {
  let service;
  let other;
  let browser;
  let page;
  let site;
  const cacheKeys = () => page.evaluate(async (name) => {
    const cache = await caches.open(name);
    return (await cache.keys()).map((r) => { const u = new URL(r.url); return u.pathname + u.search; }).sort();
  }, CACHE);

  before(async () => {
    site = siteCopy();
    // Another origin, for a cross-origin answer; the pages' policy lets them reach it as the
    // configured price service.
    other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
      res.end('elsewhere');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    service = await startService({ publicDir: site, settings: { priceServiceUrl: `http://127.0.0.1:${other.address().port}` } });
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'] });
    const context = await browser.newContext();
    page = await context.newPage();
  });
  after(async () => {
    await browser?.close();
    await service?.close();
    other?.close();
    if (site) fs.rmSync(site, { recursive: true, force: true });
  });

  test('installs, precaches, takes control and drops older caches', async () => {
    await page.goto(`${service.url}/index.html`);
    const state = await page.evaluate(async () => {
      await (await caches.open('tolvar-v3.1.0')).put('/stale.txt', new Response('old'));
      const controlled = new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve));
      await navigator.serviceWorker.register('/sw.js');
      await controlled;
      return { names: await caches.keys(), scope: (await navigator.serviceWorker.ready).scope };
    });
    assert.deepEqual(state.names, [CACHE]);
    assert.equal(state.scope, `${service.url}/`);
    assert.deepEqual(await cacheKeys(), [...PRECACHE].sort());
  });

  test('the realtime channel, the JSON endpoints, POSTs and no-store answers never touch the cache', async () => {
    const before = await cacheKeys();
    const statuses = await page.evaluate(async (otherOrigin) => {
      const out = [];
      for (const url of ['/api/ecosystem/metrics', '/socket.io/socket.io.js', '/healthz', `${otherOrigin}/x.txt`]) {
        out.push((await fetch(url)).status);
      }
      out.push((await fetch('/api/waitlist', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).status);
      return out;
    }, `http://127.0.0.1:${other.address().port}`);
    // /healthz may answer 503 when this busy test process held the service's event loop back;
    // either way it came from the network
    assert.ok([200, 503].includes(statuses[2]), `healthz ${statuses[2]}`);
    assert.deepEqual(statuses.filter((_, i) => i !== 2), [200, 200, 200, 400]);
    assert.deepEqual(await cacheKeys(), before, 'nothing new was stored');
  });

  test('versioned addresses and error pages are stored under their own URLs', async () => {
    const text = await page.evaluate(async () => (await fetch('/client.js?v=20260520fr')).text());
    assert.ok(text.length > 0);
    const missing = await page.goto(`${service.url}/no-such-page`);
    assert.equal(missing.status(), 404);
    const keys = await cacheKeys();
    assert.ok(keys.includes('/client.js?v=20260520fr'));
    assert.ok(keys.includes('/no-such-page'));
  });

  test('without a network the client still opens', async () => {
    await service.stop();
    try {
      // A path never visited: the cached chat page.
      const res = await page.goto(`${service.url}/never/visited`);
      assert.equal(res.status(), 200);
      assert.equal(await page.evaluate(() => !!document.getElementById('login-screen')), true);
      // The stored error answer is served like any other.
      const missing = await page.goto(`${service.url}/no-such-page`);
      assert.equal(missing.status(), 404);
      const offline = await page.evaluate(async () => ({
        script: (await fetch('/client.js?v=20260520fr')).ok,
        // no-store: the browser's own HTTP cache may still hold the 5-second metrics answer
        api: await fetch('/api/ecosystem/metrics', { cache: 'no-store' }).then(() => 'answered', () => 'failed'),
        post: await fetch('/api/waitlist', { method: 'POST', body: '{}' }).then(() => 'answered', () => 'failed'),
        uncached: await fetch('/js/tolvar-nav.js?v=never').then(() => 'answered', () => 'failed'),
      }));
      assert.deepEqual(offline, { script: true, api: 'failed', post: 'failed', uncached: 'failed' });
    } finally {
      await service.start();
    }
  });
});

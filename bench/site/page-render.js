'use strict';
// First render in Chromium: the operations console with 300 events in its first stream answer
// (until the 300th row is on screen) and the metrics page (until its eight cards are drawn), each
// against loading an empty page from the same service in the same run. Medians of RUNS runs.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const RUNS = Number(process.env.RUNS || 5);
const { startServer } = require(path.join(ROOT, 'service/src/server.js'));

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

function events(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const data = i % 3 === 0
      ? { reason: 'bubble_time', username: `user${i}`, delta: -0.25, meta: { room_id: 'abcdef0123456789', cumulative_room_sec: 60 * i }, created_at: new Date().toISOString() }
      : i % 3 === 1
        ? { reason: 'daily_grant', username: `user${i}`, delta: 10, meta: null, created_at: new Date().toISOString() }
        : null;
    out.push(data
      ? `event: credit_tx\ndata: ${JSON.stringify(data)}\n\n`
      : `event: session\ndata: ${JSON.stringify({ username: `user${i}`, room_id: '0123456789abcdef', joined_at: Date.now() - 60000, left_at: Date.now() })}\n\n`);
  }
  return out.join('');
}

(async () => {
  const publicDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-site-pages-'));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-site-data-'));
  fs.cpSync(path.join(ROOT, 'public'), publicDir, { recursive: true });
  fs.writeFileSync(path.join(publicDir, 'empty.html'), '<!DOCTYPE html><html><head><title>empty</title></head><body></body></html>');
  const server = await startServer({ host: '127.0.0.1', port: 0, dataDir, publicDir, log: { info() {}, warn() {}, error: console.error } });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const stream = events(300);
  const metrics = JSON.stringify({ lifetime: { bytes_purged_total: 5242880, rooms_joined_total: 1234 }, meta: { served_at: new Date().toISOString() } });

  // Milliseconds from the start of navigation until `ready` holds in the page.
  async function measure(url, ready) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.route(/\/api\/admin\/events$/, (r) => r.fulfill({ status: 200, contentType: 'text/event-stream', body: stream }));
    await page.route(/\/api\/ecosystem\/metrics$/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: metrics }));
    await page.route(/\/(healthz|api\/admin\/(?!events).*)$/, (r) => r.fulfill({ status: 401, contentType: 'application/json', body: '{}' }));
    await page.goto(url, { waitUntil: 'commit' });
    const ms = await page.evaluate((check) => new Promise((resolve) => {
      const test = new Function(`return (${check})`);
      const done = () => requestAnimationFrame(() => resolve(performance.now()));
      if (test()) { done(); return; }
      const obs = new MutationObserver(() => { if (test()) { obs.disconnect(); done(); } });
      obs.observe(document, { childList: true, subtree: true, characterData: true });
      addEventListener('load', () => { if (test()) { obs.disconnect(); done(); } });
    }), ready);
    await context.close();
    return ms;
  }

  try {
    const times = { empty: [], console: [], stats: [] };
    for (let i = 0; i < RUNS; i++) {
      times.empty.push(await measure(`${server.url}/empty.html`, "document.readyState === 'complete'"));
      times.console.push(await measure(`${server.url}/admin/`, "document.querySelectorAll('#events .ev').length === 300"));
      times.stats.push(await measure(`${server.url}/stats.html`, "document.querySelectorAll('#grid .card').length === 8"));
    }
    const e = median(times.empty);
    console.log(`first render in Chromium, median of ${RUNS}:`);
    console.log(`  empty page (baseline)             ${e.toFixed(0)} ms`);
    console.log(`  console with 300 events on screen ${median(times.console).toFixed(0)} ms (${(median(times.console) / e).toFixed(1)}× empty)`);
    console.log(`  metrics page with its 8 cards     ${median(times.stats).toFixed(0)} ms (${(median(times.stats) / e).toFixed(1)}× empty)`);
  } finally {
    await browser.close();
    await server.close();
    fs.rmSync(publicDir, { recursive: true, force: true });
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(`page render bench failed: ${err.stack || err}`);
  process.exit(1);
});

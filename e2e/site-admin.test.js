'use strict';
// The operations console in Chromium, served by the real service. The operator endpoints are
// answered by the test (page routes) so that each look of the page can be reached on demand.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startService } = require('./lib/service');
const { ARGS, CHROMIUM_PATH } = require('./lib/chromium');

function sse(events) {
  return events.map(({ event, data }) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`).join('');
}

describe('operations console', () => {
  let service;
  let browser;
  before(async () => {
    service = await startService();
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] });
  });
  after(async () => {
    await browser?.close();
    await service?.close();
  });

  /**
   * Opens the console with the given answers. `answers[path]` is a function returning
   * { status, body } (body an object or a string) or 'abort'. Unlisted operator paths answer 401.
   */
  async function openConsole(answers = {}, { clock } = {}) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (clock) {
      // Time stands still until the test moves it, however slow the machine is.
      await page.clock.install({ time: clock });
      await page.clock.pauseAt(clock + 1000);
    }
    const calls = [];
    const callWaiters = new Set();
    await page.route(/\/(healthz|api\/.*)$/, async (route) => {
      const url = new URL(route.request().url());
      calls.push(`${route.request().method()} ${url.pathname}`);
      for (const w of callWaiters) w();
      const answer = answers[url.pathname];
      if (!answer) return route.fulfill({ status: 401, contentType: 'application/json', body: '{"ok":false,"error":"operator_required"}' });
      const a = answer(route.request());
      if (a === 'abort') return route.abort();
      const body = typeof a.body === 'string' ? a.body : JSON.stringify(a.body);
      return route.fulfill({ status: a.status || 200, contentType: a.type || 'application/json', body });
    });
    await page.goto(`${service.url}/admin/`);
    // Resolves once `count` calls matching `pattern` have been answered.
    const callsMatching = (pattern, count) => new Promise((resolve) => {
      const check = () => {
        if (calls.filter((c) => pattern.test(c)).length >= count) {
          callWaiters.delete(check);
          resolve();
        }
      };
      callWaiters.add(check);
      check();
    });
    return { page, context, errors, calls, callsMatching };
  }

  test('formats, lifetime table and services', async () => {
    const { page, context, errors } = await openConsole({
      '/api/ecosystem/metrics': () => ({ body: { lifetime: {
        rooms_joined_total: 999, messages_relayed_total: 1234, bytes_relayed_total: 1536,
        messages_purged_total: 12345, bytes_purged_total: 0, photos_relayed_total: 1234567,
        bubbles_popped_total: 2500000000, rooms_expired_total: 'x',
      }, meta: { served_at: '2026-05-19T14:03:07Z' } } }),
      '/api/admin/services': () => ({ body: { services: {
        'tolvar.service': 'active', 'tvc-litestream.service': 'failed', 'custom-worker.service': 'inactive', 'cloudflared.service': 'unknown',
      }, at: Date.now() } }),
    });
    await page.waitForFunction(() => document.querySelectorAll('#lifetime tr').length === 9 && document.querySelector('#lifetime td').textContent !== '—');
    const table = await page.$$eval('#lifetime tr', (rows) => rows.map((r) => [r.cells[0] ? r.querySelector('th').textContent : '', r.querySelector('td').textContent]));
    assert.deepEqual(table, [
      ['Rooms joined', '999'],
      ['Messages relayed', '1.23K'],
      ['Bytes relayed', '1.5 KB'],
      ['Messages purged', '12.3K'],
      ['Bytes purged', '0 B'],
      ['Photos sent', '1.23M'],
      ['Gifts sent', '—'],
      ['Bubbles popped', '2.50B'],
      ['Rooms expired', '—'],
    ]);
    await page.waitForSelector('#services .svc');
    const services = await page.$$eval('#services .svc', (rows) => rows.map((r) => [
      r.querySelector('.svc-label').textContent, r.querySelector('.svc-unit').textContent,
      r.querySelector('.svc-state').textContent, getComputedStyle(r.querySelector('.svc-state')).color,
    ]));
    assert.deepEqual(services, [
      ['Dize server', 'tolvar.service', 'ACTIVE', 'rgb(20, 241, 149)'],
      ['R2 replication (continuous)', 'tvc-litestream.service', 'FAILED', 'rgb(255, 77, 109)'],
      ['custom-worker.service', 'custom-worker.service', 'INACTIVE', 'rgb(255, 77, 109)'],
      ['Public tunnel', 'cloudflared.service', 'UNKNOWN', 'rgb(138, 143, 168)'],
    ]);
    // Refused operator requests: concurrents show dashes.
    assert.equal(await page.textContent('#rooms-now'), '—');
    assert.equal(await page.textContent('#connections-now'), '—');
    assert.match(await page.textContent('#clock'), /^\d\d:\d\d:\d\d$/);
    assert.match(await page.textContent('#uptime'), /^UPTIME \d\d:\d\d:\d\d · AUTO-REFRESH ACTIVE$/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the health pulse: three looks, the failure count and its reset', async () => {
    const script = [
      { body: { ok: false, db_latency_ms: 3, event_loop_lag_ms: 740 } },
      'abort',
      { body: 'not json', type: 'text/plain' },
      { body: { ok: true, db_latency_ms: 1.5, event_loop_lag_ms: 0 } },
      'abort',
    ];
    let i = 0;
    const { page, context } = await openConsole({ '/healthz': () => script[Math.min(i++, script.length - 1)] }, { clock: Date.now() });
    const look = () => page.evaluate(() => [document.getElementById('pulse').className, document.getElementById('pulse-label').textContent]);
    const seen = [];
    await page.waitForFunction(() => document.getElementById('pulse-label').textContent !== 'CONNECTING…', null, { polling: 50 });
    seen.push(await look());
    for (let k = 1; k < script.length; k++) {
      await page.clock.runFor(5000);
      await page.waitForFunction((prev) => document.getElementById('pulse-label').textContent !== prev, seen[seen.length - 1][1], { polling: 50 });
      seen.push(await look());
    }
    assert.deepEqual(seen, [
      ['pulse warn', 'DB DEGRADED · LAG 740MS'],
      ['pulse alert', 'HEALTHZ UNREACHABLE × 2'],
      ['pulse alert', 'HEALTHZ UNREACHABLE × 3'],
      ['pulse ok', 'ONLINE · 1.5MS DB'],
      ['pulse alert', 'HEALTHZ UNREACHABLE × 1'],
    ]);
    await context.close();
  });

  test('the chain state shares the pulse with the health check', async () => {
    const { page, context } = await openConsole({
      '/healthz': () => ({ body: { ok: true, db_latency_ms: 2 } }),
      '/api/admin/chain-status': () => ({ body: { chain_broken: true } }),
    }, { clock: Date.now() });
    await page.waitForFunction(() => document.getElementById('chain-state').textContent === 'CHAIN ✗', null, { polling: 50 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('chain-state')).color), 'rgb(255, 77, 109)');
    const labels = new Set();
    await page.exposeFunction('recordPulse', (t) => labels.add(t));
    await page.evaluate(() => new MutationObserver(() => window.recordPulse(document.getElementById('pulse-label').textContent))
      .observe(document.getElementById('pulse-label'), { childList: true, characterData: true, subtree: true }));
    await page.clock.runFor(15000);
    await page.waitForFunction(() => document.getElementById('pulse-label').textContent === 'CHAIN HALTED', null, { polling: 50 });
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById('pulse-label').textContent === 'ONLINE · 2MS DB', null, { polling: 50 });
    assert.ok(labels.has('CHAIN HALTED') && labels.has('ONLINE · 2MS DB'));
    assert.equal(await page.textContent('#chain-state'), 'CHAIN ✗');
    await context.close();
  });

  test('the event tail keeps 300 rows and counts every event', async () => {
    const today = new Date();
    today.setHours(9, 7, 5, 0);
    const events = [
      { event: 'credit_tx', data: { reason: 'topup_manual_bridge', username: 'ann', delta: 25, meta: { solana_sig: '5KtPn1LGuxhFiwjxErkxTb7XxtLVYUBe6Cn1tp9Kd' }, created_at: today.toISOString() } },
      { event: 'credit_tx', data: { reason: 'bubble_time', username: 'bob', delta: -0.25, created_at: '2026-05-19T14:03:00' } },
      { event: 'credit_tx', data: { reason: 'bubble_time', username: 'bob', delta: -0.5, meta: { room_id: 'abcdef0123456789', cumulative_room_sec: 150 } } },
      { event: 'credit_tx', data: { reason: 'photo_send', username: 'cy', delta: -1, meta: { room_id: 'ffff0000aaaa', bytes: 20480 } } },
      { event: 'credit_tx', data: { reason: 'gift_send', username: '<b>x</b>', delta: -3, meta: { gift_name: 'Rose <script>' } } },
      { event: 'session', data: { username: 'dee', room_id: '0123456789abcdef', joined_at: today.getTime() - 125000, left_at: today.getTime() } },
      { event: 'session', data: { username: 'dee', room_id: '0123456789abcdef', joined_at: today.getTime(), left_at: '' } },
    ];
    for (let i = 0; i < 294; i++) events.push({ event: 'credit_tx', data: { reason: 'daily_grant', username: `u${i}`, delta: 10, meta: null, created_at: today.toISOString() } });
    let served = 0;
    const { page, context, errors } = await openConsole({
      '/api/admin/events': () => (served++ === 0 ? { body: sse(events), type: 'text/event-stream' } : { body: '', type: 'text/event-stream' }),
    });
    await page.waitForFunction(() => document.getElementById('event-count').textContent === '301 EVENTS · SSE');
    assert.equal(await page.locator('#events .ev').count(), 300);
    assert.equal(await page.locator('#events-empty').count(), 0);
    const rows = await page.$$eval('#events .ev', (list) => list.map((r) => ({
      time: r.querySelector('.ev-time').textContent,
      chip: r.querySelector('.chip').textContent,
      chipColour: getComputedStyle(r.querySelector('.chip')).color,
      user: r.querySelector('.ev-user').textContent,
      detail: r.querySelector('.ev-detail').textContent,
      html: r.querySelector('.ev-detail').innerHTML.includes('<script>') || r.querySelector('.ev-user').innerHTML.includes('<b>'),
    })));
    // newest first: the last grant on top; the first event (the top-up) was dropped as the 301st row
    assert.equal(rows[0].user, 'u293');
    assert.equal(rows[0].chip, 'daily grant');
    assert.equal(rows[0].time, '09:07:05');
    assert.equal(rows[0].detail, '+10.00 TVC · —');
    const byUser = (u) => rows.filter((r) => r.user === u);
    assert.equal(byUser('ann').length, 0, 'the oldest row was dropped');
    const dee = byUser('dee');
    assert.deepEqual(dee.map((r) => [r.chip, r.detail, r.chipColour]), [
      ['joined', 'entered room 01234567', 'rgb(0, 212, 255)'],
      ['left', '2m in room 01234567', 'rgb(138, 143, 168)'],
    ]);
    const [gift, photo, roomTime, older] = [byUser('<b>x</b>')[0], byUser('cy')[0], byUser('bob')[0], byUser('bob')[1]];
    assert.deepEqual([gift.chip, gift.detail, gift.chipColour, gift.html], ['gift send', '-3.00 TVC · Rose <script>', 'rgb(251, 191, 36)', false]);
    assert.deepEqual([photo.detail, photo.chipColour], ['-1.00 TVC · room ffff0000 · 20KB', 'rgb(244, 114, 182)']);
    assert.equal(roomTime.detail, '-0.50 TVC · room abcdef01 · 3m in room');
    assert.deepEqual([older.time, older.detail], ['May 19 14:03', '-0.25 TVC · —']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a manual top-up shows a lavender chip; the stream reconnects after an error', async () => {
    let served = 0;
    const { page, context } = await openConsole({
      '/api/admin/events': () => {
        served += 1;
        // The first answer tells the browser not to reconnect by itself for a minute, so the only
        // new stream is the page's own, 3 s after the error.
        return served === 1
          ? { body: 'retry: 60000\n\n' + sse([{ event: 'credit_tx', data: { reason: 'topup_manual_bridge', username: 'ann', delta: 25, meta: { solana_sig: '5KtPn1LGuxhFiwjx' } } }]), type: 'text/event-stream' }
          : { body: sse([{ event: 'session', data: { username: 'eve', room_id: 'aa', joined_at: Date.now() } }]), type: 'text/event-stream' };
      },
    });
    await page.waitForSelector('#events .ev');
    // The oldest row is at the bottom, whether or not the next stream has delivered already.
    const row = await page.$eval('#events .ev:last-child', (r) => [r.querySelector('.chip').textContent, getComputedStyle(r.querySelector('.chip')).color, r.querySelector('.ev-detail').textContent]);
    assert.deepEqual(row, ['topup manual bridge', 'rgb(184, 164, 255)', '+25.00 TVC · sig 5KtPn1LG…']);
    // The answer ended (an error for the stream): a new stream opens about 3 s later.
    await page.waitForFunction(() => document.querySelectorAll('#events .ev').length === 2, null, { timeout: 30000 });
    assert.equal(await page.textContent('#events .ev .chip'), 'joined');
    assert.equal(served, 2);
    await context.close();
  });

  test('users, lookup and operations', async () => {
    const posts = [];
    const { page, context, errors, calls, callsMatching } = await openConsole({
      '/api/admin/users-today': () => ({ body: { users: [
        { username: 'ann', earned: 12.25, spent: 2, tx_count: 7, last_activity: new Date().toISOString() },
        { username: 'bob & co', earned: 0, spent: 3.04, tx_count: 2, last_activity: '2026-05-19T14:03:00' },
      ] } }),
      '/api/admin/restart/tolvar.service': (req) => { posts.push([req.url(), req.headers()['content-type'], req.postData()]); return { body: { ok: true } }; },
      '/api/admin/restart/tvc-watchdog.service': () => ({ status: 503, body: { ok: false, error: 'systemd_unavailable' } }),
      '/api/admin/clear-chain-halt': () => ({ body: { ok: true, was_halted: false } }),
      '/api/admin/services': () => ({ body: { services: { 'tolvar.service': 'active' } } }),
    });
    await page.waitForSelector('#users .user');
    assert.equal(await page.textContent('#users-count'), '2 UNIQ');
    const users = await page.$$eval('#users .user', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
    assert.equal(users[0][0], 'ann');
    assert.equal(users[0][1], '10.3');
    assert.equal(users[0][2], '7 tx · earned 12.3 · spent 2.0');
    assert.match(users[0][3], /^\d\d:\d\d:\d\d$/);
    assert.deepEqual(users[1], ['bob & co', '-3.0', '2 tx · earned 0.0 · spent 3.0', 'May 19 14:03']);

    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#users .user >> nth=1')]);
    assert.equal(new URL(popup.url()).pathname + new URL(popup.url()).search, '/credits/history.html?user=bob%20%26%20co');
    await popup.close();
    await page.fill('#lookup-input', '  ann  ');
    const [lookup] = await Promise.all([context.waitForEvent('page'), page.press('#lookup-input', 'Enter')]);
    assert.equal(new URL(lookup.url()).search, '?user=ann');
    await lookup.close();
    await page.fill('#lookup-input', '   ');
    await page.click('#lookup-btn');
    assert.equal(context.pages().length, 1, 'an empty field opens nothing');

    const dialogs = [];
    const dialogWaiters = new Set();
    const answers = [false, true, true, true, true, true, true];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      (answers.shift() ? d.accept() : d.dismiss()).catch(() => {});
      for (const w of dialogWaiters) w();
    });
    const dialogCount = (n) => new Promise((resolve) => {
      const check = () => dialogs.length >= n && resolve();
      dialogWaiters.add(check);
      check();
    });
    await page.click('text=RESTART DIZE');
    await dialogCount(1); // declined: nothing is sent
    assert.equal(posts.length, 0);
    const servicesBefore = calls.filter((c) => c === 'GET /api/admin/services').length;
    await page.click('text=RESTART DIZE');
    await dialogCount(3);
    await callsMatching(/^GET \/api\/admin\/services$/, servicesBefore + 1); // refreshed at once
    assert.deepEqual(posts, [[`${service.url}/api/admin/restart/tolvar.service`, 'application/json', null]]);
    await page.click('text=RESTART WATCHDOG');
    await dialogCount(5);
    await page.click('#clear-halt');
    await dialogCount(7);
    assert.deepEqual(dialogs, [
      'Restart tolvar.service?',
      'Restart tolvar.service?',
      'tolvar.service restarted.',
      'Restart tvc-watchdog.service?',
      'failed: systemd_unavailable',
      'CLEAR CHAIN HALT — only do this after investigating why the verifier flagged a mismatch. Proceed?',
      'was halted: no',
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

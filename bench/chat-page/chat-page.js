'use strict';
// Chat page in Chromium against the development service:
//  1. opening a room whose history holds 1000 sealed messages from 5 senders, from `dize_history`
//     until all of its bubbles, the last one included, are drawn, and the longest main-thread task
//     meanwhile;
//  2. catching up one chain over a gap of 1000 positions;
// each against the bare cost of the same HKDF + AES-GCM operations run in the same page.
const path = require('node:path');
const { io } = require('socket.io-client');
const { startService } = require('../../e2e/lib/service');
const { openPerson } = require('../../e2e/lib/chromium');
const { roomOracle, fixedKeyString } = require('../../e2e/lib/oracle');

const RUNS = Number(process.env.RUNS || 5);
const MESSAGES = 1000;
const SENDERS = 5;
const GAP = 1000;
const PASSWORD = 'bench-password-1';
const KEY = fixedKeyString(42);
const room = roomOracle(KEY);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

async function signUp(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  if (!res.ok) throw new Error(`sign-up of ${codename}: ${res.status} ${await res.text()}`);
  return res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

async function fillHistory(url) {
  const senders = [];
  for (let i = 0; i < SENDERS; i++) {
    const name = `sender${i}`;
    const cookie = await signUp(url, name);
    const socket = io(url, { transports: ['websocket'], extraHeaders: { cookie } });
    await new Promise((resolve, reject) => {
      socket.once('room_joined', resolve);
      socket.once('access_required', (e) => reject(new Error(`${name}: ${e.message}`)));
      socket.emit('join_room', { roomId: room.roomId, username: name, purgeMinutes: 10080, wallet: null });
    });
    senders.push({ name, socket });
  }
  let stored = 0;
  const done = new Promise((resolve) => {
    senders[0].socket.on('new_message', () => { if (++stored === MESSAGES) resolve(); });
  });
  for (let n = 0; n < MESSAGES / SENDERS; n++) {
    for (const s of senders) s.socket.emit('dize_message', { text: room.seal(s.name, n, `message ${n} from ${s.name} — ${'x'.repeat(40)}`) });
  }
  await done;
  for (const s of senders) s.socket.close();
}

// Runs in the page: the same derivations and decryptions, with nothing around them.
async function bareCrypto({ key, messages, gap }) {
  const subtle = crypto.subtle;
  const enc = new TextEncoder();
  const salt = new Uint8Array(32);
  const derive = (base, label) => subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: enc.encode(label) }, base, 256);
  const hkdfKey = (bits) => subtle.importKey('raw', bits, 'HKDF', false, ['deriveBits']);
  const aesKey = (bits) => subtle.importKey('raw', bits, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
  const b64 = key.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (key.length % 4)) % 4);
  const ikm = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const base = await hkdfKey(await derive(await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']), 'tolvar-encryption-v1'));
  const iv = new Uint8Array(12);
  const probeKey = await aesKey(new Uint8Array(32));
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv }, probeKey, enc.encode('x'.repeat(80)));

  // History: per message, one message key and one chain step, then one decryption.
  let t0 = performance.now();
  const chains = [];
  for (let s = 0; s < 5; s++) chains.push(await hkdfKey(await derive(base, `tolvar-send-chain-bench${s}`)));
  // The message key and the next chain key do not depend on each other, so both are asked at once.
  for (let i = 0; i < messages; i++) {
    const s = i % 5;
    const n = Math.floor(i / 5);
    const [mk, next] = await Promise.all([
      derive(chains[s], `msg-key-${n}`).then(aesKey),
      derive(chains[s], 'chain-advance').then(hkdfKey),
    ]);
    chains[s] = next;
    await subtle.decrypt({ name: 'AES-GCM', iv }, mk, sealed).catch(() => null);
  }
  const history = performance.now() - t0;

  // Gap: `gap` skipped positions and the one after them, then one decryption.
  t0 = performance.now();
  let chain = await hkdfKey(await derive(base, 'tolvar-send-chain-gap'));
  const keys = [];
  for (let n = 0; n <= gap; n++) {
    keys.push(derive(chain, `msg-key-${n}`).then(aesKey));
    chain = await hkdfKey(await derive(chain, 'chain-advance'));
  }
  const all = await Promise.all(keys);
  await subtle.decrypt({ name: 'AES-GCM', iv }, all[gap], sealed).catch(() => null);
  const catchUp = performance.now() - t0;
  return { history, catchUp };
}

async function main() {
  const service = await startService({
    socketLimits: {
      join_room: { capacity: 1000, refillPerSecond: 1000 },
      dize_message: { capacity: 100000, refillPerSecond: 100000 },
      update_purge: { capacity: 5, refillPerSecond: 1 },
      pop_bubble: { capacity: 20, refillPerSecond: 5 },
    },
  });
  const person = await openPerson({ origin: service.url });
  const { page } = person;
  try {
    await fillHistory(service.url);
    await signUp(service.url, 'reader');
    if (process.env.BENCH_PLAIN_CSS) await page.route('**/*.css', (route) => route.fulfill({ status: 200, contentType: 'text/css', body: '' }));
    await page.goto(`${service.url}/#${KEY}`);
    await page.fill('#username-input', 'reader');
    await page.fill('#password-input', PASSWORD);

    // Page and bare runs alternate, so that load from elsewhere on the machine touches both alike;
    // each figure is the median of its runs and each ratio the median of the per-run ratios.
    const opens = [];
    const longest = [];
    const gaps = [];
    const bare = [];
    for (let run = 0; run < RUNS; run++) {
      // Each run opens the room as a fresh login does: logout forgets every chain, so all 1000 open again.
      if (run > 0) await page.click('#logout-btn');
      // Armed before the join: time from the history's arrival to its last bubble, and long tasks meanwhile.
      await page.evaluate((lastIndex) => {
        if (window.__benchObserver) window.__benchObserver.disconnect();
        window.__bench = { longTasks: [], at: [] };
        window.__benchObserver = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) { window.__bench.longTasks.push(e.duration); window.__bench.at.push(e.startTime); }
        });
        window.__benchObserver.observe({ type: 'longtask' });
        TV.socket.once('dize_history', (records) => {
          window.__bench.start = performance.now();
          // Done when every bubble is in the timeline, the last one included.
          const lastId = `msg-${records[lastIndex].id}`;
          const check = () => {
            if (document.getElementById(lastId) && document.querySelectorAll('#messages > .bubble').length === records.length) {
              window.__bench.end = performance.now();
              return true;
            }
            return false;
          };
          if (!check()) {
            const mo = new MutationObserver(() => { if (check()) mo.disconnect(); });
            mo.observe(document.getElementById('messages'), { childList: true });
          }
        });
      }, MESSAGES - 1);
      await page.click('#join-btn');
      await page.waitForFunction(() => window.__bench && window.__bench.end, null, { timeout: 120000 });
      // Long tasks up to a moment after the last bubble: the browser lays the timeline out then.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
      const r = await page.evaluate(() => ({ ms: window.__bench.end - window.__bench.start, longest: Math.max(0, ...window.__bench.longTasks), tasks: window.__bench.longTasks.map((d, i) => `${d.toFixed(0)}@${(window.__bench.at[i] - window.__bench.start).toFixed(0)}`) }));
      const drawn = await page.$$eval('#messages > .bubble', (b) => b.length);
      if (drawn !== MESSAGES) throw new Error(`drew ${drawn} bubbles of ${MESSAGES}`);
      opens.push(r.ms);
      longest.push(r.longest);

      const payload = room.seal(`gap-${run}`, GAP, 'after the gap');
      const g = await page.evaluate(async (p) => {
        const t0 = performance.now();
        const text = await TV.decryptText(p);
        return { ms: performance.now() - t0, text };
      }, payload);
      if (g.text !== 'after the gap') throw new Error('the gap envelope did not open');
      gaps.push(g.ms);

      bare.push(await page.evaluate(bareCrypto, { key: KEY, messages: MESSAGES, gap: GAP }));
      if (process.env.BENCH_VERBOSE) {
        console.log(`  run ${run}: open ${fmt(r.ms)} (bare ${fmt(bare[run].history)}), gap ${fmt(g.ms)} (bare ${fmt(bare[run].catchUp)}), long tasks (duration@start) ${r.tasks.join(', ') || 'none'}`);
      }
    }
    const bareHistory = median(bare.map((b) => b.history));
    const bareGap = median(bare.map((b) => b.catchUp));
    const openRatio = median(opens.map((ms, i) => ms / bare[i].history));
    const gapRatio = median(gaps.map((ms, i) => ms / bare[i].catchUp));

    const openMs = median(opens);
    const gapMs = median(gaps);
    const worstTask = Math.max(...longest);
    const rows = [
      ['open room, 1000 messages / 5 senders', openMs, bareHistory, openRatio],
      ['catch up a gap of 1000', gapMs, bareGap, gapRatio],
    ];
    console.log(`chat page in Chromium, median of ${RUNS} runs (${path.basename(process.env.CHROMIUM_PATH || '/usr/bin/chromium')})`);
    for (const [name, ms, base, ratio] of rows) {
      console.log(`  ${name.padEnd(40)} ${fmt(ms).padStart(10)}   bare crypto ${fmt(base).padStart(10)}   ratio ${ratio.toFixed(2)} (goal <= 2)`);
    }
    console.log(`  longest main-thread task while the history renders: ${fmt(worstTask)} (goal <= 200 ms)`);
    const missed = rows.filter(([, , , ratio]) => ratio > 2).map(([name]) => name);
    if (worstTask > 200) missed.push('responsiveness');
    if (missed.length) {
      console.log(`goal missed: ${missed.join(', ')}`);
      process.exitCode = 1;
    }
  } finally {
    await person.close();
    await service.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

'use strict';
// Photos and gifts in Chromium against the development service:
//  1. sealing a 4000 × 3000 JPEG into its 1600 × 1200 photo and wrapper (the photo module's own
//     path, from the file to the `dize_photo` it would emit) and opening it again (the core's
//     renderer call, to the bubble), against the bare cost in the same page: decode, canvas scale
//     and JPEG encode, then AES-256-GCM of the same bytes with Web Crypto, encrypt and decrypt;
//  2. frame times while a gift's 40 sparks fly, against the same page at rest.
const path = require('node:path');
const { startService } = require('../../e2e/lib/service');
const { openPerson } = require('../../e2e/lib/chromium');

const RUNS = Number(process.env.RUNS || 5);
const PASSWORD = 'bench-password-1';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

async function signUp(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  if (!res.ok) throw new Error(`sign-up of ${codename}: ${res.status} ${await res.text()}`);
}

// In the page: the 4000 × 3000 JPEG, kept as the File the chooser would give, and a trap for the
// photo module's emit so that nothing is sent.
async function preparePage() {
  const c = document.createElement('canvas');
  c.width = 4000;
  c.height = 3000;
  const g = c.getContext('2d');
  for (let i = 0; i < 60; i++) {
    g.fillStyle = `hsl(${i * 37 % 360}, 70%, ${30 + (i % 5) * 10}%)`;
    g.fillRect((i * 211) % 3600, (i * 137) % 2700, 400 + (i % 7) * 60, 300 + (i % 3) * 90);
  }
  const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.9));
  window.__file = new File([blob], 'bench.jpg', { type: 'image/jpeg' });
  const socket = window.TV.socket;
  const emit = socket.emit;
  socket.emit = function (event, payload) {
    if (event === 'dize_photo') {
      window.__sealed = { at: performance.now(), payload };
      return this;
    }
    return emit.apply(this, arguments);
  };
  return window.__file.size;
}

async function sealAndOpen() {
  const input = document.querySelector('#dize-form input[type=file]');
  window.__sealed = null;
  const files = new DataTransfer();
  files.items.add(window.__file);
  const t0 = performance.now();
  input.files = files.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  while (!window.__sealed) await new Promise((resolve) => setTimeout(resolve, 0));
  const seal = window.__sealed.at - t0;
  const p = window.__sealed.payload;

  const id = `bench-${Math.random().toString(36).slice(2)}`;
  const record = {
    id, kind: 'photo', sender: window.TV.username, text: p.ciphertext, timestamp: new Date().toISOString(),
    meta: JSON.stringify({ wrapper: p.wrapper, mime: p.mime, width: p.width, height: p.height }),
  };
  const t1 = performance.now();
  await window.TV.renderIncomingMessage(record, false);
  const open = performance.now() - t1;
  const bubble = document.getElementById(`msg-${id}`);
  if (!bubble) throw new Error('the photo did not open');
  bubble.remove();
  return { seal, open, width: p.width, height: p.height, size: p.size };
}

async function bare() {
  const subtle = crypto.subtle;
  const t0 = performance.now();
  const bitmap = await createImageBitmap(window.__file);
  const scale = Math.min(1, 1600 / Math.max(bitmap.width, bitmap.height));
  const c = document.createElement('canvas');
  c.width = Math.round(bitmap.width * scale);
  c.height = Math.round(bitmap.height * scale);
  c.getContext('2d').drawImage(bitmap, 0, 0, c.width, c.height);
  bitmap.close();
  const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.82));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes);
  const seal = performance.now() - t0;
  const t1 = performance.now();
  await subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed);
  const open = performance.now() - t1;
  return { seal, open };
}

// Frame intervals over `ms`, after `start` (in the page) has run.
async function frames({ ms, gift }) {
  const deltas = [];
  let last = null;
  let stop = false;
  const done = new Promise((resolve) => {
    const tick = (t) => {
      if (last !== null) deltas.push(t - last);
      last = t;
      if (stop) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // a frame or two to settle before the gift
  await new Promise((resolve) => setTimeout(resolve, 100));
  deltas.length = 0;
  if (gift) for (const f of window.TV.socket.listeners('gift_received')) f(gift);
  await new Promise((resolve) => setTimeout(resolve, ms));
  stop = true;
  await done;
  const sparks = document.querySelectorAll('.tvc-gift-spark').length;
  return { longest: Math.max(...deltas), count: deltas.length, over20: deltas.filter((d) => d > 20).length, sparks };
}

async function main() {
  const service = await startService({
    socketLimits: { join_room: { capacity: 100, refillPerSecond: 100 } },
  });
  const person = await openPerson({ origin: service.url });
  const { page } = person;
  try {
    await signUp(service.url, 'bencher');
    await page.goto(`${service.url}/`);
    await page.fill('#username-input', 'bencher');
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
    await page.waitForSelector('#main-layout:not([hidden])');
    await page.waitForFunction(() => window.TV && document.querySelector('#dize-form input[type=file]'));
    const fileBytes = await page.evaluate(preparePage);

    // Module and bare runs alternate, so that load from elsewhere on the machine touches both alike.
    const runs = [];
    for (let run = 0; run < RUNS + 1; run++) {
      const m = await page.evaluate(sealAndOpen);
      const b = await page.evaluate(bare);
      if (m.width !== 1600 || m.height !== 1200) throw new Error(`sealed at ${m.width} × ${m.height}`);
      if (run > 0) runs.push({ m, b }); // the first run warms the encoder and the key paths up
      if (process.env.BENCH_VERBOSE) {
        console.log(`  run ${run}: seal ${fmt(m.seal)} (bare ${fmt(b.seal)}), open ${fmt(m.open)} (bare ${fmt(b.open)})`);
      }
    }
    const seal = median(runs.map((r) => r.m.seal));
    const open = median(runs.map((r) => r.m.open));
    const bareSeal = median(runs.map((r) => r.b.seal));
    const bareOpen = median(runs.map((r) => r.b.open));
    const sealRatio = median(runs.map((r) => r.m.seal / r.b.seal));
    const roundRatio = median(runs.map((r) => (r.m.seal + r.m.open) / (r.b.seal + r.b.open)));
    const size = runs[0].m.size;

    const rest = await page.evaluate(frames, { ms: 1600 });
    const gift = await page.evaluate(frames, {
      ms: 1600,
      gift: { id: 'bench', sender: 'someone', emoji: '🌌', name: 'Galaxy', cost: 200, effect: 'cosmos' },
    });

    console.log(`photos and gifts in Chromium, median of ${RUNS} runs (${path.basename(process.env.CHROMIUM_PATH || '/usr/bin/chromium')})`);
    console.log(`  4000 × 3000 JPEG (${(fileBytes / 1024).toFixed(0)} KB) → 1600 × 1200 JPEG (${(size / 1024).toFixed(0)} KB)`);
    console.log(`  seal  ${fmt(seal).padStart(10)}   bare ${fmt(bareSeal).padStart(10)}   ratio ${sealRatio.toFixed(2)}`);
    console.log(`  open  ${fmt(open).padStart(10)}   bare ${fmt(bareOpen).padStart(10)}`);
    console.log(`  seal + open against bare seal + open: ratio ${roundRatio.toFixed(2)} (goal <= 1.3)`);
    console.log(`  frames with a cosmos gift's sparks: longest ${fmt(gift.longest)} over ${gift.count} frames, ${gift.over20} over 20 ms (goal: all under 20 ms)`);
    console.log(`  frames at rest, same page:          longest ${fmt(rest.longest)} over ${rest.count} frames, ${rest.over20} over 20 ms`);
    const missed = [];
    if (roundRatio > 1.3) missed.push('photo ratio');
    if (gift.longest >= 20) missed.push('gift frames');
    if (missed.length) console.log(`  goal missed: ${missed.join(', ')}`);
  } finally {
    await person.close();
    await service.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

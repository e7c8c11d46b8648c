'use strict';
// Wallet transfers in the chat page, in Chromium against the development service and a Solana RPC
// double, each figure against a baseline measured in the same run:
//  1. from the tap on "CONFIRM & SIGN IN WALLET" to the peer's pending transfer bubble, against the
//     bare wallet round trip (the same SOL transfer made straight through the connector) plus one
//     sealed chat message from tap to the peer's bubble (goal ≤ 1.5×);
//  2. chat page start with the dependency bundles against the same page without them: first
//     contentful paint and the moment the core has published its bridge (goal ≤ 1.15× for the
//     first paint).
const crypto = require('node:crypto');
const web3 = require('@solana/web3.js');
const { startService } = require('../../e2e/lib/service');
const { startSolanaRpcDouble } = require('../../service/test/support-solana');
const { writeSettings, openWalletPerson } = require('../../e2e/lib/wallet-page');

const ROUNDS = Number(process.env.ROUNDS || 10);
const LOADS = Number(process.env.LOADS || 8);
const PASSWORD = 'bench-password-1';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

async function signUp(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  if (!res.ok) throw new Error(`sign-up of ${codename}: ${res.status}`);
}

async function logIn(page, url, codename, link) {
  await page.goto(`${url}/`);
  await page.fill('#username-input', codename);
  await page.fill('#password-input', PASSWORD);
  if (link) await page.fill('#link-input', link);
  await page.click('#join-btn');
  await page.waitForSelector('#main-layout:not([hidden])', { timeout: 30000 });
}

// In the receiving page: resolves with the wall-clock time at which the next matching element
// joins the timeline.
function armArrival(page, selector) {
  return page.evaluate((sel) => {
    window.__arrival = new Promise((resolve) => {
      const timeline = document.getElementById('messages');
      const observer = new MutationObserver(() => {
        if (timeline.querySelector(sel)) {
          observer.disconnect();
          resolve(performance.timeOrigin + performance.now());
        }
      });
      observer.observe(timeline, { childList: true });
    });
  }, selector);
}
const arrival = (page) => page.evaluate(() => window.__arrival);

// In the sending page: clicks `selector` from inside the page and answers the wall-clock time of the tap.
function tap(page, selector) {
  return page.evaluate((sel) => {
    const t = performance.timeOrigin + performance.now();
    document.querySelector(sel).click();
    return t;
  }, selector);
}

async function transferRounds(alice, bob, bobKey) {
  const full = [];
  const walletTrip = [];
  const message = [];
  for (let i = 0; i < ROUNDS; i++) {
    // The whole flow: modal filled, tap, the peer's bubble.
    await bob.page.evaluate(() => document.getElementById('messages').replaceChildren());
    await alice.page.evaluate(() => document.getElementById('messages').replaceChildren());
    await alice.page.click('#send-crypto-btn');
    await alice.page.fill('#send-to-address', bobKey);
    await alice.page.fill('#send-amount', String(0.001 * (i + 1)));
    await alice.page.selectOption('#send-token', 'SOL');
    await armArrival(bob.page, '[data-tx-hash]');
    const t0 = await tap(alice.page, '#send-confirm-btn');
    full.push((await arrival(bob.page)) - t0);

    // Baseline, part one: the same wallet round trip straight through the connector.
    walletTrip.push(await alice.page.evaluate(async (to) => {
      const t = performance.now();
      await window.TVWallet.sendSOL(to, 0.002);
      return performance.now() - t;
    }, bobKey));

    // Baseline, part two: one sealed chat message from the tap to the peer's bubble.
    await alice.page.fill('#msg-input', `baseline ${i}`);
    await armArrival(bob.page, '.bubble .text');
    const t1 = await tap(alice.page, '#dize-form .send-btn');
    message.push((await arrival(bob.page)) - t1);
  }
  return { full, walletTrip, message };
}

// One fresh load of the chat page; answers first contentful paint and the bridge's arrival.
async function pageStart(person, url, withBundles) {
  const { page } = person;
  await page.route(`${url}/`, async (route) => {
    const response = await route.fetch();
    let html = await response.text();
    if (!withBundles) html = html.replace(/\s*<script src="js\/(lib\/[^"]+|wallet\.js)"><\/script>/g, '');
    await route.fulfill({ response, body: html });
  });
  try {
    await page.goto('about:blank');
    await page.goto(`${url}/`, { waitUntil: 'load' });
    return await page.evaluate(() => new Promise((resolve) => {
      const check = () => {
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        if (fcp && window.TV) resolve({ fcp: fcp.startTime, bridge: window.__bridgeAt, hasWallet: !!window.TVWallet });
        else requestAnimationFrame(check);
      };
      check();
    }));
  } finally {
    await page.unroute(`${url}/`);
  }
}

async function main() {
  const double = await startSolanaRpcDouble({ websocket: true });
  const settings = writeSettings({ solanaRpcUrl: double.url });
  const service = await startService({ settingsFile: settings.file, passwordCost: 1 << 12 });
  const seed = crypto.randomBytes(32);
  const bobKey = web3.Keypair.generate().publicKey.toBase58();
  const alice = await openWalletPerson({ origin: service.url, solana: { seedHex: seed.toString('hex'), rpcUrl: double.url, mode: 'sign' } });
  const bob = await openWalletPerson({ origin: service.url });
  const loader = await openWalletPerson({ origin: service.url });
  // The bridge is the core's last act: stamp its arrival without touching the page's scripts.
  await loader.context.addInitScript(() => {
    const define = Object.defineProperty;
    Object.defineProperty = function (target, key, descriptor) {
      if (target === window && key === 'TV') window.__bridgeAt = performance.now();
      return define.call(Object, target, key, descriptor);
    };
  });
  let failed = false;
  try {
    await signUp(service.url, 'alice');
    await signUp(service.url, 'bob');
    await logIn(alice.page, service.url, 'alice');
    await logIn(bob.page, service.url, 'bob', await alice.page.inputValue('#share-link'));
    await alice.page.click('#wallet-btn');
    await alice.page.click('.wallet-option:has-text("Phantom")');
    await alice.page.waitForSelector('#wallet-connected-view:not([hidden])');
    await alice.page.click('#wallet-close-btn');

    await transferRounds(alice, bob, bobKey); // warm-up: libraries compiled, sockets and caches warm
    const r = await transferRounds(alice, bob, bobKey);
    const base = median(r.walletTrip) + median(r.message);
    const ratio = median(r.full) / base;
    console.log(`transfer, tap to the peer's pending bubble: median ${fmt(median(r.full))} over ${ROUNDS} rounds`);
    console.log(`  baseline: wallet round trip ${fmt(median(r.walletTrip))} + sealed chat message ${fmt(median(r.message))} = ${fmt(base)}`);
    console.log(`  ratio ${ratio.toFixed(2)}× (goal ≤ 1.5×)`);
    if (ratio > 1.5) failed = true;

    const loads = { with: [], without: [] };
    for (let i = 0; i < LOADS + 1; i++) {
      // Interleaved, so that drift on a busy machine hits both alike; the first pair warms up.
      const a = await pageStart(loader, service.url, true);
      const b = await pageStart(loader, service.url, false);
      if (!a.hasWallet || b.hasWallet) throw new Error('page start variants are not what they claim');
      if (i > 0) { loads.with.push(a); loads.without.push(b); }
    }
    const pick = (list, key) => median(list.map((x) => x[key]));
    const fcpRatio = pick(loads.with, 'fcp') / pick(loads.without, 'fcp');
    console.log(`page start with the bundles, median of ${LOADS}: first contentful paint ${fmt(pick(loads.with, 'fcp'))}, bridge ${fmt(pick(loads.with, 'bridge'))}`);
    console.log(`  baseline without them: first contentful paint ${fmt(pick(loads.without, 'fcp'))}, bridge ${fmt(pick(loads.without, 'bridge'))}`);
    console.log(`  first paint ratio ${fcpRatio.toFixed(2)}× (goal ≤ 1.15×); bridge ratio ${(pick(loads.with, 'bridge') / pick(loads.without, 'bridge')).toFixed(2)}×`);
    if (fcpRatio > 1.15) failed = true;
    if (alice.outside.length + bob.outside.length) console.log(`  (outside requests refused: ${new Set([...alice.outside, ...bob.outside]).size})`);
  } finally {
    await Promise.all([alice.close(), bob.close(), loader.close()]);
    await service.close();
    await double.close();
    settings.remove();
  }
  if (failed) {
    console.log('wallets: a goal was missed');
    process.exitCode = 1;
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

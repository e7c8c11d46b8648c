'use strict';
// The wallet flow in WebKitGTK, the desktop client's own engine: the wallet modal finds an
// injected wallet, connects it, and a transfer reaches the other person as a transfer bubble.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const web3 = require('@solana/web3.js');
const webkit = require('./lib/webkit');
const { startService } = require('./lib/service');
const { startSolanaRpcDouble } = require('../service/test/support-solana');
const { writeSettings } = require('./lib/wallet-page');
const { installFakeSolana } = require('./lib/fake-wallets');

const PASSWORD = 'entangled-42';
const SHOTS = process.env.TOLVAR_SCREENSHOTS || '';
const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';

const loginReady = (page) => page.waitFor(() => window.TV && window.TV.socket && window.TV.socket.connected
  && getComputedStyle(document.getElementById('crypto-status')).opacity === '1', { timeout: 20000, what: 'the login screen' });

const chatShown = (page) => page.waitFor(() => !document.getElementById('main-layout').hidden
  && document.getElementById('login-screen').offsetParent === null, { timeout: 20000, what: 'the chat screen' });

const textOf = (page, css) => page.execute((sel) => document.querySelector(sel).textContent, css);

async function fill(page, css, text) {
  const el = await page.find(css);
  await el.clear();
  await el.type(text);
}

async function logIn(page, url, codename, link) {
  await page.goto(`${url}/`);
  await loginReady(page);
  await fill(page, '#username-input', codename);
  await fill(page, '#password-input', PASSWORD);
  if (link) await fill(page, '#link-input', link);
  await (await page.find('#join-btn')).click();
  await chatShown(page);
}

function transferBubble(page) {
  return page.execute(() => {
    const b = document.querySelector('#messages > [data-tx-hash]');
    return b && {
      sender: b.querySelector('.sender').textContent,
      amount: b.querySelector('.transfer-amount').textContent,
      chain: b.querySelector('.transfer-chain').textContent,
      status: b.querySelector('.transfer-status').getAttribute('data-status'),
      statusText: b.querySelector('.transfer-status').textContent,
      hash: b.getAttribute('data-tx-hash'),
    };
  });
}

describe('wallet transfers in WebKitGTK', { skip: noDisplay }, () => {
  let double;
  let settings;
  let service;
  let alice;
  let bob;
  const seed = crypto.randomBytes(32);
  const aliceKey = web3.Keypair.fromSeed(seed).publicKey.toBase58();
  const bobKey = web3.Keypair.generate().publicKey.toBase58();

  before(async () => {
    double = await startSolanaRpcDouble({ confirm: 'manual', websocket: true });
    double.setBalance(aliceKey, 2500000000);
    settings = writeSettings({ solanaRpcUrl: double.url });
    service = await startService({ settingsFile: settings.file });
    [alice, bob] = await Promise.all([webkit.launch(), webkit.launch()]);
    await Promise.all([alice.setWindowSize(1200, 800), bob.setWindowSize(1200, 800)]);
    for (const codename of ['Alice', 'Bob']) {
      const res = await fetch(`${service.url}/api/auth/signup`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ codename, password: PASSWORD }),
      });
      assert.equal(res.ok, true);
    }
    await logIn(alice, service.url, 'Alice');
    const link = await alice.execute(() => document.getElementById('share-link').value);
    await logIn(bob, service.url, 'Bob', link);
  });

  after(async () => {
    await Promise.all([alice?.close(), bob?.close()]);
    await service?.close();
    await double?.close();
    settings?.remove();
  });

  test('the wallet modal detects an injected wallet and connects it', async () => {
    // Extensions inject their providers after the page has loaded; so does this one.
    await alice.execute(installFakeSolana, { seedHex: seed.toString('hex'), rpcUrl: double.url, mode: 'sign' });
    await (await alice.find('#wallet-btn')).click();
    await alice.waitVisible('#wallet-options .wallet-option');
    const options = await alice.execute(() => [...document.querySelectorAll('#wallet-options .wallet-option')]
      .map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(options, [['👻', 'Phantom', 'solana']]);
    if (SHOTS) await alice.screenshot(path.join(SHOTS, 'webkit-wallet-modal.png'));

    await (await alice.find('#wallet-options .wallet-option')).click();
    await alice.waitFor(() => document.getElementById('wci-balance').textContent === '2.5000 SOL', { timeout: 20000, what: 'the balance' });
    assert.equal(await textOf(alice, '#wci-address'), aliceKey);
    assert.equal(await textOf(alice, '#wallet-btn'), `${aliceKey.slice(0, 6)}...${aliceKey.slice(-4)}`);
    await (await alice.find('#wallet-close-btn')).click();
    await bob.waitFor(() => [...document.querySelectorAll('#messages > .system-message')].some((m) => m.textContent === 'Alice connected Solana wallet'),
      { timeout: 20000, what: 'the announcement' });
  });

  test('a transfer reaches the other person as a pending bubble, then confirmed', async () => {
    await (await alice.find('#send-crypto-btn')).click();
    await alice.waitVisible('#send-to-address');
    assert.equal(await alice.execute(() => document.getElementById('send-chain-row').hidden), true);
    await fill(alice, '#send-to-address', bobKey);
    await fill(alice, '#send-amount', '0.75');
    await alice.execute(() => {
      const select = document.getElementById('send-token');
      select.value = 'SOL';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await (await alice.find('#send-confirm-btn')).click();
    const tx = await double.nextTransaction();
    assert.equal(tx.instructions[0].keys[1].pubkey, bobKey);
    assert.equal(tx.instructions[0].data.readBigUInt64LE(4), 750000000n);

    await bob.waitFor(() => document.querySelector('#messages > [data-tx-hash]'), { timeout: 20000, what: 'the transfer bubble' });
    const pending = { sender: 'Alice', amount: '0.75 SOL', chain: 'Solana', status: 'pending', statusText: '⏳ Pending...', hash: tx.signature };
    assert.deepEqual(await transferBubble(bob), pending);
    assert.deepEqual(await transferBubble(alice), { ...pending, sender: 'YOU' });
    // The bubble finishes its entry and stands in full view.
    await bob.waitFor(() => {
      const b = document.querySelector('#messages > [data-tx-hash]');
      return !b.classList.contains('bubble--materializing') && getComputedStyle(b).opacity === '1' && b.getBoundingClientRect().height > 40;
    }, { timeout: 20000, what: 'the bubble in view' });
    if (SHOTS) await bob.screenshot(path.join(SHOTS, 'webkit-transfer-pending.png'));

    double.confirm(tx.signature);
    for (const page of [alice, bob]) {
      await page.waitFor(() => document.querySelector('#messages > [data-tx-hash] .transfer-status').getAttribute('data-status') === 'confirmed',
        { timeout: 20000, what: 'the confirmation' });
    }
    assert.equal((await transferBubble(bob)).statusText, '✅ Confirmed');
  });
});

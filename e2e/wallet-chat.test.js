'use strict';
// Wallet transfers between two people in one room, through the development service, with injected
// test wallets and a Solana RPC double: announcements, the recipient list, a transfer that shows
// pending on both sides and then confirmed, and wallet-looking messages that must draw nothing.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const web3 = require('@solana/web3.js');
const { startService } = require('./lib/service');
const { startSolanaRpcDouble } = require('../service/test/support-solana');
const { writeSettings, openWalletPerson } = require('./lib/wallet-page');

const PASSWORD = 'entangled-42';
const SHOTS = process.env.TOLVAR_SCREENSHOTS || '';

function solanaWallet(doubleUrl) {
  const seed = crypto.randomBytes(32);
  return { options: { seedHex: seed.toString('hex'), rpcUrl: doubleUrl, mode: 'sign' }, address: web3.Keypair.fromSeed(seed).publicKey.toBase58() };
}

const short = (a) => `${a.slice(0, 6)}...${a.slice(-4)}`;

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function signUp(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  assert.ok(res.ok, `sign-up of ${codename}: ${res.status}`);
}

async function logIn(page, url, codename, link) {
  await page.goto(`${url}/`);
  await page.fill('#username-input', codename);
  await page.fill('#password-input', PASSWORD);
  if (link) await page.fill('#link-input', link);
  await page.click('#join-btn');
  await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 });
}

const systemMessages = (page) => page.$$eval('#messages > .system-message', (list) => list.map((m) => m.textContent));

function waitForSystemMessage(page, text) {
  return page.waitForFunction((t) => [...document.querySelectorAll('#messages > .system-message')].some((m) => m.textContent === t), text, { timeout: 15000 });
}

/** The transfer bubbles of a timeline as data. */
function transfers(page) {
  return page.$$eval('#messages > [data-tx-hash]', (list) => list.map((b) => ({
    cls: b.className.replace(/ bubble--(arriving|materializing)/g, ''),
    hash: b.getAttribute('data-tx-hash'),
    sender: b.querySelector('.sender').textContent,
    amount: b.querySelector('.transfer-amount').textContent,
    chain: b.querySelector('.transfer-chain').textContent,
    status: [b.querySelector('.transfer-status').getAttribute('data-status'), b.querySelector('.transfer-status').textContent],
    link: b.querySelector('.transfer-tx-link') && [b.querySelector('.transfer-tx-link').textContent, b.querySelector('.transfer-tx-link').href, b.querySelector('.transfer-tx-link').target],
    badge: b.querySelector('.enc-badge').textContent,
  })));
}

function waitForTransferStatus(page, status) {
  return page.waitForFunction((s) => {
    const all = [...document.querySelectorAll('#messages > [data-tx-hash] .transfer-status')];
    return all.length > 0 && all.every((el) => el.getAttribute('data-status') === s);
  }, status, { timeout: 15000 });
}

/** Sends a text and waits until the other side has drawn it: everything sent before it has arrived. */
async function sentinel(from, to, text) {
  await from.page.fill('#msg-input', text);
  await from.page.press('#msg-input', 'Enter');
  // the sender's own bubble is drawn when the service relays it back, which may come a moment later
  for (const p of [to, from]) {
    await p.page.waitForFunction((t) => [...document.querySelectorAll('#messages > .bubble .text')].some((e) => e.textContent === t), text, { timeout: 15000 });
  }
}

async function recipientOptions(page) {
  return page.$$eval('#send-recipient option', (list) => list.map((o) => [o.value, o.textContent]));
}

describe('wallet transfers between two people in a room', () => {
  let double;
  let settings;
  let service;
  let alice;
  let bob;
  const wallets = {};
  let signature;

  before(async () => {
    double = await startSolanaRpcDouble({ confirm: 'manual', websocket: true });
    settings = writeSettings({ solanaRpcUrl: double.url });
    service = await startService({ settingsFile: settings.file });
    wallets.aliceSol = solanaWallet(double.url);
    wallets.bobSol = solanaWallet(double.url);
    wallets.aliceEvm = '0x' + crypto.randomBytes(20).toString('hex');
    wallets.bobEvm = '0x' + crypto.randomBytes(20).toString('hex');
    double.setBalance(wallets.aliceSol.address, 2500000000);
    [alice, bob] = await Promise.all([
      openWalletPerson({ origin: service.url, solana: wallets.aliceSol.options, evm: { accounts: [wallets.aliceEvm] } }),
      openWalletPerson({ origin: service.url, solana: wallets.bobSol.options, evm: { accounts: [wallets.bobEvm] } }),
    ]);
    await Promise.all([signUp(service.url, 'Alice'), signUp(service.url, 'Bob')]);
    await logIn(alice.page, service.url, 'Alice');
    await logIn(bob.page, service.url, 'Bob', await alice.page.inputValue('#share-link'));
    await waitForSystemMessage(alice.page, 'Bob entangled with channel');
  });

  after(async () => {
    await alice?.close();
    await bob?.close();
    await service?.close();
    await double?.close();
    settings?.remove();
  });

  test('the wallet modal lists the detected wallets and connects one; the header and the connected view follow', async () => {
    const { page } = alice;
    assert.deepEqual(await page.$eval('#wallet-btn', (b) => [b.textContent, b.title, b.classList.contains('connected')]), ['⚡', 'Connect Wallet', false]);
    await page.click('#wallet-btn');
    await page.waitForSelector('#wallet-overlay.open');
    const options = await page.$$eval('#wallet-options .wallet-option', (list) => list.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(options, [['🦊', 'MetaMask', 'evm'], ['👻', 'Phantom', 'solana']]);
    assert.equal(await page.textContent('.wallet-manual-caption'), 'Or paste address to receive');
    assert.equal(await page.getAttribute('.wallet-manual-input', 'placeholder'), '0x... or SOL address');
    assert.equal(await page.isVisible('#wallet-connected-view'), false);
    await shot(page, 'wallet-modal');

    await page.click('.wallet-option:has-text("Phantom")');
    await page.waitForSelector('#wallet-connected-view:not([hidden])');
    await page.waitForFunction(() => document.getElementById('wci-balance').textContent === '2.5000 SOL');
    assert.deepEqual(await page.$eval('#wallet-overlay', () => ({
      chain: document.getElementById('wci-chain').textContent,
      address: document.getElementById('wci-address').textContent,
      optionsShown: !document.getElementById('wallet-options').hidden,
    })), { chain: 'Solana', address: wallets.aliceSol.address, optionsShown: false });
    assert.equal(await page.isVisible('#wallet-connected-view'), true);
    assert.deepEqual(await page.$eval('#wallet-btn', (b) => [b.textContent, b.title, b.classList.contains('connected')]),
      [short(wallets.aliceSol.address), `Solana: ${wallets.aliceSol.address}`, true]);
    await shot(page, 'wallet-connected');
    await page.click('#wallet-close-btn');
    await page.waitForSelector('#wallet-overlay:not(.open)', { state: 'attached' });
    await waitForSystemMessage(bob.page, 'Alice connected Solana wallet');
  });

  test('announcements fill the other\'s recipient list with addresses of the connected kind only', async () => {
    const { page } = bob;
    await page.click('#wallet-btn');
    await page.click('.wallet-option:has-text("MetaMask")');
    await page.waitForFunction(() => document.getElementById('wci-balance').textContent === '500.0000 ETH / 1.50 USDC');
    assert.equal(await page.textContent('#wci-chain'), 'Base');
    await shot(page, 'wallet-connected-evm');
    await page.click('#wallet-close-btn');
    await waitForSystemMessage(alice.page, 'Bob connected Base wallet');
    // Connecting a second kind announces it too; the header shows the kind connected last.
    await page.click('#wallet-btn');
    await page.click('#wallet-disconnect-btn');
    assert.equal(await page.textContent('#wallet-btn'), '⚡');
    await page.click('#wallet-btn');
    await page.click('.wallet-option:has-text("Phantom")');
    await page.waitForSelector('#wallet-connected-view:not([hidden])');
    await page.click('#wallet-close-btn');
    await waitForSystemMessage(alice.page, 'Bob connected Solana wallet');

    await alice.page.click('#send-crypto-btn');
    await alice.page.waitForSelector('#send-overlay.open');
    assert.deepEqual(await recipientOptions(alice.page), [['', 'Select participant...'], [wallets.bobSol.address, `Bob (${short(wallets.bobSol.address)})`]]);
    assert.deepEqual(await alice.page.$$eval('#send-token option', (l) => l.map((o) => o.value)), ['USDC', 'USDT', 'SOL', 'JUP', 'BONK', 'WIF', 'mSOL', 'JitoSOL']);
    assert.equal(await alice.page.isVisible('#send-chain-row'), false);
    assert.equal(await alice.page.textContent('#fee-estimate'), 'Estimated fee: ~$0.001 on Base');
    await alice.page.selectOption('#send-recipient', wallets.bobSol.address);
    assert.equal(await alice.page.inputValue('#send-to-address'), wallets.bobSol.address);
    await shot(alice.page, 'send-modal');
  });

  test('bad input in the send modal is refused with an alert, and the modal stays', async () => {
    const { page } = alice;
    const seen = [];
    for (const [address, amount, message] of [
      ['   ', '1', 'Enter a recipient address'],
      [wallets.bobSol.address, '0', 'Enter a valid amount'],
      [wallets.bobSol.address, '-1', 'Enter a valid amount'],
      [wallets.bobSol.address, '', 'Enter a valid amount'],
    ]) {
      await page.fill('#send-to-address', address);
      await page.fill('#send-amount', amount);
      const shown = new Promise((resolve) => alice.answerNextDialog(true, { push(d) { seen.push(d); resolve(); } }));
      await page.click('#send-confirm-btn');
      await shown;
      assert.equal(seen.at(-1).message, message, `${JSON.stringify(address)} / ${JSON.stringify(amount)}`);
    }
    assert.deepEqual(seen.map((d) => d.type), ['alert', 'alert', 'alert', 'alert']);
    assert.equal(await page.isVisible('#send-overlay'), true);
    assert.equal(double.transactions.length, 0);
  });

  test('a transfer shows pending on both sides, then confirmed once the chain confirms it', async () => {
    const { page } = alice;
    await page.fill('#send-to-address', wallets.bobSol.address);
    await page.fill('#send-amount', '1e-3');
    await page.selectOption('#send-token', 'SOL');
    await page.click('#send-confirm-btn');
    const tx = await double.nextTransaction();
    signature = tx.signature;
    assert.equal(tx.instructions[0].data.readBigUInt64LE(4), 1000000n, '1e-3 is taken as 0.001 SOL');
    await page.waitForSelector('#send-overlay:not(.open)', { state: 'attached' });
    assert.deepEqual(await page.$eval('#send-confirm-btn', (b) => [b.textContent, b.disabled]), ['CONFIRM & SIGN IN WALLET', false]);

    const link = ['View TX ↗', `https://solscan.io/tx/${signature}`, '_blank'];
    await bob.page.waitForSelector('#messages > [data-tx-hash]');
    assert.deepEqual(await transfers(page), [{ cls: 'bubble transfer-bubble bubble--sent', hash: signature, sender: 'YOU', amount: '0.001 SOL', chain: 'Solana', status: ['pending', '⏳ Pending...'], link, badge: 'Q-256' }]);
    assert.deepEqual(await transfers(bob.page), [{ cls: 'bubble transfer-bubble bubble--recv', hash: signature, sender: 'Alice', amount: '0.001 SOL', chain: 'Solana', status: ['pending', '⏳ Pending...'], link, badge: 'Q-256' }]);
    assert.equal(await bob.page.$eval('#messages > [data-tx-hash] .transfer-chain', (e) => getComputedStyle(e).textTransform), 'uppercase');
    await shot(page, 'transfer-pending-sender');
    await shot(bob.page, 'transfer-pending-recipient');

    double.confirm(signature);
    await waitForTransferStatus(page, 'confirmed');
    await waitForTransferStatus(bob.page, 'confirmed');
    assert.deepEqual((await transfers(bob.page))[0].status, ['confirmed', '✅ Confirmed']);
    await shot(bob.page, 'transfer-confirmed-recipient');
  });

  test('a transfer declined in the wallet says so and announces nothing', async () => {
    const { page } = alice;
    await page.evaluate(() => { window.phantom.solana._reject = true; });
    await page.click('#send-crypto-btn');
    await page.fill('#send-to-address', wallets.bobSol.address);
    await page.fill('#send-amount', '0.5');
    await page.click('#send-confirm-btn');
    await waitForSystemMessage(page, 'Transaction cancelled by user');
    assert.equal(await page.isVisible('#send-overlay'), false);
    await sentinel(alice, bob, 'after the declined transfer');
    assert.equal((await transfers(bob.page)).length, 1);
  });

  test('a spoofed announcement or notice is ignored, and a typed marker with bad JSON shows nothing', async () => {
    // Bob's page seals messages that name someone else as their author.
    await bob.page.evaluate(async (evmAddress) => {
      const seal = async (text) => window.TV.socket.emit('dize_message', { text: await window.TV.encryptText(text) });
      await seal('__WALLET__' + JSON.stringify({ type: 'wallet_announce', walletType: 'solana', address: 'So1ana1111111111111111111111111111111111111', chain: 'Solana', from: 'Mallory' }));
      await seal('__WALLET__' + JSON.stringify({ type: 'wallet_announce', walletType: 'evm', address: evmAddress, chain: 'Base', from: 'Alice' }));
      await seal('__TRANSFER__' + JSON.stringify({ type: 'crypto_transfer', from: 'Mallory', to: 'x', amount: 99, token: 'SOL', chain: 'Solana', hash: 'fake', status: 'pending' }));
    }, wallets.bobEvm);
    await bob.page.fill('#msg-input', '__WALLET__{oops');
    await bob.page.press('#msg-input', 'Enter');
    await sentinel(bob, alice, 'sentinel after the spoofs');

    for (const p of [alice, bob]) {
      const texts = await p.page.$$eval('#messages > .bubble .text', (l) => l.map((e) => e.textContent));
      assert.deepEqual(texts, ['after the declined transfer', 'sentinel after the spoofs']);
      assert.equal((await transfers(p.page)).length, 1);
      assert.ok(!(await systemMessages(p.page)).some((m) => /Mallory|Alice connected Base/.test(m)));
    }
    await alice.page.click('#send-crypto-btn');
    assert.deepEqual(await recipientOptions(alice.page), [['', 'Select participant...'], [wallets.bobSol.address, `Bob (${short(wallets.bobSol.address)})`]]);
    await alice.page.click('#send-cancel-btn');
  });

  test('with an EVM wallet the recipient list offers EVM addresses and the chain row with its fee line', async () => {
    const { page } = alice;
    await page.click('#wallet-btn');
    await page.click('#wallet-disconnect-btn');
    assert.deepEqual(await page.evaluate(() => window.phantom.solana._calls.filter((c) => c === 'disconnect').length), 1);
    await page.click('#wallet-btn');
    await page.click('.wallet-option:has-text("MetaMask")');
    await page.waitForSelector('#wallet-connected-view:not([hidden])');
    await page.click('#wallet-close-btn');
    await page.click('#send-crypto-btn');
    assert.deepEqual(await recipientOptions(page), [['', 'Select participant...'], [wallets.bobEvm, `Bob (${short(wallets.bobEvm)})`]]);
    assert.equal(await page.isVisible('#send-chain-row'), true);
    assert.deepEqual(await page.$$eval('#send-token option', (l) => l.map((o) => [o.value, o.textContent])),
      [['USDC', 'USDC (stablecoin)'], ['USDT', 'USDT (stablecoin)'], ['ETH', 'ETH (native)'], ['POL', 'POL (native)']]);
    const fees = [];
    for (const chain of ['polygon', 'arbitrum', 'ethereum', 'solana', 'base']) {
      await page.selectOption('#send-chain', chain);
      fees.push(await page.textContent('#fee-estimate'));
    }
    assert.deepEqual(fees, ['Estimated fee: ~$0.002', 'Estimated fee: ~$0.005', 'Estimated fee: ~$2-50', 'Estimated fee: ~$0.0003', 'Estimated fee: ~$0.001']);
    await shot(page, 'send-modal-evm');
    await page.click('#send-overlay', { position: { x: 5, y: 5 } });
    assert.equal(await page.isVisible('#send-overlay'), false);
  });

  test('a history replay draws the other\'s transfer again with its confirmation', async () => {
    await bob.page.reload();
    await bob.page.waitForSelector('#main-layout:not([hidden])');
    await bob.page.waitForFunction(() => [...document.querySelectorAll('#messages > .bubble .text')].some((e) => e.textContent === 'sentinel after the spoofs'));
    const list = await transfers(bob.page);
    assert.deepEqual(list.map((t) => [t.sender, t.hash, t.status[0]]), [['Alice', signature, 'confirmed']]);
    // The order of the timeline is the order of the room.
    const order = await bob.page.$$eval('#messages > .bubble', (l) => l.map((b) => (b.hasAttribute('data-tx-hash') ? 'transfer' : b.querySelector('.text').textContent)));
    assert.deepEqual(order, ['transfer', 'after the declined transfer', 'sentinel after the spoofs']);
    assert.deepEqual(alice.errors, []);
    assert.deepEqual(bob.errors, []);
  });
});

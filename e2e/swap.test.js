'use strict';
// The swap wizard in a signed-in chat page against the development service's reference solver:
// intents checked by opening them here with the solver's key (node:crypto), tampered quotes, and a
// full intent → quote → accept → settlement → signature round trip through a stand-in wallet.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Transaction } = require('@solana/web3.js');
const { openPerson } = require('./lib/chromium');
const { startService, REPO } = require('./lib/service');
const { waitForText } = require('./lib/page-flow');
const { startSolanaRpcDouble, Keypair } = require('../service/test/support-solana');
const { openWith, sealTo, rawPublic, rawPrivate } = require('../service/test/support-tsw1');

const PASSWORD = 'entangled-42';
const SOL = 'So11111111111111111111111111111111111111112';
const USDC = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const MEMBERS = ['intent_type', 'client_id', 'from_mint', 'to_mint', 'amount_in', 'min_out', 'trigger_price', 'max_slippage_bps', 'expiry_ts', 'user_pubkey', 'memo'];

describe('private swap intents', () => {
  let rpc;
  let service;
  let person;
  let page;
  let dir;
  const solver = crypto.generateKeyPairSync('x25519');
  const solverRaw = rawPublic(solver.publicKey);
  const user = Keypair.generate();
  const settlementWallet = Keypair.generate().publicKey.toBase58();
  const sent = []; // what the page emitted: { name, payload }
  const heard = []; // what reached the page: { name, payload }

  before(async () => {
    rpc = await startSolanaRpcDouble();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-swap-'));
    fs.writeFileSync(path.join(dir, 'solver.key'), rawPrivate(solver.privateKey).toString('hex'));
    const settingsFile = path.join(dir, 'settings.json');
    fs.writeFileSync(settingsFile, JSON.stringify({
      ...JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8')),
      solanaRpcUrl: rpc.url,
      swapSolver: { enabled: true, keyFile: 'solver.key', solverId: 'ref-e2e', feeBps: 30, settlementWallet },
    }));
    service = await startService({ settingsFile, passwordCost: 1 << 12 });
    person = await openPerson({ origin: service.url });
    page = person.page;

    // A stand-in for the wallet connector: its signing key lives in the test, which signs the
    // settlement and submits it to the RPC double.
    await person.context.exposeFunction('__tvTestSignAndSend', async (base64) => {
      if (await page.evaluate(() => window.__declineNext === true)) {
        await page.evaluate(() => { window.__declineNext = false; });
        throw new Error('User rejected the request.');
      }
      const tx = Transaction.from(Buffer.from(base64, 'base64'));
      tx.partialSign(user);
      const answer = await fetch(rpc.url, {
        method: 'POST',
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'sendTransaction', params: [tx.serialize().toString('base64'), { encoding: 'base64' }] }),
      }).then((r) => r.json());
      if (answer.error) throw new Error(answer.error.message);
      return answer.result;
    });
    await person.context.addInitScript((address) => {
      const standIn = {
        getState: () => ({ connected: true, type: 'solana', address, chain: 'Solana', shortAddress: `${address.slice(0, 6)}...${address.slice(-4)}` }),
        signAndSendRaw: (base64) => window.__tvTestSignAndSend(base64),
      };
      // The page's real connector may load too and define its global; the test keeps the stand-in.
      const define = Object.defineProperty;
      Object.defineProperty = function (target, key, descriptor) {
        if (target === window && key === 'TVWallet') return target;
        return define.call(Object, target, key, descriptor);
      };
      define(window, 'TVWallet', { enumerable: true, get: () => standIn, set: () => {} });
    }, user.publicKey.toBase58());
    await person.context.exposeFunction('__tvTestSocket', (direction, name, payload) => (direction === 'out' ? sent : heard).push({ name, payload }));

    const res = await fetch(`${service.url}/api/auth/signup`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ codename: 'swapper', password: PASSWORD }),
    });
    assert.equal(res.status, 200);
  });
  after(async () => {
    await person?.close();
    await service?.close();
    await rpc?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function enterChatWithWizard() {
    await page.goto(`${service.url}/`);
    await page.fill('#username-input', 'swapper');
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
    await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 });
    await page.evaluate(() => {
      const s = window.TV.socket;
      const emit = s.emit.bind(s);
      s.emit = (name, payload) => {
        if (name.startsWith('swap_')) window.__tvTestSocket('out', name, payload);
        return emit(name, payload);
      };
      s.onAny((name, payload) => { if (name.startsWith('swap_')) window.__tvTestSocket('in', name, payload); });
    });
    // The chat page loads the teaser, not the wizard; the wizard is the site's own script.
    await page.addScriptTag({ url: '/js/tvc-swap.js' });
    await page.waitForSelector('#tv-swap-btn');
  }
  const diag = () => page.textContent('#tvc-swap-diag');

  async function fill({ kind = 'market', from = 'SOL', to = 'USDC', amount = '', trigger = '', slippage }) {
    await page.selectOption('#tv-swap-kind', kind);
    await page.selectOption('#tv-swap-from', from);
    await page.selectOption('#tv-swap-to', to);
    await page.fill('#tv-swap-amount', amount);
    if (kind !== 'market') await page.fill('#tv-swap-trigger', trigger);
    if (slippage !== undefined) await page.fill('#tv-swap-slippage', slippage);
  }
  async function submitAndWaitForQuote() {
    const before = sent.length;
    const heardBefore = heard.length;
    const started = Date.now();
    await page.click('#tv-swap-submit');
    await page.waitForSelector('#tv-swap-confirm');
    const ended = Date.now();
    const intents = sent.slice(before).filter((e) => e.name === 'swap_intent');
    assert.equal(intents.length, 1);
    const quote = heard.slice(heardBefore).find((e) => e.name === 'swap_quote');
    return { emitted: intents[0].payload, quote: quote && quote.payload, started, ended };
  }

  test('without a solver key the wizard does not open', async () => {
    await page.route('**/api/swap/config', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'down' }));
    await enterChatWithWizard();
    const seen = [];
    person.answerNextDialog(true, seen);
    await page.click('#tv-swap-btn');
    await page.waitForFunction(() => true);
    assert.deepEqual(seen, [{ type: 'alert', message: 'Swap unavailable: solver not online. Try again shortly.' }]);
    assert.equal(await page.$('#tv-swap-modal'), null);
    await page.unroute('**/api/swap/config');
  });

  test('the wizard sends the intents a person means, sealed so that only the solver reads them', async () => {
    await enterChatWithWizard();
    const header = await page.evaluate(() => [...document.querySelector('#chat-screen header .header-right').children].map((c) => c.id).slice(0, 3));
    assert.equal(header[0], 'tv-swap-btn', 'the wizard button leads the header');
    await page.click('#tv-swap-btn');
    await page.waitForSelector('#tv-swap-modal.open');
    assert.equal(await page.textContent('#tvc-swap-solver-count'), '1 solver online');
    // TOLVAR comes with the service's token mint from the credit pricing
    assert.deepEqual(await page.$$eval('#tv-swap-from option', (o) => o.map((x) => x.value)), ['SOL', 'USDC', 'USDT', 'BONK', 'JUP', 'WIF', 'TOLVAR']);
    assert.equal(await page.isVisible('#tv-swap-trigger'), false);

    // Checked locally, in this order, before anything is sent.
    const before = sent.length;
    await page.click('#tv-swap-submit');
    assert.equal(await diag(), 'FROM and TO must differ.');
    await fill({ amount: '' });
    await page.click('#tv-swap-submit');
    assert.equal(await diag(), 'Enter a valid amount.');
    await fill({ amount: '-1' });
    await page.click('#tv-swap-submit');
    assert.equal(await diag(), 'Enter a valid amount.');
    assert.equal(sent.length, before);

    const cases = [
      { name: '1.5 SOL market', form: { amount: '1.5' }, want: { intent_type: 1, amount_in: 1500000000, min_out: 0, trigger_price: null, max_slippage_bps: 50 } },
      { name: '2 SOL limit at 150', form: { kind: 'limit', amount: '2', trigger: '150' }, want: { intent_type: 2, amount_in: 2000000000, min_out: 150000000, trigger_price: 150, max_slippage_bps: 50 } },
      { name: 'stop at 120 with 1.25 % slippage', form: { kind: 'stop', amount: '1', trigger: '120', slippage: '1.25' }, want: { intent_type: 3, amount_in: 1000000000, min_out: 0, trigger_price: 120, max_slippage_bps: 125 } },
      { name: 'limit with an empty trigger', form: { kind: 'limit', amount: '1', trigger: '' }, want: { intent_type: 2, amount_in: 1000000000, min_out: null, trigger_price: null, max_slippage_bps: 125 } },
    ];
    for (const c of cases) {
      await fill(c.form);
      const { emitted, quote, started, ended } = await submitAndWaitForQuote();
      const blob = Buffer.from(emitted.blob, 'base64');
      const { header, length, plaintext } = openWith(blob, solver.privateKey);
      const intent = JSON.parse(plaintext.toString('utf8'));
      assert.deepEqual(Object.keys(intent), MEMBERS, c.name);
      assert.deepEqual({
        intent_type: intent.intent_type, amount_in: intent.amount_in, min_out: intent.min_out,
        trigger_price: intent.trigger_price, max_slippage_bps: intent.max_slippage_bps,
      }, c.want, c.name);
      assert.equal(intent.from_mint, SOL);
      assert.equal(intent.to_mint, USDC);
      assert.equal(intent.user_pubkey, user.publicKey.toBase58());
      assert.equal(intent.memo, '');
      assert.match(intent.client_id, /^[0-9a-f]{32}$/);
      assert.equal(emitted.request_id, intent.client_id);
      assert.equal(emitted.kind, c.form.kind || 'market');
      // Envelope: header fields, and 80 bytes around the ciphertext.
      assert.equal(header.subarray(0, 4).toString('ascii'), 'TSW1');
      assert.equal(header[4], 1);
      assert.equal(header[5], intent.intent_type);
      assert.equal(header.readUInt16LE(6), 0);
      const created = Number(header.readBigUInt64LE(8));
      assert.ok(created >= started - 5 && created <= ended + 5, `${c.name}: creation time ${created} within the click`);
      assert.ok(Math.abs(intent.expiry_ts - created - 900000) < 2000, `${c.name}: expiry 15 minutes after submission`);
      assert.equal(length, plaintext.length);
      assert.equal(blob.length, 80 + plaintext.length);
      // The solver read it too: its quote came back for this request.
      assert.equal(quote.request_id, intent.client_id, c.name);
    }
    // Every submission draws a new request id and a new ephemeral key.
    const intents = sent.filter((e) => e.name === 'swap_intent').map((e) => Buffer.from(e.payload.blob, 'base64'));
    assert.equal(new Set(intents.map((b) => b.subarray(16, 48).toString('hex'))).size, intents.length);
  });

  test('the quote shows what the solver sealed; tampered or foreign envelopes do not', async () => {
    await fill({ kind: 'market', amount: '1.5', slippage: '0.5' });
    const { emitted, quote } = await submitAndWaitForQuote();
    const rows = await page.$$eval('.tvc-swap-quote tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
    assert.deepEqual(rows.slice(0, 4), [
      ['Estimated out', `${(Math.floor(1.5 * 150 * 1e6 * 0.997) / 1e6).toFixed(6)} USDC`],
      ['Price impact', '0.004%'],
      ['Fees', '0.30%'],
      ['Solver', 'ref-e2e'],
    ]);
    assert.match(rows[4][1], /^[0-9a-f]{24}$/);

    const deliver = (payload) => page.evaluate((p) => {
      for (const fn of window.TV.socket.listeners('swap_quote')) fn(p);
    }, payload);
    const original = Buffer.from(quote.blob, 'base64');
    const variant = (change) => {
      const b = Buffer.from(original);
      change(b);
      return { request_id: quote.request_id, blob: b.toString('base64') };
    };
    const cases = [
      { name: 'flipped header bit', payload: variant((b) => { b[33] ^= 0x10; }), text: '❌ decrypt failed: decryption failed' },
      { name: 'flipped time bit', payload: variant((b) => { b[9] ^= 0x01; }), text: '❌ decrypt failed: decryption failed' },
      { name: 'length one short', payload: variant((b) => { b.writeUInt32LE(b.readUInt32LE(60) - 1, 60); }), text: '❌ decrypt failed: decryption failed' },
      { name: 'length past the end', payload: variant((b) => { b.writeUInt32LE(b.readUInt32LE(60) + 5, 60); }), text: '❌ decrypt failed: decryption failed' },
      { name: 'flipped magic', payload: variant((b) => { b[1] ^= 0x01; }), text: '❌ decrypt failed: bad magic' },
      { name: '79 bytes', payload: { request_id: quote.request_id, blob: original.subarray(0, 79).toString('base64') }, text: '❌ decrypt failed: blob too short' },
    ];
    for (const c of cases) {
      await deliver(c.payload);
      await waitForText(page, '#tvc-swap-diag', c.text);
    }
    // A quote for a request this page never sent is ignored, even a well-formed one.
    const shown = await diag();
    const stray = sealTo(JSON.stringify({ out_amount_estimate: 1, quote_id: 'stray' }), solverRaw).blob;
    await deliver({ request_id: crypto.randomBytes(16).toString('hex'), blob: stray.toString('base64') });
    await deliver({ request_id: emitted.request_id.replace(/./, (d) => (d === 'a' ? 'b' : 'a')), blob: quote.blob });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await diag(), shown);
    // The record survives failed quotes: the genuine one still opens.
    await deliver(quote);
    await page.waitForSelector('#tv-swap-confirm');
  });

  test('confirming settles through the wallet, which signs and broadcasts', async () => {
    const before = heard.length;
    await page.click('#tv-swap-confirm');
    await page.waitForSelector('#tvc-swap-diag a');
    assert.equal(await diag(), '✅ settled · view tx');
    const accept = sent.filter((e) => e.name === 'swap_accept').at(-1).payload;
    const settlement = heard.slice(before).find((e) => e.name === 'swap_settlement').payload;
    assert.equal(settlement.request_id, accept.request_id);
    const link = await page.$eval('#tvc-swap-diag a', (a) => ({ href: a.href, target: a.target, rel: a.rel }));
    const signature = decodeURIComponent(link.href.split('/tx/')[1]);
    assert.equal(link.href, `https://solscan.io/tx/${signature}`);
    assert.equal(link.target, '_blank');
    assert.match(link.rel, /noopener/);
    const record = rpc.records.get(signature);
    assert.ok(record, 'the signed settlement reached the chain double');
    assert.equal(record.message.staticAccountKeys[0].toBase58(), user.publicKey.toBase58());
    assert.ok(record.message.staticAccountKeys.some((k) => k.toBase58() === settlementWallet));

    // The record is gone: a replayed settlement or quote for that request changes nothing.
    await page.evaluate((p) => { for (const fn of window.TV.socket.listeners('swap_settlement')) fn(p); }, settlement);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await diag(), '✅ settled · view tx');

    // A wallet that refuses says so.
    await fill({ kind: 'market', amount: '0.5' });
    await submitAndWaitForQuote();
    await page.evaluate(() => { window.__declineNext = true; });
    await page.click('#tv-swap-confirm');
    await waitForText(page, '#tvc-swap-diag', '❌ wallet declined: User rejected the request.');

    // Backdrop and × close the wizard; it reopens as it was left.
    await page.mouse.click(5, 5);
    await page.waitForSelector('#tv-swap-modal:not(.open)', { state: 'attached' });
    await page.click('#tv-swap-btn');
    assert.equal(await page.inputValue('#tv-swap-amount'), '0.5');
    await page.click('#tv-swap-modal .tvc-close');
    await page.waitForSelector('#tv-swap-modal:not(.open)', { state: 'attached' });
    assert.deepEqual(person.errors, []);
  });
});

'use strict';
// The reference swap solver over the realtime socket: sealed intents in, sealed quotes and a
// settlement transaction out, to the asking socket only. Envelopes are made and opened here with
// node:crypto directly, not with the service's own code.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const test = require('node:test');
const assert = require('node:assert/strict');
const { Transaction, SystemInstruction } = require('@solana/web3.js');
const { startTestServer, tempDir, manualClock, signUp, connect, waitFor, request } = require('./support');
const { startSolanaRpcDouble, Keypair } = require('./support-solana');
const { sealTo, openWith, rawPublic, rawPrivate } = require('./support-tsw1');

const USDC = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const SOL = 'So11111111111111111111111111111111111111112';
const BONK = 'DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263';

const sealIntent = (intent, solverRaw) => sealTo(JSON.stringify(intent), solverRaw, { intentType: intent.intent_type });
function openReply(blob, eph) {
  const { header, plaintext } = openWith(blob, eph.privateKey);
  return { header, body: JSON.parse(plaintext.toString('utf8')) };
}

test('reference swap solver', async (t) => {
  const rpc = await startSolanaRpcDouble();
  const settlementWallet = Keypair.generate().publicKey.toBase58();
  const dir = tempDir();
  const solver = crypto.generateKeyPairSync('x25519');
  const solverRaw = rawPublic(solver.publicKey);
  fs.writeFileSync(path.join(dir, 'solver.key'), rawPrivate(solver.privateKey).toString('hex'));
  const base = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));
  const settingsFile = path.join(dir, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({
    ...base,
    solanaRpcUrl: rpc.url,
    swapSolver: { enabled: true, keyFile: 'solver.key', solverId: 'ref-1', feeBps: 30, settlementWallet },
  }));
  const clock = manualClock(Date.now());
  const roomy = { capacity: 100, refillPerSecond: 100 };
  const server = await startTestServer({ settingsFile, now: clock, swapLimits: { swap_intent: roomy, swap_accept: roomy } });
  t.after(async () => {
    await server.cleanup();
    await rpc.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const user = Keypair.generate();
  const alice = await signUp(server);
  const socket = await connect(server, { cookie: alice.cookie });
  const intentOf = (over = {}) => ({
    intent_type: 1,
    client_id: crypto.randomBytes(16).toString('hex'),
    from_mint: SOL,
    to_mint: USDC,
    amount_in: 1500000000,
    min_out: 0,
    trigger_price: null,
    max_slippage_bps: 50,
    expiry_ts: clock() + 900000,
    user_pubkey: user.publicKey.toBase58(),
    memo: '',
    ...over,
  });
  const KINDS = { 1: 'market', 2: 'limit', 3: 'stop', 4: 'stop_limit' };
  async function ask(intent, { kind = KINDS[intent.intent_type], tamper } = {}) {
    const sealed = sealIntent(intent, solverRaw);
    if (tamper) tamper(sealed.blob);
    const after = socket.received.length;
    socket.emit('swap_intent', { request_id: intent.client_id, kind, blob: sealed.blob.toString('base64') });
    const answer = await Promise.race([
      waitFor(socket, 'swap_quote', { after }).then((p) => ({ quote: p })),
      waitFor(socket, 'dize_error', { after }).then((p) => ({ error: p })),
    ]);
    return { ...answer, eph: sealed.eph };
  }

  await t.test('the config publishes the key from the key file', async () => {
    const res = await fetch(`${server.url}/api/swap/config`);
    assert.deepEqual(await res.json(), { solver_pub_hex: solverRaw.toString('hex'), solver_count: 1 });
  });

  await t.test('intents are quoted from what they say', async () => {
    const cases = [
      { name: '1.5 SOL market to USDC', intent: intentOf(), out: Math.floor(1.5 * 150 * 1e6 * 0.997) },
      { name: '2 SOL limit at 150', intent: intentOf({ intent_type: 2, amount_in: 2e9, min_out: 150000000, trigger_price: 150 }), out: Math.floor(2 * 150 * 1e6 * 0.997) },
      { name: 'stop at 120', intent: intentOf({ intent_type: 3, amount_in: 1e9, trigger_price: 120 }), out: Math.floor(120 * 1e6 * 0.997) },
      { name: 'limit without trigger quotes the market', intent: intentOf({ intent_type: 2, amount_in: 1e9, min_out: null }), out: Math.floor(150 * 1e6 * 0.997) },
      { name: '100 USDC to BONK', intent: intentOf({ from_mint: USDC, to_mint: BONK, amount_in: 100e6 }), out: Math.floor(100 / 0.00002 * 1e5 * 0.997) },
    ];
    for (const c of cases) {
      const { quote, eph, error } = await ask(c.intent);
      assert.ok(quote, `${c.name}: ${JSON.stringify(error)}`);
      assert.equal(quote.request_id, c.intent.client_id);
      const { header, body } = openReply(Buffer.from(quote.blob, 'base64'), eph);
      assert.equal(header.subarray(0, 4).toString(), 'TSW1');
      assert.equal(header[5], c.intent.intent_type, `${c.name}: header carries the intent type`);
      assert.deepEqual(header.subarray(16, 48), solverRaw);
      assert.equal(body.out_amount_estimate, c.out, c.name);
      assert.equal(body.fees_bps, 30);
      assert.equal(body.solver_id, 'ref-1');
      assert.match(body.quote_id, /^[0-9a-f]{24}$/);
      assert.ok(body.price_impact_pct >= 0 && body.price_impact_pct < 1);
    }
  });

  await t.test('an accepted quote settles with a transaction the user signs', async () => {
    const intent = intentOf();
    const { quote, eph } = await ask(intent);
    const { body } = openReply(Buffer.from(quote.blob, 'base64'), eph);
    const settlement = await request(socket, 'swap_accept', { request_id: intent.client_id, quote_id: body.quote_id }, 'swap_settlement');
    assert.equal(settlement.request_id, intent.client_id);
    const { body: settled } = openReply(Buffer.from(settlement.blob, 'base64'), eph);
    const tx = Transaction.from(Buffer.from(settled.tx_base64, 'base64'));
    assert.equal(tx.feePayer.toBase58(), user.publicKey.toBase58());
    const transfer = SystemInstruction.decodeTransfer(tx.instructions[0]);
    assert.equal(transfer.fromPubkey.toBase58(), user.publicKey.toBase58());
    assert.equal(transfer.toPubkey.toBase58(), settlementWallet);
    assert.equal(Number(transfer.lamports), 1500000000);
    assert.equal(tx.instructions[1].data.toString(), `kestrum:${body.quote_id}`);

    tx.partialSign(user);
    const sent = await fetch(rpc.url, {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'sendTransaction', params: [tx.serialize().toString('base64'), { encoding: 'base64' }] }),
    }).then((r) => r.json());
    assert.equal(sent.error, undefined, JSON.stringify(sent.error));
    assert.ok(rpc.records.has(sent.result));

    // One settlement per quote.
    const again = await request(socket, 'swap_accept', { request_id: intent.client_id, quote_id: body.quote_id }, 'dize_error');
    assert.equal(again.error, 'unknown_quote');
  });

  await t.test('refusals say why', async () => {
    const cases = [
      { name: 'flipped header bit', intent: intentOf(), tamper: (b) => { b[20] ^= 1; }, error: 'bad_envelope', message: 'The solver could not open the intent: decryption failed.' },
      { name: 'length changed', intent: intentOf(), tamper: (b) => { b.writeUInt32LE(b.readUInt32LE(60) + 4, 60); }, error: 'bad_envelope' },
      { name: 'bad magic', intent: intentOf(), tamper: (b) => { b[0] = 0; }, error: 'bad_envelope', message: 'The solver could not open the intent: bad magic.' },
      { name: 'kind differs from the sealed type', intent: intentOf(), kind: 'limit', error: 'invalid_intent' },
      { name: 'expired', intent: intentOf({ expiry_ts: clock() - 1 }), error: 'intent_expired' },
      { name: 'same token both sides', intent: intentOf({ to_mint: SOL }), error: 'invalid_intent' },
      { name: 'unknown token', intent: intentOf({ to_mint: 'So11111111111111111111111111111111111111113' }), error: 'invalid_intent' },
      { name: 'zero amount', intent: intentOf({ amount_in: 0 }), error: 'invalid_intent' },
    ];
    for (const c of cases) {
      const { error, quote } = await ask(c.intent, c);
      assert.ok(error, `${c.name}: expected a refusal, got ${JSON.stringify(quote)}`);
      assert.equal(error.event, 'swap_intent');
      assert.equal(error.error, c.error, c.name);
      if (c.message) assert.equal(error.message, c.message, c.name);
    }
    const short = await request(socket, 'swap_intent', { request_id: 'a'.repeat(32), kind: 'market', blob: Buffer.alloc(79).toString('base64') }, 'dize_error');
    assert.equal(short.message, 'The solver could not open the intent: blob too short.');

    // Without a wallet the quote comes, but there is nothing to settle against.
    const walletless = intentOf({ user_pubkey: null });
    const { quote, eph } = await ask(walletless);
    const { body } = openReply(Buffer.from(quote.blob, 'base64'), eph);
    const refused = await request(socket, 'swap_accept', { request_id: walletless.client_id, quote_id: body.quote_id }, 'dize_error');
    assert.equal(refused.error, 'wallet_required');
  });

  await t.test('only the asking socket hears back, and only signed-in sockets may ask', async () => {
    const bob = await signUp(server);
    const bobSocket = await connect(server, { cookie: bob.cookie });
    const stranger = await connect(server);
    const intent = intentOf();
    const { quote } = await ask(intent);
    assert.ok(quote);
    const refused = await request(stranger, 'swap_intent',
      { request_id: intent.client_id, kind: 'market', blob: sealIntent(intentOf(), solverRaw).blob.toString('base64') }, 'dize_error');
    assert.equal(refused.error, 'login_required');
    // Bob cannot accept Alice's quote: quotes live with the socket that asked.
    const notHis = await request(bobSocket, 'swap_accept', { request_id: intent.client_id, quote_id: 'x' }, 'dize_error');
    assert.equal(notHis.error, 'unknown_quote');
    for (const s of [bobSocket, stranger]) {
      assert.deepEqual(s.received.filter((r) => r.event.startsWith('swap_')), []);
    }
  });
});

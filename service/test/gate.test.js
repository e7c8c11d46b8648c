'use strict';
// Pay-per-use access: payments checked on a Solana RPC double, one pass per paying wallet, and
// joins let through only with a pass that belongs to the person joining.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const test = require('node:test');
const assert = require('node:assert/strict');
const { SystemProgram, PublicKey } = require('@solana/web3.js');
const { startTestServer, tempDir, manualClock, signUp, connect, request, postJson, ROOM_A, ROOM_B } = require('./support');
const { startSolanaRpcDouble, Keypair, bs58 } = require('./support-solana');

const LAMPORTS = 1e9;
const browserCookie = () => `tv_browser=${crypto.randomBytes(32).toString('base64url')}`;

test('pay-per-use access gate', async (t) => {
  const rpc = await startSolanaRpcDouble();
  const operations = Keypair.generate().publicKey.toBase58();
  const dir = tempDir();
  const settingsFile = path.join(dir, 'settings.json');
  const base = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));
  fs.writeFileSync(settingsFile, JSON.stringify({
    ...base,
    solanaRpcUrl: rpc.url,
    operationsWallet: operations,
    accessGate: { mode: 'pay_per_use', priceSol: 0.05, durationHours: 24 },
    swapSolver: { enabled: false },
  }));
  const clock = manualClock();
  const server = await startTestServer({ settingsFile, now: clock });
  t.after(async () => {
    await server.cleanup();
    await rpc.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const verify = (signature, cookie) => postJson(server.url, '/api/access/verify', { txSignature: signature }, cookie ? { cookie } : {});

  await t.test('the offer is the configured one', async () => {
    const res = await fetch(`${server.url}/api/access/info`);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { enabled: true, priceSol: 0.05, durationHours: 24, operationsWallet: operations });
  });

  await t.test('a payment is checked on chain before it grants a pass, and only once', async () => {
    const payer = Keypair.generate();
    const other = Keypair.generate();
    const price = 0.05 * LAMPORTS;
    const processed = rpc.transfer(payer, operations, price, { status: 'processed' });
    const failed = rpc.transfer(payer, operations, price);
    rpc.fail(failed);
    // The fee payer pays the fee, but the price comes from someone else's account.
    const paidByOther = rpc.transfer(payer, operations, 1, {
      extra: [SystemProgram.transfer({ fromPubkey: other.publicKey, toPubkey: new PublicKey(operations), lamports: price })],
      signers: [other],
    });
    const cases = [
      { name: 'not a signature', sig: 'x'.repeat(63), status: 400, error: 'That is not a Solana transaction signature.' },
      { name: 'unknown to the chain', sig: bs58.encode(crypto.randomBytes(64)), status: 404, error: /^Transaction not found/ },
      { name: 'not confirmed yet', sig: processed, status: 409, error: 'The transaction is not confirmed yet. Try again in a few seconds.' },
      { name: 'failed on chain', sig: failed, status: 402, error: "That transaction failed on chain; it paid nothing." },
      { name: 'one lamport short', sig: rpc.transfer(payer, operations, price - 1), status: 402, error: 'The transaction does not send 0.05 SOL from its fee payer to the operations wallet.' },
      { name: 'paid to another wallet', sig: rpc.transfer(payer, other.publicKey.toBase58(), price), status: 402 },
      { name: 'price from a wallet that is not the fee payer', sig: paidByOther, status: 402 },
    ];
    for (const c of cases) {
      const res = await verify(c.sig, browserCookie());
      assert.equal(res.status, c.status, c.name);
      assert.equal(res.json.ok, false, c.name);
      if (c.error instanceof RegExp) assert.match(res.json.error, c.error, c.name);
      else if (c.error) assert.equal(res.json.error, c.error, c.name);
    }

    // The refusal was not final: once confirmed, the same payment counts.
    rpc.setStatus(processed, 'confirmed');
    const ok = await verify(processed, browserCookie());
    assert.equal(ok.status, 200);
    assert.equal(ok.json.wallet, payer.publicKey.toBase58());
    assert.equal(Date.parse(ok.json.expiresAt), clock() + 24 * 3600 * 1000);

    const again = await verify(processed, browserCookie());
    assert.equal(again.status, 409);
    assert.equal(again.json.error, 'This transaction signature was already used.');

    // A second payment from the same wallet extends the pass rather than restarting it.
    const more = await verify(rpc.transfer(payer, operations, price * 2), browserCookie());
    assert.equal(more.status, 200);
    assert.equal(Date.parse(more.json.expiresAt), clock() + 48 * 3600 * 1000);
  });

  await t.test('joins need a pass of the joining person, and it runs out', async () => {
    const payer = Keypair.generate();
    const wallet = payer.publicKey.toBase58();
    const aliceBrowser = browserCookie();
    const paid = await verify(rpc.transfer(payer, operations, 0.05 * LAMPORTS), aliceBrowser);
    assert.equal(paid.status, 200);

    const alice = await signUp(server);
    const aliceSocket = await connect(server, { cookie: `${alice.cookie}; ${aliceBrowser}` });
    const join = (socket, account, extra) => request(socket, 'join_room',
      { roomId: ROOM_A, username: account.codename, purgeMinutes: 60, ...extra }, 'room_joined', { timeoutMs: 3000 });
    const refused = (socket, account, extra) => request(socket, 'join_room',
      { roomId: ROOM_A, username: account.codename, purgeMinutes: 60, ...extra }, 'access_required');

    // No pass at all: the login join is refused with a reason and a message.
    const none = await refused(aliceSocket, alice, { wallet: null });
    assert.equal(none.reason, 'payment_required');
    assert.equal(none.message, 'Pay-per-use is on. Send 0.05 SOL to the operations wallet and verify the signature for 24h of access.');
    assert.equal((await refused(aliceSocket, alice, { wallet: Keypair.generate().publicKey.toBase58() })).reason, 'payment_required');

    await join(aliceSocket, alice, { wallet });
    // A page that resumes after a reload names no wallet; the pass the codename used still counts.
    const resumed = await connect(server, { cookie: `${alice.cookie}; ${aliceBrowser}` });
    await join(resumed, alice, {});

    // Someone else naming the same public address gets nothing from it.
    const mallory = await signUp(server);
    const mallorySocket = await connect(server, { cookie: `${mallory.cookie}; ${browserCookie()}` });
    const stolen = await refused(mallorySocket, mallory, { wallet });
    assert.equal(stolen.reason, 'pass_not_yours');
    // The pass went with Alice's codename to another browser of hers.
    const elsewhere = await connect(server, { cookie: `${alice.cookie}; ${browserCookie()}` });
    await join(elsewhere, alice, { wallet });

    clock.advance(24 * 3600 * 1000);
    const expired = await refused(elsewhere, alice, { wallet, roomId: ROOM_B });
    assert.equal(expired.reason, 'pass_expired');
    assert.equal((await refused(resumed, alice, {})).reason, 'payment_required');
  });

  await t.test('the doors refuse the wrong method and garbage', async () => {
    const get = await fetch(`${server.url}/api/access/verify`);
    assert.equal(get.status, 405);
    const notJson = await postJson(server.url, '/api/access/verify', '{', { cookie: browserCookie() });
    assert.equal(notJson.status, 400);
    // A browser that verifies before any login is handed the id that holds its pass; no page hands one out.
    const fresh = await verify(rpc.transfer(Keypair.generate(), operations, 0.05 * LAMPORTS));
    assert.equal(fresh.status, 200);
    assert.match(fresh.headers.get('set-cookie'), /^tv_browser=[A-Za-z0-9_-]{43}; Path=\/; HttpOnly; SameSite=Lax/);
  });
});

'use strict';
// The wallet connector's Solana side in the chat page against a JSON-RPC double that decodes every
// submitted transaction: memo payments, SOL and SPL token transfers byte for byte, the platform fee
// in the same transaction, the wallet's submission paths, and every error text.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const web3 = require('@solana/web3.js');
const { startService } = require('./lib/service');
const { startSolanaRpcDouble } = require('../service/test/support-solana');
const { writeSettings, openWalletPerson } = require('./lib/wallet-page');

const SYSTEM = '11111111111111111111111111111111';
const TOKEN = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
const ATA = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';
const MEMO = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
const USDC = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const MSOL = 'mSoLzYCxHdYgdzU16g5QSh3i5K3z3KZK7ytfqcJm7So';

const seed = crypto.randomBytes(32);
const userKey = web3.Keypair.fromSeed(seed).publicKey.toBase58();
const recipientKey = web3.Keypair.generate().publicKey.toBase58();
const feeKey = web3.Keypair.generate().publicKey.toBase58();

// The associated account of an owner for a mint, derived here from the seeds the token programs use.
function associated(owner, mint) {
  return web3.PublicKey.findProgramAddressSync(
    [new web3.PublicKey(owner).toBuffer(), new web3.PublicKey(TOKEN).toBuffer(), new web3.PublicKey(mint).toBuffer()],
    new web3.PublicKey(ATA))[0].toBase58();
}

const key = (pubkey, isSigner, isWritable) => ({ pubkey, isSigner, isWritable });
const paysLamports = (lamports) => (t) => t.instructions[0].programId === SYSTEM && t.instructions[0].data.readBigUInt64LE(4) === lamports;

function systemTransfer(ix) {
  assert.equal(ix.programId, SYSTEM);
  assert.equal(ix.data.length, 12);
  assert.equal(ix.data.readUInt32LE(0), 2, 'system instruction 2 is a transfer');
  return { from: ix.keys[0].pubkey, to: ix.keys[1].pubkey, lamports: ix.data.readBigUInt64LE(4), keys: ix.keys };
}

function transferCheckedData(amount, decimals) {
  const data = Buffer.alloc(10);
  data[0] = 12;
  data.writeBigUInt64LE(amount, 1);
  data[9] = decimals;
  return data;
}

describe('wallet connector on a Solana RPC double', () => {
  let double;
  let settings;
  let service;
  let person;
  let page;
  const feeRequests = [];

  before(async () => {
    double = await startSolanaRpcDouble({ websocket: true });
    double.setMint(USDC, 6);
    double.setMint(MSOL, 9);
    settings = writeSettings({ solanaRpcUrl: double.url, fee: { percent: 1, evmWallet: '', solanaWallet: feeKey } });
    service = await startService({ settingsFile: settings.file });
    person = await openWalletPerson({ origin: service.url, solana: { seedHex: seed.toString('hex'), rpcUrl: double.url, mode: 'sign' } });
    page = person.page;
    page.on('request', (req) => { if (req.url().includes('/api/fee')) feeRequests.push(req.url()); });
    await page.goto(`${service.url}/`);
    await page.waitForFunction(() => window.TVWallet && window.solanaWeb3 && window.phantom);
  });

  after(async () => {
    await person?.close();
    await service?.close();
    await double?.close();
    settings?.remove();
  });

  /** Runs a page function with arguments; a rejection comes back as { error }. */
  function call(fn, ...args) {
    return page.evaluate(async ([source, list]) => {
      try {
        // eslint-disable-next-line no-new-func
        return { value: await new Function(`return (${source})`)()(...list) };
      } catch (err) {
        return { error: String(err && err.message !== undefined ? err.message : err) };
      }
    }, [String(fn), args]);
  }

  const setMode = (mode) => page.evaluate((m) => window.phantom.solana.setMode(m), mode);

  /** A transfer in the page; resolves with its plain fields once `wait` has settled. */
  function transfer(method, ...args) {
    return call(async (m, list) => {
      const r = await window.TVWallet[m](...list);
      let waited;
      try { await r.wait(); waited = 'confirmed'; } catch (e) { waited = `rejected: ${e.message}`; }
      return { hash: r.hash, signature: r.signature, link: r.link, chain: r.chain, fee: r.fee, waited };
    }, method, args);
  }

  test('nothing Solana works before a wallet is connected, and connecting reports the key', async () => {
    const r = await call(async (to) => {
      const w = window.TVWallet;
      const out = {};
      for (const [name, fn] of [
        ['sendSOL', () => w.sendSOL(to, 1)],
        ['sendSPLToken', () => w.sendSPLToken(to, 1)],
        ['sendSOLWithMemo', () => w.sendSOLWithMemo(to, 1, 'memo')],
        ['signAndSendRaw', () => w.signAndSendRaw('AQID')],
      ]) {
        try { await fn(); out[name] = 'resolved'; } catch (e) { out[name] = e.message; }
      }
      out.balance = await w.getSOLBalance();
      out.connected = await w.connectSolana();
      return out;
    }, recipientKey);
    assert.deepEqual(r.value, {
      sendSOL: 'Solana wallet not connected',
      sendSPLToken: 'Solana wallet not connected',
      sendSOLWithMemo: 'Solana wallet not connected',
      signAndSendRaw: 'Solana wallet not connected',
      balance: null,
      connected: { address: userKey, chain: 'Solana', type: 'solana' },
    });
    double.setBalance(userKey, 1234567890);
    assert.deepEqual(await call(() => window.TVWallet.getSOLBalance()), { value: '1.2346' });
  });

  test('a memo payment puts the memo first and the exact lamports after it, with no fee, through every way a wallet submits', async () => {
    const memo = 'tvc:topup:Alice:42 ✓';
    for (const mode of ['sign', 'send-text', 'send-object', 'sign-text']) {
      await setMode(mode);
      const count = double.transactions.length;
      const r = await transfer('sendSOLWithMemo', recipientKey, 0.123456789, memo);
      assert.equal(r.error, undefined, `${mode}: ${r.error}`);
      assert.equal(double.transactions.length, count + 1, mode);
      const tx = double.transactions[count];
      assert.equal(r.value.signature, tx.signature, mode);
      assert.equal(r.value.link, `https://solscan.io/tx/${tx.signature}`);
      assert.equal(r.value.waited, 'confirmed');
      assert.equal(tx.feePayer, userKey);
      assert.equal(tx.instructions.length, 2);
      const [memoIx, payIx] = tx.instructions;
      assert.deepEqual([memoIx.programId, memoIx.keys, memoIx.data.toString('utf8')], [MEMO, [], memo]);
      const pay = systemTransfer(payIx);
      assert.deepEqual([pay.from, pay.to, pay.lamports], [userKey, recipientKey, 123456789n]);
      assert.deepEqual(pay.keys, [key(userKey, true, true), key(recipientKey, false, true)]);
    }
    assert.deepEqual(feeRequests, [], 'a memo payment asks for no fee');
  });

  test('a memo payment fails with the exact text for each unusable wallet answer or input', async () => {
    const cases = [
      ['send-bad', 'memo', 'Unexpected signAndSendTransaction result: {"accepted":true}'],
      ['sign-bad', 'memo', 'Wallet returned unrecognized signTransaction result'],
      ['none', 'memo', 'Wallet exposes neither signAndSendTransaction nor signTransaction'],
      ['sign', '', 'Memo required'],
      ['sign', 42, 'Memo required'],
      ['sign', undefined, 'Memo required'],
    ];
    for (const [mode, memo, message] of cases) {
      await setMode(mode);
      const r = await call((to, m) => window.TVWallet.sendSOLWithMemo(to, 0.5, m).then(() => 'resolved'), recipientKey, memo);
      assert.equal(r.error, message, `${mode} / ${JSON.stringify(memo)}`);
    }
    await setMode('sign');
    const noBuffer = await call(async (to) => {
      const saved = window.Buffer;
      delete window.Buffer;
      try { return await window.TVWallet.sendSOLWithMemo(to, 0.5, 'memo'); } finally { window.Buffer = saved; }
    }, recipientKey);
    assert.equal(noBuffer.error, 'Buffer polyfill not loaded — /js/lib/buffer-polyfill.iife.min.js failed to load (try hard-refresh, check Network tab)');
  });

  test('a SOL transfer carries the fee as a second transfer in the same transaction; a fee of 0.000001 is left out', async () => {
    for (const [amount, net, fee] of [[1.5, 1485000000n, 15000000n], [0.0001, 99000n, null]]) {
      const count = double.transactions.length;
      const r = await transfer('sendSOL', recipientKey, amount);
      assert.equal(r.error, undefined, r.error);
      assert.equal(r.value.chain, 'Solana');
      assert.equal(r.value.waited, 'confirmed');
      assert.equal(double.transactions.length, count + 1, 'one transaction, one signature');
      const tx = double.transactions[count];
      assert.equal(r.value.hash, tx.signature);
      const transfers = tx.instructions.map(systemTransfer);
      assert.deepEqual(transfers.map((t) => [t.from, t.to, t.lamports]),
        fee === null ? [[userKey, recipientKey, net]] : [[userKey, recipientKey, net], [userKey, feeKey, fee]], `amount ${amount}`);
    }
  });

  test('an SPL transfer creates the associated accounts idempotently and moves exact base units by the mint\'s decimals', async () => {
    const cases = [
      // method arguments, mint, decimals, raw net, raw fee (null: no fee instructions)
      [['sendSPLToken', recipientKey, 25], USDC, 6, 24750000n, 250000n],
      [['send', recipientKey, 2, 'msol'], MSOL, 9, 1980000000n, 20000000n],
      [['send', recipientKey, 0.0001, 'USDC'], USDC, 6, 99n, 1n],
    ];
    for (const [args, mint, decimals, net, fee] of cases) {
      const count = double.transactions.length;
      const r = await transfer(...args);
      assert.equal(r.error, undefined, r.error);
      assert.equal(r.value.waited, 'confirmed');
      const tx = double.transactions[count];
      assert.equal(tx.feePayer, userKey);
      assert.equal(r.value.hash, tx.signature);
      const source = associated(userKey, mint);
      const dest = associated(recipientKey, mint);
      const feeAccount = associated(feeKey, mint);
      const expected = [
        { programId: ATA, data: Buffer.from([1]), keys: [key(userKey, true, true), key(dest, false, true), key(recipientKey, false, false), key(mint, false, false), key(SYSTEM, false, false), key(TOKEN, false, false)] },
        // On the wire an account's flags are those of the whole message: the owner also pays the fee, so it is writable there.
        { programId: TOKEN, data: transferCheckedData(net, decimals), keys: [key(source, false, true), key(mint, false, false), key(dest, false, true), key(userKey, true, true)] },
        { programId: ATA, data: Buffer.from([1]), keys: [key(userKey, true, true), key(feeAccount, false, true), key(feeKey, false, false), key(mint, false, false), key(SYSTEM, false, false), key(TOKEN, false, false)] },
        { programId: TOKEN, data: transferCheckedData(fee, decimals), keys: [key(source, false, true), key(mint, false, false), key(feeAccount, false, true), key(userKey, true, true)] },
      ];
      assert.deepEqual(tx.instructions, expected, JSON.stringify(args));
      // Preflight checks stay on (the library only names skipPreflight to turn them off).
      assert.deepEqual([Boolean(tx.options.skipPreflight), tx.options.maxRetries], [false, 3]);
    }
  });

  test('token decimals fall back to 6, and amounts and symbols that cannot be sent are refused', async () => {
    const unknownMint = web3.Keypair.generate().publicKey.toBase58();
    const count = double.transactions.length;
    const r = await transfer('sendSPLToken', recipientKey, 3, unknownMint);
    assert.equal(r.error, undefined, r.error);
    assert.deepEqual(double.transactions[count].instructions[1].data, transferCheckedData(2970000n, 6));

    const errors = await call(async (to) => {
      const w = window.TVWallet;
      const out = [];
      for (const fn of [() => w.sendSPLToken(to, 0.0000001), () => w.send(to, 1, 'DOGE'), () => w.send(to, 1, 'eth')]) {
        try { await fn(); out.push('resolved'); } catch (e) { out.push(e.message); }
      }
      return out;
    }, recipientKey);
    assert.deepEqual(errors.value, ['Transfer amount must be positive', 'Unsupported Solana token: DOGE', 'Unsupported Solana token: ETH']);
  });

  test('waiting reports a failed or expired transfer', async () => {
    double.setMode('manual');
    try {
      const pending = transfer('sendSOL', recipientKey, 0.25);
      const tx = await double.nextTransaction(paysLamports(247500000n));
      double.fail(tx.signature);
      const failed = await pending;
      assert.match(failed.value.waited, /^rejected: Transaction failed: /);

      const later = transfer('sendSOL', recipientKey, 0.5);
      await double.nextTransaction(paysLamports(495000000n));
      double.expireAll();
      const expired = await later;
      assert.match(expired.value.waited, /^rejected: .*(expired|block height exceeded)/i);
    } finally {
      double.setMode('auto');
    }
  });

  test('a transaction built elsewhere is signed by the wallet and submitted', async () => {
    const blockhash = double.newBlockhash(); // a recent one the chain handed out, as any builder would use
    const tx = new web3.Transaction({ feePayer: new web3.PublicKey(userKey), recentBlockhash: blockhash });
    tx.add(web3.SystemProgram.transfer({ fromPubkey: new web3.PublicKey(userKey), toPubkey: new web3.PublicKey(recipientKey), lamports: 777 }));
    const b64 = tx.serialize({ requireAllSignatures: false }).toString('base64');
    for (const mode of ['send-object', 'sign']) {
      await setMode(mode);
      const count = double.transactions.length;
      const r = await call((t) => window.TVWallet.signAndSendRaw(t), b64);
      assert.equal(r.error, undefined, `${mode}: ${r.error}`);
      const got = double.transactions[count];
      assert.equal(r.value, got.signature);
      assert.equal(got.recentBlockhash, blockhash);
      assert.deepEqual(systemTransfer(got.instructions[0]).lamports, 777n);
    }
    for (const [input, message] of [['', 'Serialized transaction required'], ['%%%', 'Serialized transaction is not valid base64'], ['AAAA', /^Serialized transaction could not be read: /]]) {
      const r = await call((t) => window.TVWallet.signAndSendRaw(t), input);
      if (typeof message === 'string') assert.equal(r.error, message);
      else assert.match(r.error, message);
    }
    assert.deepEqual(person.errors, []);
  });
});

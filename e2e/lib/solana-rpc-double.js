'use strict';
// A Solana JSON-RPC stand-in on loopback for the top-up watcher: payments are added by the test and
// answered by `getSignaturesForAddress` (newest first, with `before`, `until` and `limit`) and by
// `getTransaction` in the jsonParsed form (a memo instruction and a System transfer).
const http = require('node:http');
const crypto = require('node:crypto');

const MEMO_PROGRAM = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
const SYSTEM_PROGRAM = '11111111111111111111111111111111';
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function base58(bytes) {
  let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
  let out = '';
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}
const randomAddress = () => base58(crypto.randomBytes(32));

async function startSolanaRpcDouble() {
  const txs = []; // oldest first
  const calls = [];
  let slot = 250000000;

  function payment({ to, lamports, memo = null, from = randomAddress(), err = null, visible = true, blockTime = Math.floor(Date.now() / 1000) }) {
    slot += 1;
    const tx = { signature: base58(crypto.randomBytes(64)), slot, blockTime, to, from, lamports, memo, err, visible };
    txs.push(tx);
    return tx.signature;
  }

  function parsedTransaction(tx) {
    const instructions = [];
    if (tx.memo !== null) instructions.push({ program: 'spl-memo', programId: MEMO_PROGRAM, parsed: tx.memo, stackHeight: null });
    if (tx.lamports > 0) {
      instructions.push({
        program: 'system',
        programId: SYSTEM_PROGRAM,
        parsed: { type: 'transfer', info: { source: tx.from, destination: tx.to, lamports: tx.lamports } },
        stackHeight: null,
      });
    }
    return {
      slot: tx.slot,
      blockTime: tx.blockTime,
      version: 0,
      meta: {
        err: tx.err,
        fee: 5000,
        preBalances: [10e9, 0, 1, 1],
        postBalances: [10e9 - tx.lamports - 5000, tx.lamports, 1, 1],
        innerInstructions: [],
        logMessages: tx.memo === null ? [] : [`Program log: Memo (len ${Buffer.byteLength(tx.memo)}): ${JSON.stringify(tx.memo)}`],
      },
      transaction: {
        signatures: [tx.signature],
        message: {
          accountKeys: [
            { pubkey: tx.from, signer: true, writable: true, source: 'transaction' },
            { pubkey: tx.to, signer: false, writable: true, source: 'transaction' },
            { pubkey: MEMO_PROGRAM, signer: false, writable: false, source: 'transaction' },
            { pubkey: SYSTEM_PROGRAM, signer: false, writable: false, source: 'transaction' },
          ],
          recentBlockhash: base58(crypto.randomBytes(32)),
          instructions,
        },
      },
    };
  }

  const methods = {
    getSignaturesForAddress([address, opts = {}]) {
      let list = txs.filter((t) => t.to === address || t.from === address).reverse();
      if (opts.before) {
        const i = list.findIndex((t) => t.signature === opts.before);
        list = i < 0 ? [] : list.slice(i + 1);
      }
      if (opts.until) {
        const i = list.findIndex((t) => t.signature === opts.until);
        if (i >= 0) list = list.slice(0, i);
      }
      return list.slice(0, Math.min(opts.limit || 1000, 1000)).map((t) => ({
        signature: t.signature,
        slot: t.slot,
        err: t.err,
        memo: t.memo === null ? null : `[${Buffer.byteLength(t.memo)}] ${t.memo}`,
        blockTime: t.blockTime,
        confirmationStatus: 'finalized',
      }));
    },
    getTransaction([signature]) {
      const tx = txs.find((t) => t.signature === signature);
      return tx && tx.visible ? parsedTransaction(tx) : null;
    },
    getHealth: () => 'ok',
  };

  const server = http.createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'content-type, solana-client', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const answer = (body) => {
        res.writeHead(200, { 'Content-Type': 'application/json', ...cors });
        res.end(JSON.stringify(body));
      };
      let msg;
      try {
        msg = JSON.parse(raw);
      } catch {
        answer({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
        return;
      }
      calls.push({ method: msg.method, params: msg.params });
      const fn = Object.hasOwn(methods, msg.method) ? methods[msg.method] : null;
      if (!fn) {
        answer({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
        return;
      }
      answer({ jsonrpc: '2.0', id: msg.id, result: fn(msg.params || []) });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    payment,
    /** Makes a payment added with `visible: false` answer getTransaction from now on. */
    reveal(signature) {
      const tx = txs.find((t) => t.signature === signature);
      if (tx) tx.visible = true;
    },
    randomAddress,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startSolanaRpcDouble, base58, randomAddress, MEMO_PROGRAM };

'use strict';
// A Solana JSON-RPC double on loopback: enough of the cluster's interface for the wallet connector
// (blockhash, send, balances, parsed mint accounts, block height, signature statuses) plus the
// confirmation WebSocket that the Solana library opens on the next port. Every submitted
// transaction is decoded and its signatures checked, so tests see exactly what a wallet sent.
const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const web3 = require('@solana/web3.js');

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

// Base58 of the Solana cluster (Bitcoin alphabet), written out here rather than borrowed.
const bs58 = {
  encode(bytes) {
    let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
    let out = '';
    while (n > 0n) { out = ALPHABET[Number(n % 58n)] + out; n /= 58n; }
    for (const b of bytes) { if (b !== 0) break; out = '1' + out; }
    return out;
  },
  decode(text) {
    let n = 0n;
    for (const c of text) {
      const v = ALPHABET.indexOf(c);
      if (v < 0) throw new Error('not base58');
      n = n * 58n + BigInt(v);
    }
    let hex = n === 0n ? '' : n.toString(16);
    if (hex.length % 2) hex = '0' + hex;
    const zeros = text.length - text.replace(/^1+/, '').length;
    return Buffer.concat([Buffer.alloc(zeros), Buffer.from(hex, 'hex')]);
  },
};

function listen(server, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => { server.off('listening', onListening); reject(err); };
    const onListening = () => { server.off('error', onError); resolve(); };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen(port, '127.0.0.1');
  });
}

/**
 * Starts the double. `confirm` decides what happens to a submitted transaction: 'auto' confirms it
 * at once, 'manual' leaves it pending until `confirm(signature)` or `fail(signature)`.
 */
async function startSolanaDouble({ confirm = 'auto' } = {}) {
  const transactions = []; // { signature, tx, raw, instructions, feePayer, recentBlockhash }
  const statuses = new Map(); // signature → { err } once settled
  const waiters = [];
  const balances = new Map();
  const mints = new Map(); // mint → decimals
  const subscriptions = new Map(); // subscription id → { ws, signature }
  let mode = confirm;
  let blockHeight = 1000;
  let slot = 5000;
  let nextSub = 1;
  const calls = [];

  function decode(raw) {
    const tx = web3.Transaction.from(raw);
    if (!tx.verifySignatures()) throw new Error('signature verification failed');
    const signature = bs58.encode(tx.signature);
    return {
      signature,
      raw,
      tx,
      feePayer: tx.feePayer.toBase58(),
      recentBlockhash: tx.recentBlockhash,
      instructions: tx.instructions.map((ix) => ({
        programId: ix.programId.toBase58(),
        keys: ix.keys.map((k) => ({ pubkey: k.pubkey.toBase58(), isSigner: k.isSigner, isWritable: k.isWritable })),
        data: Buffer.from(ix.data),
      })),
    };
  }

  function settle(signature, err) {
    statuses.set(signature, { err });
    for (const [id, sub] of subscriptions) {
      if (sub.signature !== signature) continue;
      subscriptions.delete(id);
      sub.ws.send(JSON.stringify({
        jsonrpc: '2.0',
        method: 'signatureNotification',
        params: { result: { context: { slot }, value: { err } }, subscription: id },
      }));
    }
  }

  const handlers = {
    getLatestBlockhash: () => ({
      context: { slot },
      value: { blockhash: bs58.encode(crypto.randomBytes(32)), lastValidBlockHeight: blockHeight + 150 },
    }),
    getBlockHeight: () => blockHeight,
    getSlot: () => slot,
    getBalance: ([address]) => ({ context: { slot }, value: balances.get(address) ?? 0 }),
    getAccountInfo: ([address]) => {
      if (!mints.has(address)) return { context: { slot }, value: null };
      return {
        context: { slot },
        value: {
          data: { parsed: { info: { decimals: mints.get(address), isInitialized: true, supply: '1000000000000' }, type: 'mint' }, program: 'spl-token', space: 82 },
          executable: false,
          lamports: 1461600,
          owner: 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA',
          rentEpoch: 0,
          space: 82,
        },
      };
    },
    sendTransaction: ([encoded, options = {}]) => {
      const raw = options.encoding === 'base64' ? Buffer.from(encoded, 'base64') : Buffer.from(bs58.decode(encoded));
      const entry = decode(raw);
      entry.options = options;
      transactions.push(entry);
      for (let i = waiters.length - 1; i >= 0; i--) {
        if (waiters[i].test(entry)) waiters.splice(i, 1)[0].resolve(entry);
      }
      if (mode === 'auto') setImmediate(() => settle(entry.signature, null));
      return entry.signature;
    },
    getSignatureStatuses: ([signatures]) => ({
      context: { slot },
      value: signatures.map((s) => {
        const st = statuses.get(s);
        return st ? { slot, confirmations: null, err: st.err, confirmationStatus: 'confirmed', status: st.err ? { Err: st.err } : { Ok: null } } : null;
      }),
    }),
    getVersion: () => ({ 'solana-core': '1.18.0', 'feature-set': 1 }),
  };

  const httpServer = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'POST, OPTIONS',
      'Access-Control-Allow-Headers': 'content-type, solana-client',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const answer = (one) => {
        calls.push(one.method);
        const handler = handlers[one.method];
        if (!handler) return { jsonrpc: '2.0', id: one.id, error: { code: -32601, message: `Method not found: ${one.method}` } };
        try {
          return { jsonrpc: '2.0', id: one.id, result: handler(one.params || []) };
        } catch (err) {
          return { jsonrpc: '2.0', id: one.id, error: { code: -32002, message: `Transaction simulation failed: ${err.message}` } };
        }
      };
      let out;
      try {
        const parsed = JSON.parse(body);
        out = Array.isArray(parsed) ? parsed.map(answer) : answer(parsed);
      } catch {
        out = { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } };
      }
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(out));
    });
  });

  // The library derives its WebSocket address from the HTTP one: same host, port + 1.
  let port;
  let wss;
  for (let attempt = 0; ; attempt++) {
    port = 20000 + Math.floor(Math.random() * 30000);
    try {
      await listen(httpServer, port);
    } catch (err) {
      if (attempt < 20 && err.code === 'EADDRINUSE') continue;
      throw err;
    }
    const wsHttp = http.createServer();
    try {
      await listen(wsHttp, port + 1);
    } catch (err) {
      await new Promise((r) => httpServer.close(r));
      if (attempt < 20 && err.code === 'EADDRINUSE') continue;
      throw err;
    }
    wss = new WebSocketServer({ server: wsHttp });
    wss.httpServer = wsHttp;
    break;
  }

  wss.on('connection', (ws) => {
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(String(data)); } catch { return; }
      if (msg.method === 'signatureSubscribe') {
        const id = nextSub++;
        const [signature] = msg.params;
        subscriptions.set(id, { ws, signature });
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: id }));
      } else if (/Unsubscribe$/.test(msg.method || '')) {
        subscriptions.delete(msg.params && msg.params[0]);
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: true }));
      } else if (msg.id !== undefined) {
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } }));
      }
    });
  });

  return {
    url: `http://127.0.0.1:${port}`,
    transactions,
    calls,
    setBalance(address, lamports) { balances.set(address, lamports); },
    setMint(address, decimals) { mints.set(address, decimals); },
    setMode(value) { mode = value; },
    confirm(signature) { settle(signature, null); },
    fail(signature, err = { InstructionError: [0, 'Custom'] }) { settle(signature, err); },
    /** Moves the chain past every blockhash handed out so far: unconfirmed transactions expire. */
    expireAll() { blockHeight += 1000; slot += 1000; },
    /** Resolves with the next decoded transaction (or one already received) that passes `test`. */
    nextTransaction(test = () => true, timeoutMs = 15000) {
      const seen = transactions.find(test);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no matching Solana transaction arrived')), timeoutMs);
        waiters.push({ test, resolve: (e) => { clearTimeout(timer); resolve(e); } });
      });
    },
    async close() {
      for (const client of wss.clients) client.terminate();
      await new Promise((r) => wss.close(r));
      await new Promise((r) => wss.httpServer.close(r));
      httpServer.closeAllConnections?.();
      await new Promise((r) => httpServer.close(r));
    },
  };
}

module.exports = { startSolanaDouble, bs58 };

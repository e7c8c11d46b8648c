'use strict';
// One Solana JSON-RPC double on loopback for every suite (service tests, page tests, benchmarks).
// Every transaction it takes is a real signed wire transaction: it is decoded, each required
// signature is checked with node:crypto, its blockhash must be one the double handed out, and it is
// kept with a status the test controls. On top of that it answers what the callers ask: the wallet
// connector (blockhash, send, balances, parsed mint accounts, block height, signature statuses and,
// with `websocket: true`, the confirmation WebSocket on the next port), the payment checks (jsonParsed
// transactions) and the top-up watcher (signatures of an address, newest first).
const http = require('node:http');
const crypto = require('node:crypto');
const {
  Keypair, PublicKey, SystemProgram, SystemInstruction, Transaction, TransactionInstruction, VersionedTransaction,
} = require('@solana/web3.js');

const SYSTEM_PROGRAM = SystemProgram.programId.toBase58();
const MEMO_PROGRAM = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

// Base58 as Solana writes keys and signatures (Bitcoin alphabet), written out here rather than borrowed.
const bs58 = {
  encode(bytes) {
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
    const lead = text.match(/^1*/)[0].length;
    return Buffer.concat([Buffer.alloc(lead), Buffer.from(hex, 'hex')]);
  },
};
const randomAddress = () => bs58.encode(crypto.randomBytes(32));

const rpcError = (code, message) => Object.assign(new Error(message), { code });

const ED25519_SPKI = Buffer.from('302a300506032b6570032100', 'hex');
function verifyEd25519(message, signature, publicKeyBytes) {
  const key = crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI, Buffer.from(publicKeyBytes)]), format: 'der', type: 'spki' });
  return crypto.verify(null, Buffer.from(message), key, Buffer.from(signature));
}

/**
 * A wire transaction, decoded, with every required signature checked (or the error a node gives).
 * `instructions` carry each account's flags as the whole message sets them, as on the wire.
 */
function decodeTransaction(raw) {
  let vtx;
  try {
    vtx = VersionedTransaction.deserialize(raw);
  } catch (err) {
    throw rpcError(-32602, `invalid transaction: ${err.message}`);
  }
  const message = vtx.message;
  // Keys behind lookup tables would need the tables' accounts; no caller sends such a transaction.
  if (message.addressTableLookups && message.addressTableLookups.length) throw rpcError(-32602, 'invalid transaction: address table lookups are not served here');
  const bytes = message.serialize();
  for (let i = 0; i < message.header.numRequiredSignatures; i++) {
    const sig = vtx.signatures[i];
    if (!sig || sig.every((b) => b === 0) || !verifyEd25519(bytes, sig, message.staticAccountKeys[i].toBytes())) {
      throw rpcError(-32003, 'Transaction signature verification failure');
    }
  }
  const keys = message.staticAccountKeys.map((k) => k.toBase58());
  return {
    signature: bs58.encode(vtx.signatures[0]),
    raw: Buffer.from(raw),
    version: vtx.version,
    message,
    feePayer: keys[0],
    recentBlockhash: message.recentBlockhash,
    instructions: message.compiledInstructions.map((ix) => ({
      programId: keys[ix.programIdIndex],
      keys: ix.accountKeyIndexes.map((i) => ({ pubkey: keys[i], isSigner: message.isAccountSigner(i), isWritable: message.isAccountWritable(i) })),
      data: Buffer.from(ix.data),
    })),
  };
}

// An instruction in a node's jsonParsed form: memos and System transfers parsed, the rest raw.
function jsonParsedInstruction(ix) {
  const { programId } = ix;
  if (programId === MEMO_PROGRAM) return { program: 'spl-memo', programId, parsed: ix.data.toString('utf8'), stackHeight: null };
  if (programId === SYSTEM_PROGRAM) {
    const instruction = new TransactionInstruction({
      programId: new PublicKey(programId),
      keys: ix.keys.map((k) => ({ pubkey: new PublicKey(k.pubkey), isSigner: k.isSigner, isWritable: k.isWritable })),
      data: ix.data,
    });
    let type = null;
    try { type = SystemInstruction.decodeInstructionType(instruction); } catch { /* not a System instruction we read */ }
    if (type === 'Transfer') {
      const t = SystemInstruction.decodeTransfer(instruction);
      return {
        program: 'system',
        programId,
        parsed: { type: 'transfer', info: { source: t.fromPubkey.toBase58(), destination: t.toPubkey.toBase58(), lamports: Number(t.lamports) } },
        stackHeight: null,
      };
    }
  }
  return { programId, accounts: ix.keys.map((k) => k.pubkey), data: bs58.encode(ix.data), stackHeight: null };
}

const COMMITMENT = { processed: 1, confirmed: 2, finalized: 3 };
// Whether a transaction held as `status` is seen at `commitment` (a node's default is finalized).
const seenAt = (status, commitment = 'finalized') => Boolean(status) && COMMITMENT[status] >= (COMMITMENT[commitment] || 3);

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
 * Starts the double. A transaction submitted with `sendTransaction` is pending (unknown to status
 * look-ups) until it settles: at once with `confirm: 'auto'`, or with `confirm(signature)` /
 * `fail(signature)` under 'manual'. `websocket: true` also serves the confirmation WebSocket, which
 * the Solana library opens on the HTTP port + 1.
 */
async function startSolanaRpcDouble({ confirm = 'auto', websocket = false } = {}) {
  const transactions = []; // every transaction taken, in order: decoded, with its submit options
  const records = new Map(); // signature → the decoded transaction, with status, err, slot, blockTime, visible
  const blockhashes = new Map(); // blockhash → last valid block height
  const balances = new Map();
  const mints = new Map(); // mint → decimals
  const subscriptions = new Map(); // subscription id → { ws, signature }
  const waiters = [];
  const calls = [];
  let mode = confirm;
  let blockHeight = 1000;
  let slot = 5000;
  let nextSub = 1;

  function newBlockhash() {
    const hash = bs58.encode(crypto.randomBytes(32));
    blockhashes.set(hash, blockHeight + 150);
    return hash;
  }

  // Takes a signed wire transaction held as `status` (null: pending), or throws the node's error.
  function accept(raw, { status = null, options = {} } = {}) {
    const entry = decodeTransaction(raw);
    if (!blockhashes.has(entry.recentBlockhash)) throw rpcError(-32002, 'Transaction simulation failed: Blockhash not found');
    entry.options = options;
    // The same transaction sent again is the same transaction: its record stays as it is.
    if (!records.has(entry.signature)) {
      Object.assign(entry, { status, err: null, slot: ++slot, blockTime: Math.floor(Date.now() / 1000), visible: true });
      records.set(entry.signature, entry);
    }
    transactions.push(entry);
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].test(entry)) waiters.splice(i, 1)[0].resolve(entry);
    }
    return entry.signature;
  }

  function settle(signature, err) {
    const record = records.get(signature);
    record.err = err;
    record.status ||= 'confirmed';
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

  function memosOf(record) {
    return record.instructions.filter((ix) => ix.programId === MEMO_PROGRAM).map((ix) => ix.data.toString('utf8'));
  }

  function jsonParsedTransaction(r) {
    return {
      slot: r.slot,
      blockTime: r.blockTime,
      version: r.version,
      meta: { err: r.err, fee: 5000, status: r.err ? { Err: r.err } : { Ok: null }, innerInstructions: [], logMessages: [] },
      transaction: {
        signatures: [r.signature],
        message: {
          accountKeys: r.message.staticAccountKeys.map((k, i) => ({
            pubkey: k.toBase58(),
            signer: r.message.isAccountSigner(i),
            writable: r.message.isAccountWritable(i),
            source: 'transaction',
          })),
          instructions: r.instructions.map(jsonParsedInstruction),
          recentBlockhash: r.recentBlockhash,
        },
      },
    };
  }

  const methods = {
    getLatestBlockhash: () => ({ context: { slot }, value: { blockhash: newBlockhash(), lastValidBlockHeight: blockHeight + 150 } }),
    getBlockHeight: () => blockHeight,
    getSlot: () => slot,
    getVersion: () => ({ 'solana-core': '1.18.0', 'feature-set': 1 }),
    getHealth: () => 'ok',
    getBalance: ([address]) => ({ context: { slot }, value: balances.get(address) ?? 0 }),
    getAccountInfo([address]) {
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
    sendTransaction([encoded, options = {}]) {
      const raw = options.encoding === 'base64' ? Buffer.from(encoded, 'base64') : bs58.decode(encoded);
      const signature = accept(raw, { options });
      if (mode === 'auto') setImmediate(() => settle(signature, null));
      return signature;
    },
    getSignatureStatuses([signatures]) {
      return {
        context: { slot },
        value: signatures.map((s) => {
          const r = records.get(s);
          if (!r || !r.status) return null;
          return {
            slot: r.slot,
            confirmations: r.status === 'finalized' ? null : 1,
            err: r.err,
            confirmationStatus: r.status,
            status: r.err ? { Err: r.err } : { Ok: null },
          };
        }),
      };
    },
    getTransaction([signature, opts = {}]) {
      const r = records.get(signature);
      return r && r.visible && seenAt(r.status, opts.commitment) ? jsonParsedTransaction(r) : null;
    },
    getSignaturesForAddress([address, opts = {}]) {
      let list = [...records.values()]
        .filter((r) => seenAt(r.status, opts.commitment) && r.message.staticAccountKeys.some((k) => k.toBase58() === address))
        .reverse();
      if (opts.before) {
        const i = list.findIndex((r) => r.signature === opts.before);
        list = i < 0 ? [] : list.slice(i + 1);
      }
      if (opts.until) {
        const i = list.findIndex((r) => r.signature === opts.until);
        if (i >= 0) list = list.slice(0, i);
      }
      return list.slice(0, Math.min(opts.limit || 1000, 1000)).map((r) => {
        const memos = memosOf(r);
        return {
          signature: r.signature,
          slot: r.slot,
          err: r.err,
          memo: memos.length ? memos.map((m) => `[${Buffer.byteLength(m)}] ${m}`).join('; ') : null,
          blockTime: r.blockTime,
          confirmationStatus: r.status,
        };
      });
    },
  };

  function answer(one) {
    const id = one && one.id !== undefined ? one.id : null;
    const method = one && one.method;
    calls.push({ method, params: one && one.params });
    if (!Object.hasOwn(methods, method)) return { jsonrpc: '2.0', id, error: { code: -32601, message: `Method not found: ${method}` } };
    try {
      return { jsonrpc: '2.0', id, result: methods[method](one.params || []) };
    } catch (err) {
      return { jsonrpc: '2.0', id, error: { code: err.code || -32000, message: err.message } };
    }
  }

  const cors = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
    'Access-Control-Allow-Headers': 'content-type, solana-client',
  };
  const httpServer = http.createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let body = '';
    for await (const chunk of req) body += chunk;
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

  let port;
  let wss = null;
  if (!websocket) {
    await listen(httpServer, 0);
    port = httpServer.address().port;
  } else {
    // The library derives its WebSocket address from the HTTP one: same host, port + 1.
    const { WebSocketServer } = require('ws');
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
          subscriptions.set(id, { ws, signature: msg.params[0] });
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: id }));
        } else if (/Unsubscribe$/.test(msg.method || '')) {
          subscriptions.delete(msg.params && msg.params[0]);
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: true }));
        } else if (msg.id !== undefined) {
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } }));
        }
      });
    });
  }

  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    transactions,
    records,
    newBlockhash,
    randomAddress,
    setBalance(address, lamports) { balances.set(address, lamports); },
    setMint(address, decimals) { mints.set(address, decimals); },
    setMode(value) { mode = value; },
    setStatus(signature, status) { records.get(signature).status = status; },
    confirm(signature) { settle(signature, null); },
    fail(signature, err = { InstructionError: [0, 'Custom'] }) { settle(signature, err); },
    /** Moves the chain past every blockhash handed out so far: unconfirmed transactions expire. */
    expireAll() { blockHeight += 1000; slot += 1000; },
    /** A signed System transfer from `payer` (a Keypair), plus `extra` instructions, held as `status`. */
    transfer(payer, to, lamports, { status = 'confirmed', extra = [], signers = [] } = {}) {
      const tx = new Transaction({ feePayer: payer.publicKey, recentBlockhash: newBlockhash() })
        .add(SystemProgram.transfer({ fromPubkey: payer.publicKey, toPubkey: new PublicKey(to), lamports }), ...extra);
      tx.sign(payer, ...signers);
      return accept(tx.serialize(), { status });
    },
    /**
     * A finalized payment signed by `from` (a Keypair, new by default): a memo instruction unless
     * `memo` is null, then a System transfer of `lamports` to `to` unless it is 0. `err` makes it a
     * failed one; `visible: false` keeps it out of getTransaction until `reveal(signature)`.
     */
    payment({ to, lamports, memo = null, from = Keypair.generate(), err = null, visible = true, blockTime }) {
      const tx = new Transaction({ feePayer: from.publicKey, recentBlockhash: newBlockhash() });
      if (memo !== null) tx.add(new TransactionInstruction({ programId: new PublicKey(MEMO_PROGRAM), keys: [], data: Buffer.from(memo, 'utf8') }));
      if (lamports > 0) tx.add(SystemProgram.transfer({ fromPubkey: from.publicKey, toPubkey: new PublicKey(to), lamports }));
      tx.sign(from);
      const signature = accept(tx.serialize(), { status: 'finalized' });
      Object.assign(records.get(signature), { err, visible }, blockTime === undefined ? {} : { blockTime });
      return signature;
    },
    reveal(signature) { records.get(signature).visible = true; },
    /** Resolves with the next transaction taken (or one already taken) that passes `test`. */
    nextTransaction(test = () => true, timeoutMs = 15000) {
      const seen = transactions.find(test);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no matching Solana transaction arrived')), timeoutMs);
        waiters.push({ test, resolve: (e) => { clearTimeout(timer); resolve(e); } });
      });
    },
    async close() {
      if (wss) {
        for (const client of wss.clients) client.terminate();
        await new Promise((r) => wss.close(r));
        await new Promise((r) => wss.httpServer.close(r));
      }
      httpServer.closeAllConnections?.();
      await new Promise((r) => httpServer.close(r));
    },
  };
}

module.exports = { startSolanaRpcDouble, Keypair, bs58, randomAddress, MEMO_PROGRAM };

'use strict';
// The reference swap solver: opens sealed intents (`swap_intent`), answers a sealed fixed-rate
// quote (`swap_quote`), and on `swap_accept` a sealed settlement (`swap_settlement`) holding an
// unsigned Solana transaction for the user's wallet: the user's leg of the swap, paid to the
// solver's settlement wallet, with the quote id in a memo. Everything goes back only to the socket
// that asked. GET /api/swap/config publishes the solver's X25519 public key.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { PublicKey, SystemProgram, Transaction, TransactionInstruction } = require('@solana/web3.js');
const tsw1 = require('./tsw1');
const { sendJson } = require('./http-util');
const { createEventLimits } = require('./ratelimit');
const { isSolanaAddress } = require('./access-gate');
const { createWorkQueue, QueueFullError } = require('./work-queue');

const INTENT = { market: 1, limit: 2, stop: 3, stop_limit: 4 };
const KIND_OF = Object.fromEntries(Object.entries(INTENT).map(([k, v]) => [v, k]));
const MEMO_PROGRAM = new PublicKey('MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr');
const TOKEN_PROGRAM = new PublicKey('TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA');
const ATA_PROGRAM = new PublicKey('ATokenGPvbdGVxr1b2hvZbsiqW3WPNXnr8X6Z1HAsNLo');
const SOL_MINT = 'So11111111111111111111111111111111111111112';

// The tokens the wizard offers, with reference prices in US dollars for the fixed-rate quote.
const BASE_TOKENS = [
  { symbol: 'SOL', mint: SOL_MINT, decimals: 9, usd: 150 },
  { symbol: 'USDC', mint: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', decimals: 6, usd: 1 },
  { symbol: 'USDT', mint: 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB', decimals: 6, usd: 1 },
  { symbol: 'BONK', mint: 'DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263', decimals: 5, usd: 0.00002 },
  { symbol: 'JUP', mint: 'JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN', decimals: 6, usd: 0.8 },
  { symbol: 'WIF', mint: 'EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm', decimals: 6, usd: 2 },
];
const TOLVAR_USD = 0.01;
const LIQUIDITY_USD = 5e6; // depth of the reference book: price impact = size / (size + depth)
const MAX_BLOB_CHARS = 8192;
const MAX_PENDING_PER_SOCKET = 32;
const REQUEST_ID = /^[0-9a-f]{32}$/;

const DEFAULT_SWAP_LIMITS = {
  swap_intent: { capacity: 10, refillPerSecond: 2 },
  swap_accept: { capacity: 5, refillPerSecond: 1 },
};

class SwapRefusal extends Error {
  constructor(error, message) {
    super(message);
    this.error = error;
  }
}

function solverSettings(raw, settingsDir, dataDir) {
  const s = raw.swapSolver ?? {};
  const enabled = s.enabled ?? true;
  const feeBps = s.feeBps ?? 30;
  if (typeof enabled !== 'boolean') throw new Error('settings: swapSolver.enabled must be true or false');
  if (!Number.isInteger(feeBps) || feeBps < 0 || feeBps >= 10000) throw new Error('settings: swapSolver.feeBps must be 0 to 9999');
  const settlementWallet = (typeof s.settlementWallet === 'string' && s.settlementWallet.trim())
    || (typeof raw.operationsWallet === 'string' && raw.operationsWallet.trim()) || '';
  if (settlementWallet && !isSolanaAddress(settlementWallet)) throw new Error('settings: swapSolver.settlementWallet must be a Solana address');
  const tolvarMint = typeof raw.tolvarTokenMint === 'string' && isSolanaAddress(raw.tolvarTokenMint.trim())
    ? raw.tolvarTokenMint.trim() : null;
  let keyFile;
  let generate = false;
  if (typeof s.keyFile === 'string' && s.keyFile.trim()) {
    keyFile = path.resolve(settingsDir, s.keyFile.trim());
  } else {
    keyFile = path.join(dataDir, 'swap-solver-x25519.key');
    generate = true;
  }
  return {
    enabled,
    feeBps,
    settlementWallet,
    solverId: typeof s.solverId === 'string' && s.solverId ? s.solverId : 'tolvar-reference-solver',
    keyFile,
    generate,
    tokens: tolvarMint ? [...BASE_TOKENS, { symbol: 'TOLVAR', mint: tolvarMint, decimals: 9, usd: TOLVAR_USD }] : BASE_TOKENS,
  };
}

// The private key is 32 bytes as 64 hex digits in a file of its own. Without a configured file the
// service makes one in its data directory on first start, readable by its owner only.
function loadSolverKey({ keyFile, generate }) {
  let hex;
  try {
    hex = fs.readFileSync(keyFile, 'utf8').trim();
  } catch (err) {
    if (err.code !== 'ENOENT' || !generate) throw new Error(`swap solver key ${keyFile}: ${err.message}`);
    const { privateKey } = crypto.generateKeyPairSync('x25519');
    hex = tsw1.rawPrivateKey(privateKey).toString('hex');
    try {
      fs.writeFileSync(keyFile, hex + '\n', { mode: 0o600, flag: 'wx' });
    } catch (writeErr) {
      if (writeErr.code !== 'EEXIST') throw writeErr;
      hex = fs.readFileSync(keyFile, 'utf8').trim();
    }
  }
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error(`swap solver key ${keyFile} must hold 64 hexadecimal digits`);
  const privateKey = tsw1.privateKeyFromRaw(Buffer.from(hex, 'hex'));
  return { privateKey, publicRaw: tsw1.rawPublicKey(crypto.createPublicKey(privateKey)) };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;

const scaled = (limits, by) => Object.fromEntries(Object.entries(limits)
  .map(([event, b]) => [event, { capacity: b.capacity * by, refillPerSecond: b.refillPerSecond * by }]));

function createSwapSolver({ io, settings, settingsDir, dataDir, rpc, sessions, clock, log, limits = DEFAULT_SWAP_LIMITS }) {
  const conf = solverSettings(settings.raw, settingsDir, dataDir);
  const key = conf.enabled ? loadSolverKey(conf) : null;
  const byMint = new Map(conf.tokens.map((t) => [t.mint, t]));
  const settleQueue = createWorkQueue({ concurrency: 4, maxQueued: 64 });

  function config() {
    return key
      ? { solver_pub_hex: key.publicRaw.toString('hex'), solver_count: 1 }
      : { solver_pub_hex: null, solver_count: 0 };
  }

  function checkIntent(intent, headerType, kind, requestId, now) {
    const bad = (message) => new SwapRefusal('invalid_intent', message);
    if (!isObject(intent)) throw bad('The intent is not a JSON object.');
    if (!Number.isInteger(intent.intent_type) || !KIND_OF[intent.intent_type]) throw bad('intent_type must be 1 to 4.');
    if (intent.intent_type !== headerType || KIND_OF[intent.intent_type] !== kind) throw bad('The intent kind does not match its envelope.');
    if (intent.client_id !== requestId) throw bad('client_id must be the request id.');
    const from = byMint.get(intent.from_mint);
    const to = byMint.get(intent.to_mint);
    if (!from || !to) throw bad('This solver does not trade that token.');
    if (from === to) throw bad('FROM and TO must differ.');
    if (!isCount(intent.amount_in) || intent.amount_in === 0) throw bad('amount_in must be a positive whole number of base units.');
    if (intent.min_out !== null && !isCount(intent.min_out)) throw bad('min_out must be a whole number or null.');
    const trigger = intent.trigger_price;
    if (trigger !== null && (typeof trigger !== 'number' || !(trigger >= 0))) throw bad('trigger_price must be a number or null.');
    if (!Number.isInteger(intent.max_slippage_bps) || intent.max_slippage_bps < 0 || intent.max_slippage_bps > 10000) {
      throw bad('max_slippage_bps must be 0 to 10000.');
    }
    if (!Number.isSafeInteger(intent.expiry_ts)) throw bad('expiry_ts must be a time in milliseconds.');
    if (intent.expiry_ts <= now) throw new SwapRefusal('intent_expired', 'The intent has expired. Send it again.');
    if (intent.user_pubkey !== null && !isSolanaAddress(intent.user_pubkey)) throw bad('user_pubkey must be a Solana address or null.');
    return { from, to };
  }

  // Fixed-rate quote from the reference prices; conditional kinds are quoted at their trigger.
  function quoteFor(intent, from, to) {
    const amount = intent.amount_in / 10 ** from.decimals;
    const conditional = intent.intent_type !== INTENT.market && typeof intent.trigger_price === 'number' && intent.trigger_price > 0;
    const rate = conditional ? intent.trigger_price : from.usd / to.usd;
    // 15 significant digits drop the binary noise of the product before it is floored
    const out = Math.floor(Number((amount * rate * 10 ** to.decimals * (1 - conf.feeBps / 10000)).toPrecision(15)));
    if (!Number.isSafeInteger(out)) throw new SwapRefusal('amount_too_large', 'The amount is too large for this solver.');
    const notional = amount * from.usd;
    return {
      quote_id: crypto.randomBytes(12).toString('hex'),
      request_id: intent.client_id,
      out_amount_estimate: out,
      price_impact_pct: Math.round((notional / (notional + LIQUIDITY_USD)) * 100 * 1000) / 1000,
      fees_bps: conf.feeBps,
      solver_id: conf.solverId,
      expires_at: intent.expiry_ts,
    };
  }

  const ata = (owner, mint) => PublicKey.findProgramAddressSync(
    [owner.toBuffer(), TOKEN_PROGRAM.toBuffer(), mint.toBuffer()], ATA_PROGRAM)[0];

  async function settlementTx(pending) {
    const { intent, from, quote } = pending;
    if (!intent.user_pubkey) {
      throw new SwapRefusal('wallet_required', 'Connect a Solana wallet, then send the intent again: the settlement needs your address.');
    }
    if (!conf.settlementWallet) throw new SwapRefusal('not_configured', 'The solver has no settlement wallet configured.');
    const user = new PublicKey(intent.user_pubkey);
    const settle = new PublicKey(conf.settlementWallet);
    let latest;
    try {
      latest = await rpc.call('getLatestBlockhash', [{ commitment: 'confirmed' }]);
    } catch (err) {
      log.warn(`swap: no recent blockhash: ${err.message}`);
      throw new SwapRefusal('rpc_unreachable', 'The solver could not reach the Solana network. Try again shortly.');
    }
    const blockhash = latest && latest.value && latest.value.blockhash;
    if (typeof blockhash !== 'string') throw new SwapRefusal('rpc_unreachable', 'The Solana network gave no recent blockhash.');
    const tx = new Transaction({ feePayer: user, blockhash, lastValidBlockHeight: latest.value.lastValidBlockHeight });
    if (from.mint === SOL_MINT) {
      tx.add(SystemProgram.transfer({ fromPubkey: user, toPubkey: settle, lamports: intent.amount_in }));
    } else {
      const mint = new PublicKey(from.mint);
      const data = Buffer.alloc(10);
      data[0] = 12; // TransferChecked
      data.writeBigUInt64LE(BigInt(intent.amount_in), 1);
      data[9] = from.decimals;
      tx.add(new TransactionInstruction({
        programId: TOKEN_PROGRAM,
        keys: [
          { pubkey: ata(user, mint), isSigner: false, isWritable: true },
          { pubkey: mint, isSigner: false, isWritable: false },
          { pubkey: ata(settle, mint), isSigner: false, isWritable: true },
          { pubkey: user, isSigner: true, isWritable: false },
        ],
        data,
      }));
    }
    tx.add(new TransactionInstruction({ programId: MEMO_PROGRAM, keys: [], data: Buffer.from(`kestrum:${quote.quote_id}`, 'utf8') }));
    return tx.serialize({ requireAllSignatures: false, verifySignatures: false }).toString('base64');
  }

  function reply(socket, event, pending, body) {
    const blob = tsw1.seal(Buffer.from(JSON.stringify(body), 'utf8'), key, pending.peerRaw, {
      intentType: pending.intent.intent_type,
      now: clock(),
    });
    socket.emit(event, { request_id: pending.intent.client_id, blob: blob.toString('base64') });
  }

  const refuse = (socket, event, err) => socket.emit('dize_error', { event, error: err.error, message: err.message });

  async function identityOf(socket) {
    return sessions.resolve(socket.data.sessionHash);
  }

  const handlers = {
    swap_intent(socket, payload, pendingMap) {
      if (!isObject(payload) || typeof payload.request_id !== 'string' || !REQUEST_ID.test(payload.request_id)) {
        throw new SwapRefusal('invalid_request_id', 'request_id must be 32 lower-case hexadecimal digits.');
      }
      if (typeof payload.kind !== 'string' || !Object.hasOwn(INTENT, payload.kind)) {
        throw new SwapRefusal('invalid_kind', 'kind must be market, limit, stop or stop_limit.');
      }
      if (typeof payload.blob !== 'string' || payload.blob.length > MAX_BLOB_CHARS || !/^[A-Za-z0-9+/]*={0,2}$/.test(payload.blob)) {
        throw new SwapRefusal('invalid_blob', 'blob must be a base64 TSW1 envelope.');
      }
      if (pendingMap.has(payload.request_id)) throw new SwapRefusal('duplicate_request', 'That request id is already in use.');
      if (pendingMap.size >= MAX_PENDING_PER_SOCKET) {
        throw new SwapRefusal('too_many_requests', 'Too many open swap requests. Confirm or wait for one to expire.');
      }
      let opened;
      try {
        opened = tsw1.open(Buffer.from(payload.blob, 'base64'), key.privateKey);
      } catch (err) {
        throw new SwapRefusal('bad_envelope', `The solver could not open the intent: ${err.message}.`);
      }
      let intent;
      try {
        intent = JSON.parse(opened.plaintext.toString('utf8'));
      } catch {
        throw new SwapRefusal('invalid_intent', 'The intent is not JSON.');
      }
      const now = clock();
      const { from, to } = checkIntent(intent, opened.intentType, payload.kind, payload.request_id, now);
      const quote = quoteFor(intent, from, to);
      const pending = { intent, from, to, quote, peerRaw: opened.senderRaw };
      pendingMap.set(payload.request_id, pending);
      reply(socket, 'swap_quote', pending, quote);
    },

    async swap_accept(socket, payload, pendingMap) {
      if (!isObject(payload) || typeof payload.request_id !== 'string' || typeof payload.quote_id !== 'string') {
        throw new SwapRefusal('invalid_payload', 'swap_accept needs request_id and quote_id.');
      }
      const pending = pendingMap.get(payload.request_id);
      if (!pending || pending.quote.quote_id !== payload.quote_id) {
        throw new SwapRefusal('unknown_quote', 'No open quote has that id. Send the intent again.');
      }
      if (pending.intent.expiry_ts <= clock()) {
        pendingMap.delete(payload.request_id);
        throw new SwapRefusal('intent_expired', 'The intent has expired. Send it again.');
      }
      if (pending.settling) throw new SwapRefusal('already_accepted', 'That quote is already being settled.');
      pending.settling = true;
      let txBase64;
      try {
        txBase64 = await settleQueue.run(() => settlementTx(pending));
      } catch (err) {
        pending.settling = false;
        if (err instanceof QueueFullError) throw new SwapRefusal('busy', 'The solver is busy. Confirm again in a moment.');
        throw err;
      }
      pendingMap.delete(payload.request_id);
      if (socket.connected) {
        reply(socket, 'swap_settlement', pending, { tx_base64: txBase64, quote_id: pending.quote.quote_id, request_id: pending.intent.client_id });
      }
    },
  };

  // The swap events' buckets per socket, and the same across one account's or one address's sockets.
  const eventLimits = createEventLimits({ socket: limits, account: limits, address: scaled(limits, 4) }, () => performance.now());
  if (key) {
    io.on('connection', (socket) => {
      const pendingMap = new Map(); // request id -> open quote, for this socket only
      const limiter = eventLimits.forSocket(() => ({
        accountId: socket.data.identity ? socket.data.identity.accountId : socket.data.accountId,
        address: socket.data.address,
      }));
      // The sign-in check is asked of the store; the chain keeps this socket's events in the order sent.
      let inOrder = Promise.resolve();
      for (const [event, handler] of Object.entries(handlers)) {
        socket.on(event, async (payload) => {
          if (!limiter.allow(event)) {
            if (limiter.shouldNotify(event)) socket.emit('rate_limited', { event });
            return;
          }
          const failed = (err) => {
            if (err instanceof SwapRefusal) return refuse(socket, event, err);
            log.error(`swap: ${event} failed: ${err.stack || err}`);
            return refuse(socket, event, { error: 'internal_error', message: 'The solver could not handle this request.' });
          };
          inOrder = inOrder.then(async () => {
            if (!(await identityOf(socket))) {
              refuse(socket, event, { error: 'login_required', message: 'Sign in with your codename before swapping.' });
              return;
            }
            // Quotes past their intent's expiry are dropped before anything new is held.
            const now = clock();
            for (const [id, p] of pendingMap) if (p.intent.expiry_ts <= now && !p.settling) pendingMap.delete(id);
            // Not awaited: a settlement under way does not hold the socket's next intent back.
            Promise.resolve().then(() => handler(socket, payload, pendingMap)).catch(failed);
          }).catch(failed);
        });
      }
      socket.on('disconnect', () => pendingMap.clear());
    });
  }

  function handleConfig(req, res) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
      return;
    }
    sendJson(res, 200, config());
  }

  return { config, handleConfig, tokens: conf.tokens, sweepLimits: () => eventLimits.sweep() };
}

module.exports = { createSwapSolver, DEFAULT_SWAP_LIMITS, INTENT };

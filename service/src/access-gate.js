'use strict';
// Pay-per-use access: the offer (GET /api/access/info), the check of a pasted payment signature
// against the Solana RPC (POST /api/access/verify), passes per paying wallet with their expiry, and
// the join check that realtime.js asks before a socket enters a room.
//
// A wallet address is public, so a pass is not usable by whoever names it: it belongs to the browser
// that verified the payment and, from its first use, to the codename that used it.
const crypto = require('node:crypto');
const { PublicKey } = require('@solana/web3.js');
const { HttpError, sendJson, readJsonObject, clientAddress } = require('./http-util');
const { createFailureThrottle } = require('./ratelimit');
const { createWorkQueue, QueueFullError } = require('./work-queue');
const { parseCookies, serializeCookie, newToken, BROWSER_COOKIE, TOKEN_SHAPE } = require('./sessions');

const SYSTEM_PROGRAM = '11111111111111111111111111111111';
const LAMPORTS_PER_SOL = 1e9;
const SIGNATURE_SHAPE = /^[1-9A-HJ-NP-Za-km-z]{64,90}$/;
const MODES = ['off', 'pay_per_use'];

function isSolanaAddress(text) {
  if (typeof text !== 'string' || text.length < 32 || text.length > 44) return false;
  try {
    return new PublicKey(text).toBase58() === text;
  } catch {
    return false;
  }
}

// Reads and checks the gate's settings; a wrong value stops the service at start, not at a payment.
function gateSettings(raw) {
  const g = raw.accessGate ?? {};
  const mode = g.mode ?? 'off';
  if (!MODES.includes(mode)) throw new Error(`settings: accessGate.mode must be one of ${MODES.join(', ')}`);
  const priceSol = g.priceSol ?? 0.05;
  const durationHours = g.durationHours ?? 24;
  if (typeof priceSol !== 'number' || !(priceSol > 0) || !Number.isFinite(priceSol)) {
    throw new Error('settings: accessGate.priceSol must be a positive number');
  }
  if (typeof durationHours !== 'number' || !(durationHours > 0) || !Number.isFinite(durationHours)) {
    throw new Error('settings: accessGate.durationHours must be a positive number');
  }
  const operationsWallet = typeof raw.operationsWallet === 'string' ? raw.operationsWallet.trim() : '';
  if (operationsWallet && !isSolanaAddress(operationsWallet)) {
    throw new Error('settings: operationsWallet must be a Solana address (base58) or empty');
  }
  return {
    mode,
    priceSol,
    durationHours,
    operationsWallet,
    priceLamports: Math.round(priceSol * LAMPORTS_PER_SOL),
    durationMs: Math.round(durationHours * 3600 * 1000),
  };
}

// Runs at most `concurrency` jobs at once and keeps at most `maxWaiting` in line; more is refused.
const hashBrowser = (browserId) => crypto.createHash('sha256').update(String(browserId)).digest('base64url');

const PAYMENT_USED = 'SELECT 1 FROM access_payments WHERE signature = ?';
// The primary key decides between two nodes that verify the same signature at once.
const INSERT_PAYMENT = `INSERT INTO access_payments (signature, wallet, lamports, verified_at) VALUES (?, ?, ?, ?)
  ON CONFLICT (signature) DO NOTHING`;
// The extension is computed on the stored row, so two payments for one wallet at once both count.
const EXTEND_PASS = `INSERT INTO access_passes (wallet, expires_at, holder_browser, holder_account_id, updated_at)
  VALUES (?, ?, ?, ?, ?)
  ON CONFLICT (wallet) DO UPDATE SET
    expires_at = CASE WHEN access_passes.expires_at > excluded.updated_at
      THEN access_passes.expires_at + ? ELSE excluded.expires_at END,
    holder_browser = COALESCE(excluded.holder_browser, access_passes.holder_browser),
    holder_account_id = COALESCE(excluded.holder_account_id, access_passes.holder_account_id),
    updated_at = excluded.updated_at
  RETURNING expires_at`;
const PASS = 'SELECT wallet, expires_at, holder_browser, holder_account_id FROM access_passes WHERE wallet = ?';
const CLAIM = 'UPDATE access_passes SET holder_account_id = ?, updated_at = ? WHERE wallet = ? AND holder_account_id IS NULL';
const ACCOUNT_PASS = 'SELECT wallet, expires_at FROM access_passes WHERE holder_account_id = ? AND expires_at > ? ORDER BY expires_at DESC LIMIT 1';

function createAccessGate({ store, settings, rpc, sessions, clock, log, attemptsPerAddress = { limit: 30, windowMs: 10 * 60000 } }) {
  const gate = gateSettings(settings.raw);
  if (gate.mode === 'pay_per_use' && !gate.operationsWallet) {
    log.warn('access: pay-per-use is on but no operationsWallet is set; no payment can be verified');
  }
  const queue = createWorkQueue({ concurrency: 2, maxQueued: 32 });
  const attempts = createFailureThrottle(attemptsPerAddress, clock);
  let attemptsSinceSweep = 0;

  // Stores the payment and extends the wallet's pass, once per signature; null when it was used.
  function grant(signature, wallet, lamports, holder) {
    return store.transaction(async (tx) => {
      const now = clock();
      const stored = await tx.run(INSERT_PAYMENT, [signature, wallet, lamports, now]);
      if (!stored.changes) return null;
      const pass = await tx.run(EXTEND_PASS, [wallet, now + gate.durationMs, holder.browserHash, holder.accountId, now, gate.durationMs]);
      return pass.rows[0].expires_at;
    });
  }

  function info() {
    return {
      enabled: gate.mode === 'pay_per_use',
      priceSol: gate.priceSol,
      durationHours: gate.durationHours,
      operationsWallet: gate.operationsWallet,
    };
  }

  const refuse = (status, reason, text) => new HttpError(status, reason, text);

  async function checkOnChain(signature) {
    const statuses = await rpc.call('getSignatureStatuses', [[signature], { searchTransactionHistory: true }]);
    const status = statuses && Array.isArray(statuses.value) ? statuses.value[0] : null;
    const notFound = refuse(404, 'not_found', 'Transaction not found. Wait until your wallet shows it confirmed, then try again.');
    if (!status) throw notFound;
    if (status.err) throw refuse(402, 'failed_on_chain', 'That transaction failed on chain; it paid nothing.');
    if (status.confirmationStatus !== 'confirmed' && status.confirmationStatus !== 'finalized') {
      throw refuse(409, 'not_confirmed', 'The transaction is not confirmed yet. Try again in a few seconds.');
    }
    const tx = await rpc.call('getTransaction', [
      signature,
      { encoding: 'jsonParsed', commitment: 'confirmed', maxSupportedTransactionVersion: 0 },
    ]);
    if (!tx || !tx.transaction || !tx.transaction.message) throw notFound;
    if (tx.meta && tx.meta.err) throw refuse(402, 'failed_on_chain', 'That transaction failed on chain; it paid nothing.');
    const { message, signatures } = tx.transaction;
    if (!Array.isArray(signatures) || signatures[0] !== signature) throw notFound;
    const keys = Array.isArray(message.accountKeys) ? message.accountKeys : [];
    const first = keys[0];
    const payer = typeof first === 'string' ? first : first && first.pubkey;
    if (!payer || (typeof first === 'object' && first.signer === false)) {
      throw refuse(402, 'no_fee_payer', 'The transaction has no signing fee payer.');
    }
    let paid = 0;
    for (const ix of Array.isArray(message.instructions) ? message.instructions : []) {
      const isSystem = ix && (ix.program === 'system' || ix.programId === SYSTEM_PROGRAM);
      const parsed = ix && ix.parsed;
      if (!isSystem || !parsed || !['transfer', 'transferWithSeed'].includes(parsed.type)) continue;
      const inf = parsed.info || {};
      if (inf.source === payer && inf.destination === gate.operationsWallet && Number.isSafeInteger(inf.lamports)) {
        paid += inf.lamports;
      }
    }
    if (paid < gate.priceLamports) {
      throw refuse(402, 'underpaid',
        `The transaction does not send ${gate.priceSol} SOL from its fee payer to the operations wallet.`);
    }
    return { wallet: payer, lamports: paid };
  }

  // The pass belongs to this browser (and, from its first join, to that codename). A browser that
  // verifies before any login gets its id here; the id names the pass holder and signs nobody in.
  async function holderOf(req, res) {
    let browserId = parseCookies(req.headers.cookie)[BROWSER_COOKIE];
    const identity = await sessions.resolve(sessions.hashFromCookieHeader(req.headers.cookie));
    if (!(browserId && TOKEN_SHAPE.test(browserId)) && !identity) {
      browserId = newToken();
      res.setHeader('Set-Cookie', serializeCookie(BROWSER_COOKIE, browserId, {
        secure: Boolean(settings.secureOrigin) || Boolean(req.socket.encrypted),
      }));
    }
    return {
      browserHash: browserId && TOKEN_SHAPE.test(browserId) ? hashBrowser(browserId) : null,
      accountId: identity ? identity.accountId : null,
    };
  }

  async function verify(req, res) {
    if (req.method !== 'POST') {
      sendJson(res, 405, { ok: false, error: 'Use POST.' }, { Allow: 'POST' });
      return;
    }
    const address = clientAddress(req);
    if (attempts.retryAfter(address) > 0) throw refuse(429, 'too_many_attempts', 'Too many verification attempts. Try again in a few minutes.');
    attempts.fail(address);
    if (++attemptsSinceSweep >= 100) {
      attemptsSinceSweep = 0;
      attempts.sweep();
    }
    const body = await readJsonObject(req);
    const signature = typeof body.txSignature === 'string' ? body.txSignature.trim() : '';
    if (!SIGNATURE_SHAPE.test(signature)) throw refuse(400, 'invalid_signature', 'That is not a Solana transaction signature.');
    if (gate.mode !== 'pay_per_use') throw refuse(409, 'gate_off', 'Pay-per-use access is switched off; no payment is needed.');
    if (!gate.operationsWallet) throw refuse(503, 'not_configured', 'The operations wallet is not configured.');
    const holder = await holderOf(req, res);
    if (!holder.browserHash && !holder.accountId) {
      throw refuse(400, 'no_browser', 'Open the chat page first, then verify from it.');
    }
    if (await store.get(PAYMENT_USED, [signature])) throw refuse(409, 'signature_used', 'This transaction signature was already used.');

    let paid;
    try {
      paid = await queue.run(() => checkOnChain(signature));
    } catch (err) {
      if (err instanceof QueueFullError) throw refuse(503, 'busy', 'The payment checker is busy. Try again in a moment.');
      if (err instanceof HttpError) throw err;
      log.warn(`access: payment check failed: ${err.message}`);
      throw refuse(502, 'rpc_unreachable', 'Could not reach the Solana network. Try again shortly.');
    }
    const expiresAt = await grant(signature, paid.wallet, paid.lamports, holder);
    if (expiresAt === null) throw refuse(409, 'signature_used', 'This transaction signature was already used.');
    log.info(`access: pass for ${paid.wallet.slice(0, 6)}… until ${new Date(expiresAt).toISOString()}`);
    sendJson(res, 200, { ok: true, wallet: paid.wallet, expiresAt: new Date(expiresAt).toISOString() });
  }

  // The gate's own doors; `error` is the text the page shows.
  async function handle(req, res, name) {
    try {
      if (name === 'info') {
        if (req.method !== 'GET' && req.method !== 'HEAD') {
          sendJson(res, 405, { ok: false, error: 'Use GET.' }, { Allow: 'GET, HEAD' });
          return;
        }
        sendJson(res, 200, info());
        return;
      }
      if (name === 'verify') {
        await verify(req, res);
        return;
      }
      sendJson(res, 404, { ok: false, error: 'No such endpoint.' });
    } catch (err) {
      if (!(err instanceof HttpError)) {
        // A store that failed: nothing was granted, and the same signature may be tried again.
        log.error(`access: ${name} failed: ${err.stack || err}`);
        if (!res.headersSent) sendJson(res, 500, { ok: false, error: 'The service could not record this. Try again in a moment.', reason: 'storage_failed' });
        return;
      }
      sendJson(res, err.status, { ok: false, error: err.message, reason: err.error }, err.headers);
    }
  }

  /**
   * The join check. Null lets the join through; otherwise the `access_required` payload.
   * `wallet` is what a login join names (null when none); a resuming page names none, and then
   * the pass its codename already used counts.
   */
  async function checkJoin({ identity, wallet, browserId }) {
    if (gate.mode !== 'pay_per_use') return null;
    const now = clock();
    const howTo = `Send ${gate.priceSol} SOL to the operations wallet and verify the signature for ${gate.durationHours}h of access.`;
    if (wallet) {
      const pass = await store.get(PASS, [wallet]);
      if (!pass) return { reason: 'payment_required', message: `No access pass for this wallet. ${howTo}` };
      if (pass.expires_at <= now) return { reason: 'pass_expired', message: `Your access pass has expired. ${howTo}` };
      const ownBrowser = browserId && pass.holder_browser === hashBrowser(browserId);
      const ownAccount = pass.holder_account_id === identity.accountId;
      if (!ownBrowser && !ownAccount) {
        return { reason: 'pass_not_yours', message: `This wallet's pass was verified by someone else. ${howTo}` };
      }
      if (pass.holder_account_id === null) await store.run(CLAIM, [identity.accountId, now, wallet]);
      return null;
    }
    if (await store.get(ACCOUNT_PASS, [identity.accountId, now])) return null;
    return { reason: 'payment_required', message: `Pay-per-use is on. ${howTo}` };
  }

  return { info, handle, checkJoin, settings: gate };
}

module.exports = { createAccessGate, gateSettings, isSolanaAddress };

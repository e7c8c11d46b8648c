'use strict';
// GET /api/fee?amount=: how much of a wallet transfer goes to the recipient and how much to the
// service's fee wallet. The split is computed on exact decimals, so fee + net is the amount.
const { sendJson, clientAddress } = require('./http-util');
const { TokenBucket } = require('./ratelimit');

const SCALE_DECIMALS = 18; // finest unit of the EVM coins; Solana and the tokens use fewer
const SCALE = 10n ** BigInt(SCALE_DECIMALS);
const PERCENT_DECIMALS = 4; // fee rates down to 0.0001 %
const MAX_AMOUNT = 1e15;
const NUMBER = /^(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;
const EVM_ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const SOLANA_ADDRESS = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;

// The exact decimal digits of a finite non-negative number, without an exponent.
function decimalDigits(value) {
  const [mantissa, exp = '0'] = String(value).toLowerCase().split('e');
  const [int, frac = ''] = mantissa.split('.');
  const shift = Number(exp);
  let digits = int + frac;
  let point = int.length + shift;
  if (point <= 0) {
    digits = '0'.repeat(1 - point) + digits;
    point = 1;
  } else if (point > digits.length) {
    digits += '0'.repeat(point - digits.length);
  }
  return { int: digits.slice(0, point), frac: digits.slice(point) };
}

// Whole units of 10^-18, truncated past the 18th decimal.
function toUnits(value) {
  const { int, frac } = decimalDigits(value);
  return BigInt(int) * SCALE + BigInt((frac + '0'.repeat(SCALE_DECIMALS)).slice(0, SCALE_DECIMALS));
}

function fromUnits(units) {
  const int = units / SCALE;
  const frac = (units % SCALE).toString().padStart(SCALE_DECIMALS, '0').replace(/0+$/, '');
  return Number(frac ? `${int}.${frac}` : `${int}`);
}

function feeSettings(raw) {
  const fee = raw && typeof raw.fee === 'object' && raw.fee ? raw.fee : {};
  const percent = Number(fee.percent ?? 0);
  if (!Number.isFinite(percent) || percent < 0 || percent >= 100) {
    throw new Error('settings: fee.percent must be a number from 0 to below 100');
  }
  const evm = typeof fee.evmWallet === 'string' ? fee.evmWallet.trim() : '';
  const solana = typeof fee.solanaWallet === 'string' ? fee.solanaWallet.trim() : '';
  if (evm && !EVM_ADDRESS.test(evm)) throw new Error('settings: fee.evmWallet is not an EVM address');
  if (solana && !SOLANA_ADDRESS.test(solana)) throw new Error('settings: fee.solanaWallet is not a Solana address');
  return { percent, evm, solana };
}

/**
 * The fee record for `amount`. Without any fee wallet there is no fee: the whole amount goes to
 * the recipient.
 */
function feeRecord(amount, { percent, evm, solana }) {
  const units = toUnits(amount);
  const rate = BigInt(Math.round(percent * 10 ** PERCENT_DECIMALS));
  const feeUnits = evm || solana ? (units * rate) / (100n * 10n ** BigInt(PERCENT_DECIMALS)) : 0n;
  return {
    feePercent: evm || solana ? percent : 0,
    feeAmount: fromUnits(feeUnits),
    netAmount: fromUnits(units - feeUnits),
    feeWallets: { evm, solana },
  };
}

function createFeeRoute({ settings, clock, limit = { capacity: 60, refillPerSecond: 10 } }) {
  const config = feeSettings(settings.raw);
  const buckets = new Map();

  function allowed(req) {
    const now = clock();
    const key = clientAddress(req);
    let bucket = buckets.get(key);
    if (!bucket) {
      // Forget addresses whose buckets have filled up again, so the map stays small.
      if (buckets.size >= 10000) {
        for (const [k, b] of buckets) {
          b.take(now);
          if (b.tokens >= b.capacity - 1) buckets.delete(k);
        }
      }
      buckets.set(key, (bucket = new TokenBucket(limit, now)));
    }
    return bucket.take(now);
  }

  return function handleFee(req, res, url) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
      return;
    }
    if (!allowed(req)) {
      sendJson(res, 429, { ok: false, error: 'rate_limited', message: 'Too many fee requests. Try again in a moment.' }, { 'Retry-After': '1' });
      return;
    }
    const text = (url.searchParams.get('amount') || '').trim();
    const amount = NUMBER.test(text) ? Number(text) : NaN;
    if (!(amount > 0) || amount > MAX_AMOUNT || toUnits(amount) === 0n) {
      sendJson(res, 400, {
        ok: false,
        error: 'invalid_amount',
        message: 'The query parameter "amount" must be a positive decimal number.',
      });
      return;
    }
    sendJson(res, 200, feeRecord(amount, config));
  };
}

module.exports = { createFeeRoute, feeRecord, feeSettings };

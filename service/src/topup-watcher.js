'use strict';
// The top-up watcher: polls the Solana RPC for transactions of the operations wallet, reads the
// "tvc:<codename>" memo and the SOL sent to the wallet, and credits the codename at the configured
// TVC per US dollar with the SOL price of the moment. Each signature is credited at most once (the
// ledger's idempotency key), also across restarts and when several nodes poll at once; what could
// not be matched is recorded.
const { isValidCodename, normalizeCodename } = require('./accounts');
const { performance } = require('node:perf_hooks');

const MEMO_PROGRAMS = new Set(['MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr', 'Memo1UhkJRfHyvLMcVucJwxXeuD728EqVDDwQDxFMNo']);
const PAGE = 100;
const MAX_PAGES = 10;
const TIMEOUT_MS = 10000;

// Memo text and lamports sent to `wallet` by a jsonParsed transaction (top level and inner).
function readPayment(tx, wallet) {
  const top = tx?.transaction?.message?.instructions || [];
  const inner = (tx?.meta?.innerInstructions || []).flatMap((i) => i.instructions || []);
  let memo = null;
  let lamports = 0;
  for (const ix of [...top, ...inner]) {
    if (!ix || typeof ix !== 'object') continue;
    if ((ix.program === 'spl-memo' || MEMO_PROGRAMS.has(ix.programId)) && typeof ix.parsed === 'string') {
      if (memo === null) memo = ix.parsed;
      continue;
    }
    const info = ix.parsed?.info;
    if (ix.program === 'system' && (ix.parsed?.type === 'transfer' || ix.parsed?.type === 'transferWithSeed') &&
        info?.destination === wallet && Number.isSafeInteger(info.lamports) && info.lamports > 0) {
      lamports += info.lamports;
    }
  }
  return { memo, lamports };
}

// "tvc:" and a codename; null for anything else.
function memoCodename(memo) {
  if (typeof memo !== 'string') return null;
  const m = /^tvc:(.+)$/.exec(memo.trim());
  if (!m) return null;
  const codename = normalizeCodename(m[1]);
  return isValidCodename(codename) ? codename : null;
}

function createTopupWatcher({ credits, accounts, store, clock, log, fetchImpl = fetch }) {
  const config = credits.config;
  const seen = async (signature) => Boolean(await store.get('SELECT 1 AS seen FROM credit_topups_seen WHERE signature = ?', [signature]));
  // The first outcome recorded stands (another node may have recorded it first).
  const record = (signature, outcome, memo, lamports) => store.run(
    `INSERT INTO credit_topups_seen (signature, outcome, memo, lamports, seen_at) VALUES (?, ?, ?, ?, ?)
     ON CONFLICT (signature) DO NOTHING`,
    [signature, outcome, memo, lamports, clock()],
  );
  let rpcId = 0;

  async function rpc(method, params) {
    rpcId += 1;
    const res = await fetchImpl(config.solanaRpcUrl, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: rpcId, method, params }),
      signal: AbortSignal.timeout(TIMEOUT_MS),
    });
    if (!res.ok) throw new Error(`${method}: HTTP ${res.status}`);
    const body = await res.json();
    if (body.error) throw new Error(`${method}: ${body.error.message || JSON.stringify(body.error)}`);
    return body.result;
  }

  async function solPrice() {
    const url = new URL('/api/v3/simple/price', config.priceServiceUrl);
    url.search = 'ids=solana&vs_currencies=usd';
    const res = await fetchImpl(url, { signal: AbortSignal.timeout(TIMEOUT_MS) });
    if (!res.ok) throw new Error(`price: HTTP ${res.status}`);
    const usd = (await res.json())?.solana?.usd;
    if (typeof usd !== 'number' || !Number.isFinite(usd) || usd <= 0) throw new Error('price: no solana.usd in the answer');
    return usd;
  }

  // Signatures not handled yet, oldest first. A page that reaches a handled one ends the walk.
  async function newSignatures() {
    const out = [];
    let before;
    for (let page = 0; page < MAX_PAGES; page++) {
      const opts = { limit: PAGE, commitment: 'confirmed' };
      if (before) opts.before = before;
      const list = await rpc('getSignaturesForAddress', [config.operationsWallet, opts]);
      if (!Array.isArray(list)) throw new Error('getSignaturesForAddress: not a list');
      let reached = false;
      for (const item of list) {
        if (typeof item?.signature !== 'string') continue;
        if (await seen(item.signature)) {
          reached = true;
          break;
        }
        out.push(item);
      }
      if (reached || list.length < PAGE) break;
      before = list[list.length - 1].signature;
    }
    return out.reverse();
  }

  let running = null;
  async function pollOnce() {
    const result = { credited: 0, skipped: 0 };
    if (!config.solanaRpcUrl || !config.operationsWallet || !config.priceServiceUrl) return result;
    const items = await newSignatures();
    let usd = null;
    for (const item of items) {
      const sig = item.signature;
      const skip = async (outcome, memo = null, lamports = null) => {
        await record(sig, outcome, memo, lamports);
        result.skipped += 1;
      };
      if (item.err) {
        await skip('failed_tx');
        continue;
      }
      const tx = await rpc('getTransaction', [sig, { encoding: 'jsonParsed', commitment: 'confirmed', maxSupportedTransactionVersion: 0 }]);
      // Not visible yet at this node: this one and everything newer wait for the next poll.
      if (!tx) break;
      if (tx.meta?.err) {
        await skip('failed_tx');
        continue;
      }
      const { memo, lamports } = readPayment(tx, config.operationsWallet);
      if (lamports <= 0) {
        await skip('no_transfer', memo, 0);
        continue;
      }
      const named = memoCodename(memo);
      if (!named) {
        log.warn(`topups: payment ${sig} of ${lamports} lamports has no usable memo; left for a manual claim`);
        await skip('unmatched', memo, lamports);
        continue;
      }
      if (usd === null) usd = await solPrice();
      const cents = Math.floor((lamports * usd * config.tvcPerUsd) / 1e7);
      if (cents <= 0) {
        await skip('too_small', memo, lamports);
        continue;
      }
      const account = accounts && (await accounts.find(named));
      const codename = account ? account.codename : named;
      const meta = { sol_amount: lamports / 1e9, solana_sig: sig, usd_price: usd, memo };
      if (Number.isFinite(tx.blockTime)) meta.confirmed_at = new Date(tx.blockTime * 1000).toISOString();
      // Another node may credit the same payment at the same moment: the idempotency key lets one
      // of the two write it and tells the other it was a duplicate.
      const out = await credits.credit(codename, 'topup_solana', cents / 100, meta, `topup_solana:${sig}`, sig);
      if (!out.ok) break; // ledger halted: try again once it runs
      await record(sig, 'credited', memo, lamports);
      if (!out.duplicate) {
        result.credited += 1;
        log.info(`topups: ${codename} credited ${cents / 100} TVC for ${sig}`);
      }
    }
    return result;
  }

  function poll() {
    running ||= pollOnce().finally(() => { running = null; });
    return running;
  }

  // An RPC that stays away is said once a minute, not at every retry.
  let lastWarning = { text: '', at: -Infinity };
  function warnFailed(err) {
    const text = `topups: poll failed: ${err.message}`;
    const now = performance.now();
    if (text === lastWarning.text && now - lastWarning.at < 60000) return;
    lastWarning = { text, at: now };
    log.warn(text);
  }

  let timer = null;
  let stopShared = null;
  return {
    poll,
    // `every(name, periodMs, fn, options)`, when given, runs the polls (leases.js: one node of
    // several polls each period; a payment is credited once whichever node sees it).
    start(intervalMs = config.topupPollMs, { every } = {}) {
      if (!(intervalMs > 0) || !config.solanaRpcUrl || !config.operationsWallet) return;
      if (every) {
        // A failed poll hands its period back, so that another node (or the next look) tries again.
        stopShared = every('topup-watch', intervalMs, () => poll().catch((err) => {
          warnFailed(err);
          throw Object.assign(err, { logged: true });
        }), { leaseMs: intervalMs });
        return;
      }
      const tick = () => poll().catch(warnFailed);
      timer = setInterval(tick, intervalMs);
      tick();
    },
    async stop() {
      clearInterval(timer);
      stopShared?.();
      if (running) await running.catch(() => {});
    },
  };
}

module.exports = { createTopupWatcher, readPayment, memoCodename };

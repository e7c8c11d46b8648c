/* Private swap intents (Kestrum): a wizard that seals an order to the solver's X25519 key in a
   TSW1 envelope, relays it over the chat socket, opens the sealed quote and settlement, and hands
   the settlement transaction to the user's wallet. */
(function () {
  'use strict';

  // ---- constants

  var MAGIC = [0x54, 0x53, 0x57, 0x31]; // "TSW1"
  var VERSION = 0x01;
  var INTENT = { market: 1, limit: 2, stop: 3, stop_limit: 4 };
  var LABEL = new TextEncoder().encode('kestrum-v1-forward');
  var LIFETIME_MS = 900000;
  var EXPLORER_TX = '{{dize:explorerTxSolana}}'; // transaction page prefix, ends in /tx/

  var KNOWN_TOKENS = [
    { symbol: 'SOL', mint: 'So11111111111111111111111111111111111111112', decimals: 9 },
    { symbol: 'USDC', mint: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', decimals: 6 },
    { symbol: 'USDT', mint: 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB', decimals: 6 },
    { symbol: 'BONK', mint: 'DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263', decimals: 5 },
    { symbol: 'JUP', mint: 'JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN', decimals: 6 },
    { symbol: 'WIF', mint: 'EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm', decimals: 6 },
    { symbol: 'TOLVAR', mint: null, decimals: 9 },
  ];

  var config = null;
  var requests = {}; // request id -> { priv, intent, status }
  var modal = null;

  function offeredTokens() {
    return KNOWN_TOKENS.filter(function (t) { return !!t.mint; });
  }
  function tokenBySymbol(symbol) {
    for (var i = 0; i < KNOWN_TOKENS.length; i++) if (KNOWN_TOKENS[i].symbol === symbol) return KNOWN_TOKENS[i];
    return null;
  }
  function tokenByMint(mint) {
    for (var i = 0; i < KNOWN_TOKENS.length; i++) if (KNOWN_TOKENS[i].mint && KNOWN_TOKENS[i].mint === mint) return KNOWN_TOKENS[i];
    return null;
  }
  function symbolOf(mint) {
    var t = tokenByMint(mint);
    return t ? t.symbol : String(mint).slice(0, 4) + '…';
  }
  function decimalsOf(mint) {
    var t = tokenByMint(mint);
    return t ? t.decimals : 6;
  }

  // ---- bytes

  function hexToBytes(hex) {
    if (typeof hex !== 'string' || !/^([0-9a-fA-F]{2})+$/.test(hex)) throw new Error('bad hex');
    var out = new Uint8Array(hex.length / 2);
    for (var i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }
  function randomHex(n) {
    var b = crypto.getRandomValues(new Uint8Array(n));
    var s = '';
    for (var i = 0; i < b.length; i++) s += (b[i] < 16 ? '0' : '') + b[i].toString(16);
    return s;
  }
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(String(text));
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // ---- TSW1 envelope

  async function messageKey(privateKey, peerRaw, nonce) {
    var peer = await crypto.subtle.importKey('raw', peerRaw, { name: 'X25519' }, false, []);
    var shared = await crypto.subtle.deriveBits({ name: 'X25519', public: peer }, privateKey, 256);
    var ikm = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    return crypto.subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: nonce, info: LABEL },
      ikm, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  }

  // Seals to the solver with a fresh ephemeral key pair; resolves { envelope, privateKey }.
  async function seal(plaintext, solverRaw, intentType) {
    var pair = await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
    var ownRaw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
    var nonce = crypto.getRandomValues(new Uint8Array(12));
    var key = await messageKey(pair.privateKey, solverRaw, nonce);
    var header = new Uint8Array(60);
    var view = new DataView(header.buffer);
    header.set(MAGIC, 0);
    header[4] = VERSION;
    header[5] = intentType || 1;
    view.setUint16(6, 0, true);
    view.setBigUint64(8, BigInt(Date.now()), true);
    header.set(ownRaw, 16);
    header.set(nonce, 48);
    var sealed = new Uint8Array(await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: header, tagLength: 128 }, key, plaintext));
    var length = sealed.length - 16;
    var envelope = new Uint8Array(80 + length);
    envelope.set(header, 0);
    new DataView(envelope.buffer).setUint32(60, length, true);
    envelope.set(sealed, 64);
    return { envelope: envelope, privateKey: pair.privateKey };
  }

  // Opens a reply with the request's ephemeral private key; throws with the reason.
  async function open(envelope, privateKey) {
    if (envelope.length < 80) throw new Error('blob too short');
    for (var i = 0; i < 4; i++) if (envelope[i] !== MAGIC[i]) throw new Error('bad magic');
    var header = envelope.subarray(0, 60);
    var peerRaw = envelope.slice(16, 48);
    var nonce = envelope.slice(48, 60);
    var length = new DataView(envelope.buffer, envelope.byteOffset, envelope.byteLength).getUint32(60, true);
    var ct = envelope.subarray(64, 64 + length);
    var tag = envelope.subarray(64 + length, 64 + length + 16);
    // An overlong length leaves a short ciphertext or tag; that is a failure, not a re-split.
    if (ct.length !== length || tag.length !== 16) throw new Error('decryption failed');
    var joined = new Uint8Array(length + 16);
    joined.set(ct, 0);
    joined.set(tag, length);
    var plain;
    try {
      var key = await messageKey(privateKey, peerRaw, nonce);
      plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, additionalData: header, tagLength: 128 }, key, joined);
    } catch (err) {
      throw new Error('decryption failed');
    }
    return JSON.parse(new TextDecoder().decode(plain));
  }

  // ---- intent

  function numberOrNull(text) {
    if (text === '' || text === null || text === undefined) return null;
    var n = Number(text);
    return Number.isFinite(n) ? n : null;
  }
  function orNull(n) {
    return typeof n === 'number' && Number.isFinite(n) ? n : null;
  }

  function connectedAddress() {
    try {
      var w = window.TVWallet;
      var state = w && typeof w.getState === 'function' ? w.getState() : null;
      return state && state.connected && state.address ? String(state.address) : null;
    } catch (err) {
      return null;
    }
  }

  function buildIntent(kind, from, to, amount, trigger, slippage, requestId) {
    var conditional = kind !== 'market';
    var withMinOut = kind === 'limit' || kind === 'stop_limit';
    return {
      intent_type: INTENT[kind],
      client_id: requestId,
      from_mint: from.mint,
      to_mint: to.mint,
      amount_in: orNull(Math.floor(amount * Math.pow(10, from.decimals))),
      min_out: withMinOut ? (trigger === null ? null : orNull(Math.floor(trigger * Math.pow(10, to.decimals)))) : 0,
      trigger_price: conditional ? trigger : null,
      max_slippage_bps: slippage === null ? null : orNull(Math.round(slippage * 100)),
      expiry_ts: Date.now() + LIFETIME_MS,
      user_pubkey: connectedAddress(),
      memo: '',
    };
  }

  // ---- wizard

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'className') node.className = attrs[k];
      else node.setAttribute(k, attrs[k]);
    });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function field(labelText, control, rowId) {
    var row = el('div', { className: 'tvc-swap-row' });
    if (rowId) row.id = rowId;
    var label = el('label', { className: 'tvc-swap-label', for: control.id }, labelText);
    row.appendChild(label);
    row.appendChild(control);
    return row;
  }

  function tokenSelect(id) {
    var select = el('select', { id: id, className: 'tvc-swap-input' });
    offeredTokens().forEach(function (t) { select.appendChild(el('option', { value: t.symbol }, t.symbol)); });
    return select;
  }

  function showStatus(nodes) {
    var diag = document.getElementById('tvc-swap-diag');
    if (!diag) return;
    diag.hidden = false;
    diag.textContent = '';
    (Array.isArray(nodes) ? nodes : [nodes]).forEach(function (n) {
      diag.appendChild(typeof n === 'string' ? document.createTextNode(n) : n);
    });
  }

  function buildModal() {
    var overlay = el('div', { id: 'tv-swap-modal', className: 'tvc-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'tvc-swap-title' });
    var dialog = el('div', { className: 'tvc-modal tvc-swap-modal' });
    overlay.appendChild(dialog);

    var head = el('div', { className: 'tvc-modal-head' });
    head.appendChild(el('h3', { id: 'tvc-swap-title', className: 'tvc-swap-title' }, '🔐 ENCRYPTED SWAP · KESTRUM v1'));
    var close = el('button', { type: 'button', className: 'tvc-close', 'aria-label': 'Close', title: 'Close' }, '×');
    close.addEventListener('click', hide);
    head.appendChild(close);
    dialog.appendChild(head);

    var count = Number(config.solver_count) || 0;
    var solverLine = el('div', { id: 'tvc-swap-solver-count', className: 'tvc-swap-solvers' });
    solverLine.appendChild(el('span', { className: 'tvc-swap-live', 'aria-hidden': 'true' }));
    solverLine.appendChild(document.createTextNode(count + ' solver' + (count === 1 ? '' : 's') + ' online'));
    dialog.appendChild(solverLine);

    var kind = el('select', { id: 'tv-swap-kind', className: 'tvc-swap-input' });
    [['market', 'Market — execute now'], ['limit', 'Limit — trigger at price'], ['stop', 'Stop — trigger on drop'], ['stop_limit', 'Stop-Limit — trigger + cap']]
      .forEach(function (o) { kind.appendChild(el('option', { value: o[0] }, o[1])); });
    dialog.appendChild(field('INTENT', kind));

    var pair = el('div', { className: 'tvc-swap-pair' });
    pair.appendChild(field('FROM', tokenSelect('tv-swap-from')));
    pair.appendChild(field('TO', tokenSelect('tv-swap-to')));
    dialog.appendChild(pair);

    dialog.appendChild(field('AMOUNT', el('input', { id: 'tv-swap-amount', className: 'tvc-swap-input', type: 'number', step: 'any', min: '0', placeholder: '0.0', inputmode: 'decimal' })));
    var triggerRow = field('TRIGGER PRICE (TO per FROM)', el('input', { id: 'tv-swap-trigger', className: 'tvc-swap-input', type: 'number', step: 'any', min: '0', placeholder: '0.0', inputmode: 'decimal' }), 'tv-swap-trigger-row');
    triggerRow.hidden = true;
    dialog.appendChild(triggerRow);
    dialog.appendChild(field('MAX SLIPPAGE (%)', el('input', { id: 'tv-swap-slippage', className: 'tvc-swap-input', type: 'number', step: '0.1', min: '0.05', max: '50', value: '0.5' })));
    kind.addEventListener('change', function () { triggerRow.hidden = kind.value === 'market'; });

    var diag = el('div', { id: 'tvc-swap-diag', className: 'tvc-swap-diag', role: 'status', 'aria-live': 'polite' });
    diag.hidden = true;
    dialog.appendChild(diag);

    var submit = el('button', { id: 'tv-swap-submit', type: 'button', className: 'tvc-swap-submit' }, 'ENCRYPT & SEND');
    submit.addEventListener('click', submitIntent);
    dialog.appendChild(submit);

    dialog.appendChild(el('p', { className: 'tvc-swap-foot' }, 'Intent is X25519-encrypted before leaving this device. The relay cannot read it; only the solver can. Signature happens in your wallet.'));

    overlay.addEventListener('click', function (e) { if (e.target === overlay) hide(); });
    document.body.appendChild(overlay);
    return overlay;
  }

  function openWizard() {
    if (!config || !config.solver_pub_hex) {
      window.alert('Swap unavailable: solver not online. Try again shortly.');
      return;
    }
    if (!modal) modal = buildModal();
    modal.classList.add('open');
  }
  function hide() {
    if (modal) modal.classList.remove('open');
  }

  async function submitIntent() {
    var kind = document.getElementById('tv-swap-kind').value;
    var fromSym = document.getElementById('tv-swap-from').value;
    var toSym = document.getElementById('tv-swap-to').value;
    var amount = numberOrNull(document.getElementById('tv-swap-amount').value);
    var trigger = numberOrNull(document.getElementById('tv-swap-trigger').value);
    var slippage = numberOrNull(document.getElementById('tv-swap-slippage').value);

    if (fromSym === toSym) return showStatus('FROM and TO must differ.');
    if (amount === null || !(amount > 0)) return showStatus('Enter a valid amount.');
    var from = tokenBySymbol(fromSym);
    var to = tokenBySymbol(toSym);
    if (!from || !from.mint || !to || !to.mint) return showStatus('Unknown token selection.');

    var requestId = randomHex(16);
    var intent = buildIntent(kind, from, to, amount, trigger, slippage, requestId);
    showStatus('🔐 encrypting intent…');
    var sealed;
    try {
      sealed = await seal(new TextEncoder().encode(JSON.stringify(intent)), hexToBytes(config.solver_pub_hex), intent.intent_type);
    } catch (err) {
      console.warn('Swap: sealing failed:', err);
      return; // nothing is sent; the status stays at the encrypting line
    }
    requests[requestId] = { priv: sealed.privateKey, intent: intent };
    window.TV.socket.emit('swap_intent', { request_id: requestId, kind: kind, blob: toBase64(sealed.envelope) });
    showStatus('📡 intent sent. awaiting encrypted quote…');
  }

  // ---- replies

  function quoteTable(quote, intent) {
    var toDecimals = decimalsOf(intent.to_mint);
    var out = Number(quote.out_amount_estimate);
    var fees = Number(quote.fees_bps);
    var rows = [
      ['Estimated out', out ? (out / Math.pow(10, toDecimals)).toFixed(6) + ' ' + symbolOf(intent.to_mint) : '?'],
      ['Price impact', Number(quote.price_impact_pct || 0).toFixed(3) + '%'],
      ['Fees', fees ? (fees / 100).toFixed(2) + '%' : '—'],
      ['Solver', quote.solver_id ? String(quote.solver_id) : '?'],
      ['Quote id', quote.quote_id ? String(quote.quote_id) : '?'],
    ];
    var table = el('table', { className: 'tvc-swap-quote' });
    rows.forEach(function (r) {
      var tr = el('tr');
      tr.appendChild(el('th', { scope: 'row' }, r[0]));
      tr.appendChild(el('td', null, r[1]));
      table.appendChild(tr);
    });
    return table;
  }

  async function onQuote(data) {
    var id = data && data.request_id;
    var record = typeof id === 'string' && Object.prototype.hasOwnProperty.call(requests, id) ? requests[id] : null;
    if (!record) return;
    var quote;
    try {
      quote = await open(fromBase64(data.blob), record.priv);
    } catch (err) {
      showStatus('❌ decrypt failed: ' + (err && err.message ? err.message : String(err)));
      return;
    }
    var confirm = el('button', { id: 'tv-swap-confirm', type: 'button', className: 'tvc-swap-submit tvc-swap-confirm' }, 'CONFIRM & SIGN IN WALLET');
    confirm.addEventListener('click', function () {
      showStatus('📝 solver is building the settlement tx…');
      window.TV.socket.emit('swap_accept', { request_id: id, quote_id: quote.quote_id });
    });
    showStatus([quoteTable(quote, record.intent), confirm]);
  }

  async function onSettlement(data) {
    var id = data && data.request_id;
    var record = typeof id === 'string' && Object.prototype.hasOwnProperty.call(requests, id) ? requests[id] : null;
    if (!record) return;
    try {
      var settlement;
      try {
        settlement = await open(fromBase64(data.blob), record.priv);
      } catch (err) {
        showStatus('❌ settlement decrypt failed: ' + (err && err.message ? err.message : String(err)));
        return;
      }
      showStatus('Settlement ready. Your wallet will pop up to sign.');
      var wallet = window.TVWallet;
      if (!wallet || typeof wallet.signAndSendRaw !== 'function') {
        showStatus('⚠️ Wallet bridge not present. Settlement tx is ready but needs manual handling.');
        return;
      }
      try {
        var signature = String(await wallet.signAndSendRaw(settlement.tx_base64));
        var link = el('a', { href: EXPLORER_TX + encodeURIComponent(signature), target: '_blank', rel: 'noopener noreferrer' }, 'view tx');
        showStatus(['✅ settled · ', link]);
      } catch (err) {
        showStatus('❌ wallet declined: ' + (err && err.message ? err.message : String(err)));
      }
    } finally {
      delete requests[id];
    }
  }

  // ---- styles (scoped to the wizard; the shared overlay look may also come from the feature sheet)

  var CSS = [
    '#tv-swap-btn.hbtn.swap{border-color:rgba(251,191,36,.6);color:#fbbf24}',
    '#tv-swap-modal.tvc-overlay{position:fixed;inset:0;z-index:10000;display:none;align-items:center;justify-content:center;padding:16px;',
    'background:rgba(5,6,11,.78);-webkit-backdrop-filter:blur(12px);backdrop-filter:blur(12px)}',
    '#tv-swap-modal.tvc-overlay.open{display:flex}',
    '#tv-swap-modal .tvc-swap-modal{position:relative;width:100%;max-width:440px;max-height:calc(100vh - 32px);overflow:auto;box-sizing:border-box;',
    'padding:18px 20px;border-radius:18px;border:1px solid rgba(251,191,36,.35);background:linear-gradient(170deg,#14131f,#0c0c14);color:#e6e6f0;font-size:13px}',
    '#tv-swap-modal .tvc-modal-head{display:flex;align-items:center;justify-content:space-between;gap:10px}',
    '#tv-swap-modal .tvc-swap-title{margin:0;font:700 13px/1.3 "JetBrains Mono",ui-monospace,monospace;letter-spacing:1.2px;color:#fbbf24}',
    '#tv-swap-modal .tvc-close{width:30px;height:30px;border-radius:50%;border:1px solid rgba(255,255,255,.2);background:transparent;color:#fff;font-size:18px;cursor:pointer}',
    '#tv-swap-modal .tvc-swap-solvers{display:flex;align-items:center;gap:6px;margin:6px 0 12px;font-size:11.5px;color:#9a9ab0}',
    '#tv-swap-modal .tvc-swap-live{width:7px;height:7px;border-radius:50%;background:#14f195;box-shadow:0 0 6px #14f195;animation:tvc-swap-pulse 1.6s ease-in-out infinite}',
    '@keyframes tvc-swap-pulse{50%{opacity:.35}}',
    '#tv-swap-modal .tvc-swap-row{display:flex;flex-direction:column;gap:4px;margin:0 0 10px;min-width:0}',
    '#tv-swap-modal .tvc-swap-row[hidden]{display:none}',
    '#tv-swap-modal .tvc-swap-pair{display:grid;grid-template-columns:1fr 1fr;gap:10px}',
    '#tv-swap-modal .tvc-swap-label{font:600 10px/1 "JetBrains Mono",ui-monospace,monospace;letter-spacing:1.3px;color:#8a8aa0}',
    '#tv-swap-modal .tvc-swap-input{width:100%;box-sizing:border-box;padding:9px 10px;border-radius:10px;border:1px solid rgba(255,255,255,.14);background:rgba(0,0,0,.4);color:#fff;font:13px "JetBrains Mono",ui-monospace,monospace}',
    '#tv-swap-modal .tvc-swap-input:focus{outline:none;border-color:#fbbf24}',
    '#tv-swap-modal .tvc-swap-diag{margin:4px 0 12px;padding:10px;border-radius:10px;background:rgba(251,191,36,.07);border:1px solid rgba(251,191,36,.2);overflow-wrap:anywhere}',
    '#tv-swap-modal .tvc-swap-diag a{color:#00d4ff}',
    '#tv-swap-modal .tvc-swap-quote{width:100%;border-collapse:collapse;margin:0 0 10px;font-size:12.5px}',
    '#tv-swap-modal .tvc-swap-quote th{text-align:left;font-weight:500;color:#9a9ab0;padding:3px 8px 3px 0}',
    '#tv-swap-modal .tvc-swap-quote td{text-align:right;font-family:"JetBrains Mono",ui-monospace,monospace;color:#fff;overflow-wrap:anywhere}',
    '#tv-swap-modal .tvc-swap-submit{width:100%;padding:11px;border:0;border-radius:12px;background:linear-gradient(135deg,#fbbf24,#f472b6);color:#120c02;font-weight:700;letter-spacing:1px;cursor:pointer}',
    '#tv-swap-modal .tvc-swap-foot{margin:10px 0 0;font-size:11px;color:#8a8aa0}',
  ].join('\n');

  function installStyles() {
    try {
      if (typeof CSSStyleSheet === 'function' && 'adoptedStyleSheets' in document) {
        var sheet = new CSSStyleSheet();
        sheet.replaceSync(CSS);
        document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
        return;
      }
    } catch (err) {
      // fall through to a style element
    }
    var style = document.createElement('style');
    style.textContent = CSS;
    document.head.appendChild(style);
  }

  // ---- start

  async function loadConfig() {
    try {
      var res = await fetch('/api/swap/config', { credentials: 'same-origin' });
      var data = await res.json();
      if (data && typeof data === 'object') config = data;
    } catch (err) {
      // the wizard refuses to open without a solver key
    }
    try {
      var pricing = await (await fetch('/api/credits/pricing', { credentials: 'same-origin' })).json();
      if (pricing && typeof pricing.tolvar_token_mint === 'string' && pricing.tolvar_token_mint) {
        tokenBySymbol('TOLVAR').mint = pricing.tolvar_token_mint;
      }
    } catch (err) {
      // TOLVAR is not offered without its mint
    }
  }

  function init() {
    installStyles();
    var group = document.querySelector('#chat-screen header .header-right');
    if (group) {
      var button = el('button', { id: 'tv-swap-btn', type: 'button', className: 'hbtn swap', title: 'Encrypted swap — kestrum protocol' }, 'SWAP');
      button.addEventListener('click', openWizard);
      group.insertBefore(button, group.firstChild);
    }
    loadConfig();
    window.TV.socket.on('swap_quote', onQuote);
    window.TV.socket.on('swap_settlement', onSettlement);
  }

  var wait = setInterval(function () {
    if (window.TV && window.TV.socket) {
      clearInterval(wait);
      init();
    }
  }, 50);
})();

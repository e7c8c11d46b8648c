/* Pay-per-use access gate: the offer on the login card, verification of a pasted payment
   signature, and the paying wallet that the login join sends (window.__tvSolGate). */
(function () {
  'use strict';

  var info = null;
  var verifiedWallet = null;

  window.__tvSolGate = {
    getWallet: function () {
      if (verifiedWallet) return verifiedWallet;
      try {
        return window.sessionStorage.getItem('tv_wallet') || null;
      } catch (err) {
        return null;
      }
    },
    isEnabled: function () {
      return !!(info && info.enabled === true);
    },
    getInfo: function () {
      return info;
    },
  };

  // ---- styles (a constructed sheet where the platform has one, so no inline style is needed)

  var CSS = [
    '.sol-gate{margin:4px 0 18px;padding:14px 16px;border:1px solid rgba(0,212,255,.35);border-radius:14px;',
    'background:linear-gradient(160deg,rgba(0,212,255,.08),rgba(123,47,247,.08));color:#d8d8e6;font-size:13px;line-height:1.5;text-align:left}',
    '.sol-gate__head{display:flex;align-items:center;gap:8px;font:600 11px/1.2 "JetBrains Mono",ui-monospace,monospace;letter-spacing:1.5px;color:#00d4ff}',
    '.sol-gate__dot{width:8px;height:8px;border-radius:50%;background:#00d4ff;box-shadow:0 0 8px #00d4ff;animation:sol-gate-pulse 1.6s ease-in-out infinite}',
    '@keyframes sol-gate-pulse{0%,100%{opacity:1;transform:scale(1)}50%{opacity:.4;transform:scale(.8)}}',
    '@media (prefers-reduced-motion:reduce){.sol-gate__dot{animation:none}}',
    '.sol-gate__body{margin:10px 0 0}',
    '.sol-gate__body b{color:#fff}',
    '.sol-gate__addr-row{display:flex;align-items:center;gap:8px;margin:10px 0 0;padding:8px 10px;border-radius:10px;background:rgba(0,0,0,.35)}',
    '.sol-gate__caption{font:600 10px/1 "JetBrains Mono",ui-monospace,monospace;letter-spacing:1.2px;color:#8a8aa0;white-space:nowrap}',
    '.sol-gate__addr{flex:1;min-width:0;overflow-wrap:anywhere;font:12px/1.3 "JetBrains Mono",ui-monospace,monospace;color:#14f195}',
    '.sol-gate__copy{flex:none;width:30px;height:30px;border-radius:8px;border:1px solid rgba(20,241,149,.4);background:transparent;color:#14f195;cursor:pointer;font-size:15px}',
    '.sol-gate__copy:hover{background:rgba(20,241,149,.12)}',
    // "\u29C9" is in no common font: while the button shows it, the glyph is drawn instead.
    '.sol-gate__copy--glyph{display:inline-flex;align-items:center;justify-content:center;font-size:0}',
    '.sol-gate__copy--glyph::before{content:"";width:14px;height:14px;background-color:currentColor;' +
      '-webkit-mask:url("data:image/svg+xml,%3Csvg xmlns=%27http://www.w3.org/2000/svg%27 viewBox=%270 0 16 16%27%3E%3Crect x=%271.2%27 y=%271.2%27 width=%279%27 height=%279%27 rx=%271%27 fill=%27none%27 stroke=%27black%27 stroke-width=%271.4%27/%3E%3Crect x=%275.8%27 y=%275.8%27 width=%279%27 height=%279%27 rx=%271%27 fill=%27none%27 stroke=%27black%27 stroke-width=%271.4%27/%3E%3C/svg%3E") center/contain no-repeat;mask:url("data:image/svg+xml,%3Csvg xmlns=%27http://www.w3.org/2000/svg%27 viewBox=%270 0 16 16%27%3E%3Crect x=%271.2%27 y=%271.2%27 width=%279%27 height=%279%27 rx=%271%27 fill=%27none%27 stroke=%27black%27 stroke-width=%271.4%27/%3E%3Crect x=%275.8%27 y=%275.8%27 width=%279%27 height=%279%27 rx=%271%27 fill=%27none%27 stroke=%27black%27 stroke-width=%271.4%27/%3E%3C/svg%3E") center/contain no-repeat}',
    '.sol-gate__steps{margin:10px 0 0;padding-left:20px}',
    '.sol-gate__steps li{margin:3px 0}',
    '.sol-gate__verify{display:flex;gap:8px;margin:12px 0 0}',
    '.sol-gate__tx{flex:1;min-width:0;padding:9px 10px;border-radius:10px;border:1px solid rgba(255,255,255,.14);background:rgba(0,0,0,.4);color:#fff;font:12px "JetBrains Mono",ui-monospace,monospace}',
    '.sol-gate__tx:focus{outline:none;border-color:#00d4ff}',
    '.sol-gate__btn{flex:none;padding:9px 14px;border:0;border-radius:10px;background:linear-gradient(135deg,#7b2ff7,#00d4ff);color:#fff;font-weight:600;cursor:pointer}',
    '.sol-gate__btn:disabled{opacity:.55;cursor:progress}',
    '.sol-gate__status{min-height:1.5em;margin:8px 0 0;font-size:12.5px;overflow-wrap:anywhere}',
    '.sol-gate__status--err{color:#f472b6}',
    '.sol-gate__status--ok{color:#14f195}',
    '.sol-gate__status code{font-family:"JetBrains Mono",ui-monospace,monospace}',
    '.sol-gate__disclaimer{margin:10px 0 0;font-size:11px;color:#8a8aa0}',
    '.sol-gate--collapsed{border-color:rgba(20,241,149,.45);background:linear-gradient(160deg,rgba(20,241,149,.1),rgba(0,212,255,.05))}',
    '.sol-gate--collapsed .sol-gate__head{color:#14f195}',
    '.sol-gate--collapsed .sol-gate__dot{background:#14f195;box-shadow:0 0 8px #14f195}',
    '.sol-gate--collapsed .sol-gate__body,.sol-gate--collapsed .sol-gate__addr-row,.sol-gate--collapsed .sol-gate__steps,',
    '.sol-gate--collapsed .sol-gate__verify,.sol-gate--collapsed .sol-gate__disclaimer{display:none}',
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

  // ---- panel

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function bold(text) {
    return el('b', null, text);
  }

  function setStatus(kind, parts) {
    var status = document.getElementById('sol-gate-status');
    if (!status) return;
    status.textContent = '';
    status.className = 'sol-gate__status' + (kind ? ' sol-gate__status--' + kind : '');
    (parts || []).forEach(function (p) {
      status.appendChild(typeof p === 'string' ? document.createTextNode(p) : p);
    });
  }

  function shortWallet(address) {
    address = String(address);
    return address.slice(0, 6) + '…' + address.slice(-4);
  }

  function buildPanel(card) {
    var price = String(info.priceSol);
    var hours = String(info.durationHours);
    var address = typeof info.operationsWallet === 'string' ? info.operationsWallet : '';

    var panel = el('div', 'sol-gate');
    panel.id = 'sol-gate-panel';

    var head = el('div', 'sol-gate__head');
    var dot = el('span', 'sol-gate__dot');
    dot.setAttribute('aria-hidden', 'true');
    head.appendChild(dot);
    head.appendChild(el('span', 'sol-gate__label', 'PAY-PER-USE · ' + price + ' SOL / ' + hours + 'h'));
    panel.appendChild(head);

    var body = el('p', 'sol-gate__body');
    body.appendChild(document.createTextNode('Send '));
    body.appendChild(bold(price + ' SOL'));
    body.appendChild(document.createTextNode(' to the operations wallet for '));
    body.appendChild(bold(hours + ' hours'));
    body.appendChild(document.createTextNode(' of unlimited bubble access. One-time payment. No refunds. Consumptive — you\'re paying for compute, not investing.'));
    panel.appendChild(body);

    var row = el('div', 'sol-gate__addr-row');
    row.appendChild(el('span', 'sol-gate__caption', 'OPERATIONS WALLET'));
    var addr = el('span', 'sol-gate__addr', address || '— not configured —');
    addr.id = 'sol-gate-addr';
    row.appendChild(addr);
    var copy = el('button', 'sol-gate__copy sol-gate__copy--glyph', '⧉');
    copy.id = 'sol-gate-copy';
    copy.type = 'button';
    copy.setAttribute('aria-label', 'Copy address');
    copy.title = 'Copy address';
    copy.addEventListener('click', function () {
      if (!address || !navigator.clipboard) return;
      navigator.clipboard.writeText(address).then(function () {
        copy.classList.remove('sol-gate__copy--glyph');
        copy.textContent = '✓';
        setTimeout(function () {
          copy.classList.add('sol-gate__copy--glyph');
          copy.textContent = '⧉';
        }, 1500);
      }, function () {});
    });
    row.appendChild(copy);
    panel.appendChild(row);

    var steps = el('ol', 'sol-gate__steps');
    steps.appendChild(el('li', null, 'Send exactly ' + price + ' SOL from a wallet you control (Phantom / Solflare / Backpack). Exchange withdrawals will not grant access — must be a signing wallet.'));
    steps.appendChild(el('li', null, 'Copy the transaction signature from your wallet.'));
    steps.appendChild(el('li', null, 'Paste it below + click verify. Access activates instantly on confirmation.'));
    panel.appendChild(steps);

    var verifyRow = el('div', 'sol-gate__verify');
    var field = el('input', 'sol-gate__tx');
    field.id = 'sol-gate-tx';
    field.type = 'text';
    field.placeholder = 'Paste transaction signature here…';
    field.autocomplete = 'off';
    field.spellcheck = false;
    field.setAttribute('aria-label', 'Transaction signature');
    verifyRow.appendChild(field);
    var button = el('button', 'sol-gate__btn', 'Verify & activate');
    button.id = 'sol-gate-verify-btn';
    button.type = 'button';
    button.addEventListener('click', function () { verify(panel, field, button); });
    verifyRow.appendChild(button);
    panel.appendChild(verifyRow);

    var status = el('div', 'sol-gate__status');
    status.id = 'sol-gate-status';
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    panel.appendChild(status);

    panel.appendChild(el('p', 'sol-gate__disclaimer', '◇ This is a service fee for chat-server compute. No future rights, allocations, or financial returns are granted. Tolvar Labs is not currently offering any financial product. The operations wallet covers infrastructure costs.'));

    var firstLabel = card.querySelector('label');
    if (firstLabel) card.insertBefore(panel, firstLabel);
    else card.appendChild(panel);
  }

  // ---- verification

  async function verify(panel, field, button) {
    var signature = field.value.trim();
    if (!signature || signature.length < 64) {
      setStatus('err', ['Paste the transaction signature first.']);
      return;
    }
    button.disabled = true;
    button.textContent = 'Verifying…';
    setStatus(null, []);
    try {
      var res = await fetch('/api/access/verify', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify({ txSignature: signature }),
      });
      var data = await res.json();
      if (!res.ok) {
        setStatus('err', [data && data.error ? String(data.error) : 'Server returned ' + res.status + '.']);
        return;
      }
      verifiedWallet = String(data.wallet);
      try {
        window.sessionStorage.setItem('tv_wallet', verifiedWallet);
      } catch (err) {
        // the pass still holds for this page
      }
      var until = new Date(data.expiresAt);
      setStatus('ok', ['✓ Access granted to ', el('code', null, shortWallet(verifiedWallet)), ' until ' + until.toLocaleString() + '.']);
      setTimeout(function () { panel.classList.add('sol-gate--collapsed'); }, 2200);
    } catch (err) {
      setStatus('err', ['Network error. Please try again.']);
    } finally {
      button.disabled = false;
      button.textContent = 'Verify & activate';
    }
  }

  // ---- start

  async function start() {
    var data;
    try {
      var res = await fetch('/api/access/info', { cache: 'no-store', credentials: 'same-origin' });
      data = await res.json();
    } catch (err) {
      return;
    }
    if (!data || typeof data !== 'object') return;
    info = data;
    if (data.enabled !== true) return;
    var card = document.querySelector('.login-card');
    if (!card || document.getElementById('sol-gate-panel')) return;
    installStyles();
    buildPanel(card);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

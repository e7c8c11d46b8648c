// Tolvar Credits (TVC) on the chat page: the balance chip and its tooltip, a toast for every spend
// and top-up the service reports, and the top-up modal with its Solana wallet payment.
// Publishes window.TVCredits { getBalance, getPricing, openTopUp }.
(function () {
  'use strict';

  var LOW_BALANCE = 10;
  var FALLBACK_RATE = 0.5;
  var BUBBLE_COOLDOWN_MS = 300000;
  var DEBIT_TOAST_MS = 4500;
  var DEBIT_TOAST_FADE_MS = 350;
  var CREDIT_TOAST_MS = 8000;
  var CREDIT_TOAST_FADE_MS = 400;
  var MINUS = '\u2212';
  var OPS_WALLET = '{{dize:operationsWallet}}';
  var PRICE_URL = '{{dize:priceServiceUrl}}'.replace(/\/+$/, '') + '/api/v3/simple/price?ids=solana&vs_currencies=usd';
  var PHANTOM_INSTALL = '{{dize:phantomInstallUrl}}';
  var PRICE_POLL_MS = 60000;
  var PACKAGES = [
    { tvc: 500, usd: 5, label: '500 TVC' },
    { tvc: 2000, usd: 20, label: '2,000 TVC', popular: true },
    { tvc: 5000, usd: 50, label: '5,000 TVC' }
  ];
  var PRICE_TABLE = { 500: 5, 2000: 20, 5000: 50 };

  var balance = 0;
  var pricing = null;
  var trackedRoom = null;
  var trackedStart = 0;
  var trackedSpent = 0;
  var cooldowns = {};
  var chip = null;
  var tooltip = null;
  var tooltipTimer = null;
  var modal = null;

  // ------------------------------------------------------------------ helpers

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function formatBalance(value) {
    if (value >= 1000) return (value / 1000).toFixed(1) + 'K';
    return String(Math.floor(value));
  }

  function codename() {
    return (window.TV && window.TV.username) || '';
  }

  function historyUrl() {
    return '/credits/history.html?user=' + encodeURIComponent(codename());
  }

  function historyLink(text, className) {
    var a = el('a', className, text);
    a.href = historyUrl();
    a.target = '_blank';
    a.rel = 'noopener';
    return a;
  }

  function systemMessage(text) {
    if (window.TV && typeof window.TV.addSystemMessage === 'function') window.TV.addSystemMessage(text);
  }

  // ------------------------------------------------------------------ chip and tooltip

  function buildChip() {
    chip = el('button', 'hbtn tvc-chip');
    chip.id = 'tvc-balance-chip';
    chip.type = 'button';
    chip.title = 'Tolvar Credits — prepaid service credits, not a token. Click to top up.';
    chip.setAttribute('data-low', '0');
    chip.appendChild(el('span', 'tvc-chip__icon', '🫧'));
    var value = el('span', 'tvc-chip__value', '—');
    value.id = 'tvc-balance-value';
    chip.appendChild(value);
    chip.appendChild(el('span', 'tvc-chip__unit', 'TVC'));
    chip.addEventListener('click', function () { openTopUp(); });
    chip.addEventListener('mouseenter', showTooltip);
    chip.addEventListener('mouseleave', function () {
      clearTimeout(tooltipTimer);
      tooltipTimer = setTimeout(function () {
        if (tooltip && !tooltip.matches(':hover')) hideTooltip();
      }, 100);
    });
    return chip;
  }

  function showChipBalance() {
    if (!chip) return;
    document.getElementById('tvc-balance-value').textContent = formatBalance(balance);
    chip.setAttribute('data-low', balance < LOW_BALANCE ? '1' : '0');
  }

  function tooltipRow(label, value) {
    var row = el('div', 'tvc-tooltip__row');
    row.appendChild(el('span', 'tvc-tooltip__label', label));
    row.appendChild(el('span', 'tvc-tooltip__value', value));
    return row;
  }

  function showTooltip() {
    clearTimeout(tooltipTimer);
    if (!tooltip) {
      tooltip = el('div', 'tvc-tooltip');
      tooltip.setAttribute('role', 'tooltip');
      tooltip.addEventListener('mouseleave', hideTooltip);
      document.body.appendChild(tooltip);
    }
    tooltip.textContent = '';
    tooltip.appendChild(tooltipRow('Current balance', balance.toFixed(2) + ' TVC'));
    if (trackedRoom) {
      var minutes = Math.round((Date.now() - trackedStart) / 60000);
      tooltip.appendChild(tooltipRow('This room (' + minutes + 'm)', MINUS + trackedSpent.toFixed(2) + ' TVC'));
    }
    var rate = pricing && typeof pricing.bubble_time_per_min === 'number' ? pricing.bubble_time_per_min : FALLBACK_RATE;
    tooltip.appendChild(tooltipRow('Rate', rate + ' TVC/min · ≈' + (rate * 60).toFixed(1) + '/hr'));
    var foot = el('div', 'tvc-tooltip__foot');
    foot.appendChild(historyLink('View full history ↗'));
    tooltip.appendChild(foot);

    var box = chip.getBoundingClientRect();
    tooltip.style.left = (box.left + window.scrollX) + 'px';
    tooltip.style.top = (box.bottom + window.scrollY + 8) + 'px';
    tooltip.classList.add('show');
  }

  function hideTooltip() {
    clearTimeout(tooltipTimer);
    if (tooltip) tooltip.classList.remove('show');
  }

  // ------------------------------------------------------------------ toasts

  function stack(side) {
    var id = 'tvc-toast-stack-' + side;
    var node = document.getElementById(id);
    if (!node) {
      node = el('div', 'tvc-toast-stack tvc-toast-stack--' + side);
      node.id = id;
      node.setAttribute('role', 'status');
      node.setAttribute('aria-live', 'polite');
      document.body.appendChild(node);
    }
    return node;
  }

  function present(toast, side, stayMs, fadeMs) {
    stack(side).appendChild(toast);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { toast.classList.add('show'); });
    });
    setTimeout(function () {
      toast.classList.remove('show');
      toast.classList.add('leaving');
      setTimeout(function () { toast.remove(); }, fadeMs);
    }, stayMs);
  }

  function debitText(detail) {
    var d = Math.abs(Number(detail.delta) || 0).toFixed(2);
    var meta = detail.meta && typeof detail.meta === 'object' ? detail.meta : null;
    var head = MINUS + d + ' TVC · ';
    if (detail.reason === 'bubble_time' && meta) {
      var sec = Number(meta.cumulative_room_sec) || 60;
      return head + Math.round(sec / 60) + 'm in this room ·';
    }
    if (detail.reason === 'photo_send' && meta) {
      return head + 'photo sent (' + ((Number(meta.bytes) || 0) / 1024).toFixed(0) + ' KB) ·';
    }
    if (detail.reason === 'gift_send' && meta) {
      return head + 'gift sent (' + String(meta.gift_name || meta.gift || 'gift') + ') ·';
    }
    return MINUS + d + ' TVC ·';
  }

  function showDebitToast(detail) {
    var toast = el('div', 'tvc-toast tvc-toast--debit');
    toast.appendChild(document.createTextNode(debitText(detail) + ' '));
    toast.appendChild(historyLink('history', 'tvc-toast__link'));
    present(toast, 'left', DEBIT_TOAST_MS, DEBIT_TOAST_FADE_MS);
  }

  function showCreditToast(detail, newBalance) {
    var toast = el('div', 'tvc-toast tvc-toast--credit');
    toast.appendChild(el('div', 'tvc-toast__amount', '+' + Math.round(Math.abs(Number(detail.delta) || 0)) + ' TVC'));
    var what;
    if (detail.reason === 'topup_solana') {
      what = 'Solana top-up · sig ' + (detail.reference ? String(detail.reference).slice(0, 8) + '…' : '');
    } else {
      what = 'Credit · ' + (detail.reason ? String(detail.reason) : 'topup');
    }
    toast.appendChild(el('div', 'tvc-toast__what', what));
    var line = el('div', 'tvc-toast__balance', 'new balance · ');
    line.appendChild(el('b', null, (Number(newBalance) || 0).toFixed(0)));
    line.appendChild(document.createTextNode(' TVC'));
    toast.appendChild(line);
    toast.appendChild(historyLink('view history ↗', 'tvc-toast__link'));
    present(toast, 'right', CREDIT_TOAST_MS, CREDIT_TOAST_FADE_MS);
  }

  // ------------------------------------------------------------------ service events

  function trackRoom(room, spent) {
    trackedRoom = room;
    trackedStart = Date.now();
    trackedSpent = spent;
  }

  function onDebit(detail) {
    if (!detail || typeof detail !== 'object') return;
    var magnitude = Math.abs(Number(detail.delta) || 0);
    var meta = detail.meta && typeof detail.meta === 'object' ? detail.meta : null;
    if (detail.reason === 'bubble_time' && meta && meta.room_id) {
      if (meta.room_id === trackedRoom) trackedSpent += magnitude;
      else trackRoom(String(meta.room_id), magnitude);
    }
    var key = detail.reason || 'spend';
    var now = Date.now();
    if (cooldowns[key] !== undefined && now < cooldowns[key]) return;
    cooldowns[key] = now + (detail.reason === 'bubble_time' ? BUBBLE_COOLDOWN_MS : 0);
    showDebitToast(detail);
  }

  function onBalance(data) {
    if (!data || typeof data !== 'object') return;
    if (typeof data.balance === 'number') {
      balance = data.balance;
      if (data.pricing && typeof data.pricing === 'object') pricing = data.pricing;
      showChipBalance();
    }
    if (data.debit) onDebit(data.debit);
    if (data.credit && typeof data.credit === 'object') {
      showCreditToast(data.credit, typeof data.balance === 'number' ? data.balance : 0);
    }
  }

  function onExhausted(data) {
    systemMessage("You're out of TVC credits. Top up to keep sending.");
    openTopUp({ reason: 'exhausted', message: data && data.message ? String(data.message) : '' });
  }

  // ------------------------------------------------------------------ top-up modal

  var solPrice = null;
  var selected = PACKAGES[1];
  var quickConnected = false;

  function loadPrice() {
    fetch(PRICE_URL, { credentials: 'omit' })
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (body) {
        var usd = body && body.solana && body.solana.usd;
        if (typeof usd === 'number' && isFinite(usd) && usd > 0) {
          solPrice = usd;
          showQuickAmounts();
        }
      })
      .catch(function () { /* keep the previous price */ });
  }

  function shortAddress(address) {
    address = String(address || '');
    return address.length > 12 ? address.slice(0, 6) + '…' + address.slice(-6) : address;
  }

  function showQuickAmounts() {
    if (!modal) return;
    document.getElementById('tvc-quick-tvc').textContent = selected.tvc.toLocaleString('en-US');
    document.getElementById('tvc-quick-sol').textContent = solPrice ? (selected.usd / solPrice).toFixed(4) : '…';
  }

  function setStatus(parts) {
    var status = document.getElementById('tvc-quick-status');
    status.textContent = '';
    parts.forEach(function (p) { status.appendChild(typeof p === 'string' ? document.createTextNode(p) : p); });
  }

  function quickConnect() {
    var wallet = window.TVWallet;
    if (!wallet) {
      setStatus(['Wallet module not loaded — refresh page']);
      return;
    }
    setStatus(['Looking for wallets…']);
    Promise.resolve()
      .then(function () { return wallet.detectWalletsWithRetry(8, 250); })
      .then(function (list) {
        var solana = (list || []).filter(function (w) { return w && w.type === 'solana'; });
        if (!solana.length) {
          var install = el('a', null, 'Phantom');
          install.href = PHANTOM_INSTALL;
          install.target = '_blank';
          install.rel = 'noopener';
          setStatus(['No Solana wallet — install ', install, ' & refresh']);
          return;
        }
        setStatus(['Opening wallet…']);
        return wallet.connectSolana().then(function (result) {
          quickConnected = true;
          setStatus(['Connected · ', el('span', 'tvc-quick-pay__addr', shortAddress(result && result.address))]);
          document.getElementById('tvc-quick-send').hidden = false;
        }, function (err) {
          setStatus(['Connect failed: ' + (err && err.message ? err.message : String(err))]);
        });
      })
      .catch(function (err) {
        setStatus(['Connect failed: ' + (err && err.message ? err.message : String(err))]);
      });
  }

  function quickPay() {
    var name = codename();
    if (!name) { window.alert('Not logged in — refresh chat'); return; }
    if (!quickConnected) { window.alert('Connect wallet first'); return; }
    if (!solPrice) { window.alert('SOL price still loading'); return; }
    var sol = Math.round((selected.usd / solPrice) * 1e6) / 1e6;
    var memo = 'tvc:' + name;
    var progress = document.getElementById('tvc-quick-progress');
    progress.hidden = false;
    progress.textContent = '◇ Sign in your wallet…';
    Promise.resolve()
      .then(function () { return window.TVWallet.sendSOLWithMemo(OPS_WALLET, sol, memo); })
      .then(function (receipt) {
        progress.textContent = '';
        progress.appendChild(el('span', 'tvc-ok', '✓ Submitted'));
        progress.appendChild(document.createTextNode(' '));
        var link = el('a', null, 'Solscan ↗');
        link.href = receipt && receipt.link ? String(receipt.link) : '#';
        link.target = '_blank';
        link.rel = 'noopener';
        progress.appendChild(link);
        progress.appendChild(document.createTextNode(' Credits land in your chat within ~60s.'));
      }, function (err) {
        progress.textContent = '';
        progress.appendChild(el('span', 'tvc-err', '⚠ ' + (err && err.message ? err.message : 'Failed')));
      });
  }

  function buildQuickPay() {
    var section = el('div', 'tvc-quick-pay');
    section.appendChild(el('div', 'tvc-quick-pay__head', '◆ Pay with Solana wallet'));
    var pkgs = el('div', 'tvc-quick-pay__pkgs');
    PACKAGES.forEach(function (p) {
      var b = el('button', 'tvc-quick-pay__pkg' + (p.popular ? ' tvc-quick-pay__pkg--pop' : '') + (p === selected ? ' selected' : ''));
      b.type = 'button';
      b.setAttribute('data-tvc', String(p.tvc));
      b.setAttribute('data-usd', String(p.usd));
      if (p.popular) b.appendChild(el('span', 'tvc-quick-pay__badge', 'POPULAR'));
      b.appendChild(el('span', 'tvc-quick-pay__tvc', p.label));
      b.appendChild(el('span', 'tvc-quick-pay__usd', '$' + p.usd));
      b.addEventListener('click', function () {
        var credits = Number(b.getAttribute('data-tvc'));
        selected = { tvc: credits, usd: PRICE_TABLE[credits] !== undefined ? PRICE_TABLE[credits] : credits / 100 };
        Array.prototype.forEach.call(pkgs.children, function (other) { other.classList.toggle('selected', other === b); });
        showQuickAmounts();
      });
      pkgs.appendChild(b);
    });
    section.appendChild(pkgs);

    var row = el('div', 'tvc-quick-pay__row');
    var connect = el('button', 'tvc-btn tvc-quick-pay__connect', 'Connect wallet');
    connect.id = 'tvc-quick-connect';
    connect.type = 'button';
    connect.addEventListener('click', quickConnect);
    row.appendChild(connect);
    var status = el('span', 'tvc-quick-pay__status', 'Not connected');
    status.id = 'tvc-quick-status';
    row.appendChild(status);
    section.appendChild(row);

    var send = el('button', 'tvc-btn tvc-btn--primary tvc-quick-pay__send');
    send.id = 'tvc-quick-send';
    send.type = 'button';
    send.hidden = true;
    send.appendChild(document.createTextNode('Pay '));
    var sol = el('span', null, '…');
    sol.id = 'tvc-quick-sol';
    send.appendChild(sol);
    send.appendChild(document.createTextNode(' SOL for '));
    var tvc = el('span', null, selected.tvc.toLocaleString('en-US'));
    tvc.id = 'tvc-quick-tvc';
    send.appendChild(tvc);
    send.appendChild(document.createTextNode(' TVC'));
    send.addEventListener('click', quickPay);
    section.appendChild(send);

    var progress = el('div', 'tvc-quick-pay__progress');
    progress.id = 'tvc-quick-progress';
    progress.hidden = true;
    section.appendChild(progress);

    var full = el('a', 'tvc-quick-pay__full', 'Full top-up page ↗');
    full.href = '/credits/topup.html';
    full.target = '_blank';
    full.rel = 'noopener';
    section.appendChild(full);
    return section;
  }

  function fillPricing(block) {
    var rows = [
      ['Bubble time', pricing.bubble_time_per_min + ' TVC / min'],
      ['Photo send', pricing.photo + ' TVC'],
      ['Free daily grant', pricing.free_daily_grant + ' TVC'],
      ['Exchange rate', '100 TVC ≈ $1 USD']
    ];
    rows.forEach(function (r) {
      var row = el('div', 'tvc-pricing-row');
      row.appendChild(el('span', 'tvc-pricing-label', r[0]));
      row.appendChild(el('span', 'tvc-pricing-value', r[1]));
      block.appendChild(row);
    });
  }

  function buildModal() {
    modal = el('div', 'tvc-overlay');
    modal.id = 'tvc-topup-modal';
    var box = el('div', 'tvc-modal tvc-topup');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-labelledby', 'tvc-topup-title');

    var head = el('div', 'tvc-modal-head');
    var title = el('h3', 'tvc-modal-title', '🫧 TOP UP CREDITS');
    title.id = 'tvc-topup-title';
    head.appendChild(title);
    var close = el('button', 'tvc-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', closeTopUp);
    head.appendChild(close);
    box.appendChild(head);

    var reason = el('div', 'tvc-topup-reason');
    reason.id = 'tvc-topup-reason';
    reason.setAttribute('role', 'alert');
    reason.hidden = true;
    box.appendChild(reason);

    var bal = el('div', 'tvc-topup-balance-row');
    bal.appendChild(el('span', 'tvc-topup-balance-label', 'Current balance'));
    var figure = el('span', 'tvc-topup-balance', '—');
    figure.id = 'tvc-topup-balance';
    bal.appendChild(figure);
    bal.appendChild(el('span', 'tvc-topup-balance-unit', 'TVC'));
    box.appendChild(bal);

    box.appendChild(buildQuickPay());

    var block = el('div', 'tvc-pricing-block');
    block.id = 'tvc-pricing-block';
    box.appendChild(block);

    var deposits = el('div', 'tvc-deposits-area');
    deposits.id = 'tvc-deposits-area';
    deposits.hidden = true;
    box.appendChild(deposits);

    box.appendChild(el('p', 'tvc-topup-foot',
      'TVC are prepaid service credits used only inside Tolvar Dize. Not a token, coin, or cryptocurrency. Not transferable, not redeemable for cash.'));

    modal.appendChild(box);
    modal.addEventListener('click', function (e) { if (e.target === modal) closeTopUp(); });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && modal.classList.contains('open')) closeTopUp();
      else if (modal.classList.contains('open')) keepTabInside(e, box);
    });
    document.body.appendChild(modal);

    setInterval(function () { figure.textContent = formatBalance(balance); }, 500);
    var pricingPoll = setInterval(function () {
      if (!pricing) return;
      clearInterval(pricingPoll);
      fillPricing(block);
    }, 300);
    showQuickAmounts();
    loadPrice();
    setInterval(loadPrice, PRICE_POLL_MS);
  }


  // Tab and Shift+Tab cycle inside an open overlay instead of leaving it for the page behind.
  function keepTabInside(e, box) {
    if (e.key !== 'Tab') return;
    var items = Array.prototype.filter.call(
      box.querySelectorAll('a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])'),
      function (node) { return !node.disabled && node.getClientRects().length > 0; });
    if (!items.length) return;
    var first = items[0];
    var last = items[items.length - 1];
    var inside = box.contains(document.activeElement);
    if (e.shiftKey && (!inside || document.activeElement === first)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
      e.preventDefault();
      first.focus();
    }
  }

  // focus goes back to whatever opened the modal
  var topUpOpener = null;
  function closeTopUp() {
    if (!modal || !modal.classList.contains('open')) return;
    modal.classList.remove('open');
    if (topUpOpener && topUpOpener.focus && document.contains(topUpOpener)) topUpOpener.focus();
    topUpOpener = null;
  }

  function openTopUp(options) {
    if (!modal) buildModal();
    if (!modal.classList.contains('open')) topUpOpener = document.activeElement;
    modal.classList.add('open');
    var closeBtn = modal.querySelector('.tvc-close');
    if (closeBtn) closeBtn.focus();
    var reason = document.getElementById('tvc-topup-reason');
    if (options && options.reason === 'exhausted') {
      reason.textContent = options.message || "You're out of credits. Buy more to keep chatting.";
      reason.hidden = false;
    } else {
      reason.hidden = true;
    }
    if (window.TVDeposits && typeof window.TVDeposits.refresh === 'function') window.TVDeposits.refresh();
  }

  // ------------------------------------------------------------------ start

  function start() {
    var group = document.querySelector('#chat-screen header .header-right');
    if (!group) return;
    group.insertBefore(buildChip(), group.firstChild);
    var socket = window.TV.socket;
    socket.on('joined_room', function (data) {
      var room = data && data.room ? String(data.room) : null;
      if (room && room !== trackedRoom) trackRoom(room, 0);
    });
    socket.on('credit_balance', onBalance);
    socket.on('credits_exhausted', onExhausted);
    socket.on('credit_error', function (data) {
      systemMessage('Credit error: ' + (data && data.error !== undefined ? String(data.error) : ''));
    });
    fetch('/api/credits/pricing', { credentials: 'same-origin' })
      .then(function (res) { if (!res.ok) throw new Error('pricing ' + res.status); return res.json(); })
      .then(function (body) { if (body && typeof body === 'object') pricing = body; })
      .catch(function () { /* the tooltip falls back to the built-in rate */ });
    setTimeout(function () {
      var tv = window.TV;
      if (!tv.currentRoomId || !tv.username) return;
      tv.socket.emit('get_credits');
      if (!trackedRoom) {
        trackedRoom = tv.currentRoomId;
        trackedStart = Date.now();
      }
    }, 800);
  }

  window.TVCredits = Object.freeze({
    getBalance: function () { return balance; },
    getPricing: function () { return pricing; },
    openTopUp: openTopUp
  });

  var bridgePoll = setInterval(function () {
    if (!window.TV || !window.TV.socket) return;
    clearInterval(bridgePoll);
    start();
  }, 50);
})();

/* Tolvar DEX coming-soon teaser: a header button and a full-window panel with a waitlist link. */
(function () {
  'use strict';

  var TEASER = {
    handle: "TVDizeSwap",
    buttonId: "tvchat-swap-btn",
    label: "SWAP",
    tooltip: "Tolvar DEX — coming soon",
    overlayId: "tvchat-swap-overlay",
    glyph: "⇆",
    kicker: "TOLVAR LABS · TOLVAR DEX",
    title: "Private swaps on Solana",
    lede: "A Kestrum-encrypted swap aggregator. Your route, your slippage, your wallet — no front end dictating where your order goes, and no intent leaked before it settles. The same end-to-end ethos as your chats, applied to liquidity.",
    features: [
      ["Kestrum encryption", "your pre-trade intent stays sealed and off public mempools."],
      ["Aggregated routes", "Jupiter, Orca, Raydium and private liquidity in one quote."],
      ["Wallet-native", "sign in Phantom, Solflare or Backpack; funds are never held."],
      ["Pay-as-you-go", "only the network fee, no protocol cut at launch."]
    ],
    status: "Aggregator + kestrum module in build — shipping after Tolvar Dize 1.0",
    waitlist: "/waitlist.html?from=swap"
  };

  var overlay = null;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function build() {
    var o = el('div', 'tvchat-memory-overlay');
    o.id = TEASER.overlayId;
    o.setAttribute('role', 'dialog');
    o.setAttribute('aria-modal', 'true');
    o.setAttribute('aria-labelledby', TEASER.overlayId + '-title');

    var card = el('div', 'tvchat-memory-card tvchat-memory-soon');
    o.appendChild(card);

    var close = el('button', 'tvchat-memory-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.title = 'Close';
    card.appendChild(close);

    var art = el('div', 'tvchat-memory-art');
    art.setAttribute('aria-hidden', 'true');
    var orb = el('div', 'tvchat-memory-orb');
    ['tvchat-memory-ring tvchat-memory-ring--inner', 'tvchat-memory-ring tvchat-memory-ring--middle', 'tvchat-memory-ring tvchat-memory-ring--outer']
      .forEach(function (c) { orb.appendChild(el('span', c)); });
    orb.appendChild(el('span', 'tvchat-memory-core', TEASER.glyph));
    art.appendChild(orb);
    card.appendChild(art);

    var body = el('div', 'tvchat-memory-body');
    body.appendChild(el('p', 'tvchat-memory-kicker', TEASER.kicker));
    var title = el('h2', 'tvchat-memory-title', TEASER.title);
    title.id = TEASER.overlayId + '-title';
    body.appendChild(title);
    body.appendChild(el('p', 'tvchat-memory-lede', TEASER.lede));
    var list = el('ul', 'tvchat-memory-features');
    TEASER.features.forEach(function (f) {
      var li = el('li');
      var mark = el('span', 'tvchat-memory-diamond', '◇');
      mark.setAttribute('aria-hidden', 'true');
      li.appendChild(mark);
      li.appendChild(el('b', null, f[0]));
      li.appendChild(document.createTextNode(' — ' + f[1]));
      list.appendChild(li);
    });
    body.appendChild(list);
    var status = el('div', 'tvchat-memory-status');
    var dot = el('span', 'tvchat-memory-status-dot');
    dot.setAttribute('aria-hidden', 'true');
    status.appendChild(dot);
    status.appendChild(document.createTextNode(TEASER.status));
    body.appendChild(status);
    var actions = el('div', 'tvchat-memory-actions');
    var notify = el('a', 'tvchat-memory-cta', 'Notify me at launch');
    notify.href = TEASER.waitlist;
    actions.appendChild(notify);
    var back = el('button', 'tvchat-memory-back tvchat-memory-close-2', 'Back to chat');
    back.type = 'button';
    actions.appendChild(back);
    body.appendChild(actions);
    card.appendChild(body);

    o.addEventListener('click', function (e) {
      if (e.target === o || e.target === close || e.target === back) hide();
    });
    document.body.appendChild(o);
    return o;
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

  // focus goes into the panel on open and back to whatever opened it on close
  var opener = null;
  function show() {
    if (!overlay) overlay = build();
    if (!overlay.classList.contains('open')) opener = document.activeElement;
    overlay.classList.add('open');
    overlay.querySelector('.tvchat-memory-close').focus();
  }
  function hide() {
    if (!overlay || !overlay.classList.contains('open')) return;
    overlay.classList.remove('open');
    if (opener && opener.focus && document.contains(opener)) opener.focus();
    opener = null;
  }
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && overlay && overlay.classList.contains('open')) hide();
    else if (overlay && overlay.classList.contains('open')) keepTabInside(e, overlay);
  });

  window[TEASER.handle] = { open: show, close: hide };

  function insertButton() {
    var group = document.querySelector('#chat-screen header .header-right');
    if (!group) return;
    var button = el('button', 'hbtn ' + TEASER.buttonId, TEASER.label);
    button.id = TEASER.buttonId;
    button.type = 'button';
    button.title = TEASER.tooltip;
    button.appendChild(el('span', 'tvchat-soon-pip', 'SOON'));
    button.addEventListener('click', show);
    group.insertBefore(button, group.firstChild);
  }

  var wait = setInterval(function () {
    if (window.TV && window.TV.socket) {
      clearInterval(wait);
      insertButton();
    }
  }, 50);
})();

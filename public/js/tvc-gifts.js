// Gift bubbles: the picker lists the service's catalogue; the service debits the sender and
// announces each gift to the room, where it floats as a short-lived bubble with a burst of sparks.
(function () {
  'use strict';

  var SHOWN_MS = 120000;
  var FADE_MS = 800;
  var SPARK_COLOURS = {
    sparkle: ['#fff', '#ffd700', '#00d4ff'],
    burn: ['#f97316', '#dc2626', '#fbbf24'],
    shimmer: ['#67e8f9', '#a5f3fc', '#e0f2fe'],
    royal: ['#fbbf24', '#f59e0b', '#fde68a'],
    cosmos: ['#7b2ff7', '#a855f7', '#ec4899', '#00d4ff'],
    quantum: ['#7b2ff7', '#00d4ff', '#f472b6'],
    beat: ['#ec4899', '#f472b6', '#f9a8d4'],
    twinkle: ['#fde047', '#fef08a', '#fff'],
    launch: ['#60a5fa', '#a78bfa', '#fff'],
    float: ['#a855f7', '#7b2ff7', '#00d4ff']
  };

  var TV = null;
  var catalog = null;
  var modal = null;

  function orEmpty(value) {
    return value == null ? '' : String(value);
  }

  function text(tag, className, value) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    el.textContent = value == null ? '' : String(value);
    return el;
  }

  // ---------------------------------------------------------------------------------
  // Catalogue and picker
  // ---------------------------------------------------------------------------------

  function loadCatalog() {
    fetch('/api/gifts/catalog', { credentials: 'same-origin' })
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (body) {
        if (body && body.catalog && typeof body.catalog === 'object' && !Array.isArray(body.catalog)) catalog = body.catalog;
      })
      .catch(function () { /* no catalogue: the picker says so */ });
  }

  function openPicker() {
    if (!TV) return;
    if (!catalog) {
      TV.addSystemMessage('Gift catalog not loaded yet.');
      return;
    }
    if (!modal) modal = buildPicker();
    if (!modal.classList.contains('open')) opener = document.activeElement;
    modal.classList.add('open');
    var close = modal.querySelector('.tvc-close');
    if (close) close.focus();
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

  // focus goes back to whatever opened the picker
  var opener = null;
  function hidePicker() {
    if (!modal || !modal.classList.contains('open')) return;
    modal.classList.remove('open');
    if (opener && opener.focus && document.contains(opener)) opener.focus();
    opener = null;
  }

  function buildPicker() {
    var overlay = document.createElement('div');
    overlay.id = 'tvc-gift-modal';
    overlay.className = 'tvc-overlay';

    var dialog = document.createElement('div');
    dialog.className = 'tvc-modal tvc-gift-wide';
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-label', 'Send a gift');

    var head = document.createElement('div');
    head.className = 'tvc-modal-head';
    var close = text('button', 'tvc-close', '×');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', hidePicker);
    head.append(text('h3', 'tvc-modal-title', '🎁 SEND A GIFT'), close);

    var grid = document.createElement('div');
    grid.className = 'tvc-gift-grid';
    Object.keys(catalog).forEach(function (kind) {
      var gift = catalog[kind];
      if (!gift || typeof gift !== 'object') return;
      var tile = document.createElement('button');
      tile.type = 'button';
      tile.className = 'tvc-gift-tile';
      tile.setAttribute('data-kind', kind);
      tile.append(
        text('span', 'tvc-gift-emoji', gift.emoji),
        text('span', 'tvc-gift-name', gift.name),
        text('span', 'tvc-gift-cost', gift.cost + ' TVC')
      );
      tile.addEventListener('click', function () {
        TV.socket.emit('send_gift', { kind: kind });
        hidePicker();
      });
      grid.appendChild(tile);
    });

    dialog.append(head, grid, text('p', 'tvc-gift-note', 'Sender pays TVC. Gift floats across everyone\'s screen.'));
    overlay.appendChild(dialog);
    overlay.addEventListener('click', function (e) { if (e.target === overlay) hidePicker(); });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && overlay.classList.contains('open')) hidePicker();
      else if (overlay.classList.contains('open')) keepTabInside(e, overlay);
    });
    document.body.appendChild(overlay);
    return overlay;
  }

  // ---------------------------------------------------------------------------------
  // Gift bubbles
  // ---------------------------------------------------------------------------------

  function effectOf(data) {
    var effect = data && data.effect;
    // The key becomes a class name: anything that could not be one floats.
    return typeof effect === 'string' && /^[A-Za-z0-9_-]+$/.test(effect) ? effect : 'float';
  }

  function renderGift(data) {
    if (!data || typeof data !== 'object') return;
    var self = !!TV.username && data.sender === TV.username;
    var effect = effectOf(data);

    var el = document.createElement('div');
    el.className = 'bubble bubble--gift bubble--' + effect + ' ' + (self ? 'bubble--sent' : 'bubble--recv');
    el.id = 'gift-' + orEmpty(data.id);
    el.style.setProperty('--bob-duration', (3 + 1.5 * Math.random()).toFixed(3) + 's');
    el.append(
      text('div', 'sender', (self ? 'YOU' : orEmpty(data.sender)) + ' sent'),
      text('div', 'tvc-gift-emoji-large', data.emoji),
      text('div', 'tvc-gift-meta', orEmpty(data.name) + ' · ' + orEmpty(data.cost) + ' TVC')
    );
    if (typeof data.note === 'string' && data.note !== '') el.appendChild(text('div', 'tvc-gift-note-text', data.note));
    el.appendChild(text('span', 'enc-badge', 'GIFT'));

    // Through the timeline's own queue: a history still being drawn comes first, then the gift.
    var placed = typeof TV.appendToTimeline === 'function'
      ? TV.appendToTimeline(el)
      : Promise.resolve(TV.messagesContainer.appendChild(el));
    return placed.then(function () {
      if (!el.isConnected) return;
      spawnSparks(el, effect);
      TV.scrollToBottom();
      setTimeout(function () {
        el.classList.add('bubble--fading');
        setTimeout(function () { el.remove(); }, FADE_MS);
      }, SHOWN_MS);
    });
  }

  function spawnSparks(el, effect) {
    var r = el.getBoundingClientRect();
    var cx = r.left + r.width / 2;
    var cy = r.top + r.height / 2;
    var count = effect === 'cosmos' || effect === 'quantum' ? 40 : 20;
    var colours = SPARK_COLOURS[effect] || SPARK_COLOURS.float;
    for (var i = 0; i < count; i++) {
      var s = 4 + 6 * Math.random();
      var angle = 2 * Math.PI * i / count + 0.5 * Math.random();
      var d = 60 + 160 * Math.random();
      var duration = 900 + 600 * Math.random();
      var spark = document.createElement('div');
      spark.className = 'tvc-gift-spark';
      var st = spark.style;
      st.position = 'fixed';
      st.left = '0';
      st.top = '0';
      st.zIndex = '999999';
      st.borderRadius = '50%';
      st.pointerEvents = 'none';
      st.width = s + 'px';
      st.height = s + 'px';
      st.background = colours[Math.floor(Math.random() * colours.length)];
      st.boxShadow = '0 0 ' + (2 * s) + 'px currentColor';
      st.transform = 'translate(' + cx + 'px, ' + cy + 'px) scale(0.5)';
      document.body.appendChild(spark);
      if (typeof spark.animate !== 'function') {
        setTimeout(spark.remove.bind(spark), duration);
        continue;
      }
      var anim = spark.animate([
        { transform: 'translate(' + cx + 'px, ' + cy + 'px) scale(0.5)', opacity: 1 },
        { transform: 'translate(' + (cx + d * Math.cos(angle)) + 'px, ' + (cy + d * Math.sin(angle)) + 'px) scale(0.1)', opacity: 0 }
      ], { duration: duration, easing: 'cubic-bezier(0.15, 0.85, 0.4, 1)', fill: 'forwards' });
      anim.onfinish = spark.remove.bind(spark);
      anim.oncancel = spark.remove.bind(spark);
    }
  }

  // ---------------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------------

  function init() {
    loadCatalog();
    var form = document.getElementById('dize-form');
    if (!form) return;

    var button = text('button', 'tvc-icon-btn tvc-gift-btn', '🎁');
    button.type = 'button';
    button.title = 'Send a gift bubble';
    button.setAttribute('aria-label', 'Send a gift bubble');
    button.addEventListener('click', openPicker);
    var after = form.querySelector('.tvc-photo-btn') || document.getElementById('msg-input');
    if (after && after.parentNode === form) after.insertAdjacentElement('afterend', button);
    else form.appendChild(button);

    TV.socket.on('gift_received', renderGift);
    TV.socket.on('gift_error', function (data) {
      var error = data && data.error ? String(data.error) : '';
      TV.addSystemMessage('Gift: ' + (error || 'error'));
    });
  }

  window.TVGifts = {
    openPicker: openPicker,
    getCatalog: function () { return catalog; }
  };

  var bridgePoll = setInterval(function () {
    if (!window.TV || !window.TV.socket) return;
    clearInterval(bridgePoll);
    TV = window.TV;
    init();
  }, 50);
})();

/* Tolvar Dize — chat page core: room keys, ratchets, realtime session, accounts, timeline, chrome. */
(function () {
  'use strict';

  var ALERT_COLOUR = '#f472b6';
  var OK_COLOUR = '#14f195';

  function $(id) { return document.getElementById(id); }

  var storage = {
    get: function (area, key) {
      try { return window[area].getItem(key); } catch (e) { return null; }
    },
    set: function (area, key, value) {
      try { window[area].setItem(key, value); } catch (e) { console.warn('Storage write failed:', e && e.message); }
    },
    remove: function (area, key) {
      try { window[area].removeItem(key); } catch (e) { /* a storage failure must not stop a logout */ }
    }
  };

  function setStatus(text, isError) {
    var el = $('crypto-status');
    if (!el) return;
    el.textContent = text;
    el.style.color = isError ? ALERT_COLOUR : '';
  }

  // Plain HTTP never reaches the login screen, except on loopback where Web Crypto still works.
  if (location.protocol === 'http:' && location.hostname !== 'localhost' && location.hostname !== '127.0.0.1') {
    location.replace(location.href.replace('http:', 'https:'));
    return;
  }

  // ===================================================================================
  // Room key, share link and key derivation
  // ===================================================================================

  var subtle = window.crypto && window.crypto.subtle;
  var utf8 = new TextEncoder();
  var utf8Decoder = new TextDecoder();
  var ZERO_SALT = new Uint8Array(32);

  var currentKeyString = '';
  var encHKDF = null;
  // What renderers get in place of the encryption base: a frozen token that only this core can
  // turn back into the key, so a script that sees a renderer context holds nothing it could derive with.
  var encHandle = null;
  var handleBases = new WeakMap();
  // The room whose receive chains and skipped keys the ratchet holds.
  var chainRoomId = '';
  var currentRoomId = '';
  var currentUsername = '';
  var currentPurgeMinutes = 1440;
  var tunnelUrl = null;

  function checkCryptoAvailable() {
    if (window.crypto && window.crypto.subtle) return true;
    if (location.protocol === 'http:') {
      setStatus('Redirecting to quantum-secure connection...');
      location.replace(location.href.replace('http:', 'https:'));
      return false;
    }
    setStatus('ERROR: Secure context required (HTTPS)', true);
    return false;
  }

  function bytesToBase64(bytes) {
    var bin = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  function base64ToBytes(text) {
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function base64UrlToBytes(keyString) {
    var b64 = String(keyString).replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4) b64 += '=';
    return base64ToBytes(b64);
  }

  function bytesToBase64Url(bytes) {
    return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function toHex(bytes) {
    var out = '';
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  }

  function hkdfDeriveBits(baseKey, label, bits) {
    return subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: ZERO_SALT, info: utf8.encode(label) },
      baseKey, bits || 256);
  }

  function importHkdfKey(raw) {
    return subtle.importKey('raw', raw, 'HKDF', false, ['deriveBits']);
  }

  async function generateKeyString() {
    var key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    var raw = new Uint8Array(await subtle.exportKey('raw', key));
    return bytesToBase64Url(raw);
  }

  async function deriveAll(keyString) {
    var material = await subtle.importKey('raw', base64UrlToBytes(keyString), 'HKDF', false, ['deriveKey', 'deriveBits']);
    var base = await importHkdfKey(await hkdfDeriveBits(material, 'tolvar-encryption-v1'));
    var roomId = toHex(new Uint8Array(await hkdfDeriveBits(material, 'tolvar-room-id-v1')));
    var fpBytes = new Uint8Array(await hkdfDeriveBits(material, 'tolvar-fingerprint-v1'));
    var groups = [];
    for (var i = 0; i < 16; i += 2) groups.push(toHex(fpBytes.subarray(i, i + 2)));
    return { encHKDF: base, roomId: roomId, fingerprint: groups.join(':').toUpperCase() };
  }

  function linkTypeOf(selectId) {
    var sel = $(selectId);
    return sel ? sel.value : 'local';
  }

  function localShareUrl(keyString) {
    return location.origin + location.pathname + '#' + keyString;
  }

  function getShareUrl(keyString) {
    if (linkTypeOf('link-type-select') === 'remote' && tunnelUrl) return tunnelUrl + '/#' + keyString;
    return localShareUrl(keyString);
  }

  async function initCrypto() {
    if (!checkCryptoAvailable()) throw new Error('Crypto not available');
    setStatus('Generating quantum keys...');
    var fragment = location.hash.replace(/^#/, '');
    var keyString;
    if (fragment.length > 20) {
      keyString = fragment;
    } else {
      keyString = await generateKeyString();
      history.replaceState(history.state, '', '#' + keyString);
    }
    var derived = await deriveAll(keyString);
    currentKeyString = keyString;
    encHKDF = derived.encHKDF;
    encHandle = Object.freeze(Object.create(null));
    handleBases.set(encHandle, encHKDF);
    currentRoomId = derived.roomId;
    // Another room's senders have chains of their own: what this page read elsewhere must not be used here.
    if (chainRoomId && chainRoomId !== derived.roomId) forgetReceiveChains();
    chainRoomId = derived.roomId;
    var fpField = $('cp-fingerprint');
    if (fpField) fpField.textContent = derived.fingerprint;
    activateSecBadge(derived.fingerprint);
    var share = $('share-link');
    if (share) share.value = getShareUrl(keyString);
    await initSendRatchet(encHKDF);
    setStatus('Quantum E2EE channel ready');
    return derived;
  }

  function lookUpTunnel() {
    fetch('/api/tunnel-url', { credentials: 'same-origin' })
      .then(function (res) { return res.json(); })
      .then(function (body) {
        var url = body && typeof body.url === 'string' ? body.url.replace(/\/+$/, '') : '';
        if (url) {
          tunnelUrl = url;
          return;
        }
        var sel = $('link-type-select');
        var remote = sel && sel.querySelector('option[value="remote"]');
        if (remote) remote.textContent = 'Remote / Public (no tunnel detected)';
      })
      .catch(function () { /* no tunnel: remote links fall back to local ones */ });
  }

  // ===================================================================================
  // Symmetric ratchet and message sealing
  // ===================================================================================

  var MAX_SKIP = 1000;
  var MAX_SKIPPED_KEYS = 5000;

  var sendChainKey = null;
  var sendCounter = 0;
  var recvChains = new Map();
  var skippedKeys = new Map();
  var legacyKeys = new WeakMap();
  // Bumped by logout so that an operation still in flight cannot write into the forgotten state.
  var chainEpoch = 0;

  // One queue for every seal and open: no two operations on a chain interleave, and they run in call order.
  var chainQueue = Promise.resolve();
  function serialised(task) {
    var run = chainQueue.then(task);
    chainQueue = run.catch(function () {});
    return run;
  }

  function advanceChainKey(chainKey) {
    return hkdfDeriveBits(chainKey, 'chain-advance').then(importHkdfKey);
  }

  function messageKeyAt(chainKey, position, usage) {
    return hkdfDeriveBits(chainKey, 'msg-key-' + position).then(function (bits) {
      return subtle.importKey('raw', bits, { name: 'AES-GCM' }, false, [usage]);
    });
  }

  function initialChainKey(base, codename) {
    return hkdfDeriveBits(base, 'tolvar-send-chain-' + codename).then(importHkdfKey);
  }

  function updateRatchetDisplay() {
    var recv = 0;
    recvChains.forEach(function (chain) { if (chain.counter > recv) recv = chain.counter; });
    var el = $('cp-ratchet');
    if (el) el.textContent = 'Send: #' + sendCounter + ' / Recv: #' + recv;
  }

  function initSendRatchet(base) {
    return serialised(async function () {
      sendChainKey = await initialChainKey(base, currentUsername);
      sendCounter = 0;
      updateRatchetDisplay();
    });
  }

  async function advanceSendRatchet() {
    if (!sendChainKey) throw new Error('No room keys yet');
    var position = sendCounter;
    var results = await Promise.all([
      messageKeyAt(sendChainKey, position, 'encrypt'),
      advanceChainKey(sendChainKey)
    ]);
    sendChainKey = results[1];
    sendCounter = position + 1;
    updateRatchetDisplay();
    return { key: results[0], n: position };
  }

  function encryptText(text) {
    return serialised(async function () {
      var step = await advanceSendRatchet();
      var iv = crypto.getRandomValues(new Uint8Array(12));
      var sealed = await subtle.encrypt({ name: 'AES-GCM', iv: iv }, step.key, utf8.encode(String(text)));
      pulseSecBadge();
      return JSON.stringify({
        ct: bytesToBase64(new Uint8Array(sealed)),
        iv: bytesToBase64(iv),
        n: step.n,
        s: currentUsername
      });
    });
  }

  async function getRecvRatchet(sender, base) {
    var chain = recvChains.get(sender);
    if (chain) return chain;
    var epoch = chainEpoch;
    var key = await initialChainKey(base, sender);
    if (epoch !== chainEpoch) throw new Error('Session ended');
    chain = recvChains.get(sender);
    if (!chain) {
      chain = { key: key, counter: 0 };
      recvChains.set(sender, chain);
    }
    return chain;
  }

  function setSkippedKey(id, key) {
    skippedKeys.delete(id);
    skippedKeys.set(id, key);
    while (skippedKeys.size > MAX_SKIPPED_KEYS) skippedKeys.delete(skippedKeys.keys().next().value);
  }

  async function advanceRecvTo(sender, n, base) {
    var chain = await getRecvRatchet(sender, base);
    if (n < chain.counter) throw new Error('Message key already used or expired');
    if (n - chain.counter > MAX_SKIP) throw new Error('Too many skipped messages');
    var epoch = chainEpoch;
    var chainKey = chain.key;
    var skipped = [];
    for (var position = chain.counter; position < n; position++) {
      skipped.push(messageKeyAt(chainKey, position, 'decrypt'));
      chainKey = await advanceChainKey(chainKey);
    }
    var results = await Promise.all([
      messageKeyAt(chainKey, n, 'decrypt'),
      advanceChainKey(chainKey),
      Promise.all(skipped)
    ]);
    if (epoch !== chainEpoch) throw new Error('Session ended');
    var first = chain.counter;
    results[2].forEach(function (key, i) { setSkippedKey(sender + ':' + (first + i), key); });
    chain.key = results[1];
    chain.counter = n + 1;
    updateRatchetDisplay();
    return results[0];
  }

  async function legacyKeyFor(base) {
    var key = legacyKeys.get(base);
    if (!key) {
      var bits = await hkdfDeriveBits(base, 'tolvar-legacy-compat');
      key = await subtle.importKey('raw', bits, { name: 'AES-GCM' }, false, ['decrypt']);
      legacyKeys.set(base, key);
    }
    return key;
  }

  async function openPayload(payload, base) {
    if (typeof payload !== 'string') throw new Error('Payload is not text');
    if (!base) throw new Error('No room keys');
    if (payload.charAt(0) === '{') {
      var env = JSON.parse(payload);
      if (!env || typeof env.ct !== 'string' || typeof env.iv !== 'string' || typeof env.s !== 'string' ||
          typeof env.n !== 'number' || !Number.isSafeInteger(env.n) || env.n < 0) {
        throw new Error('Malformed envelope');
      }
      var cacheId = env.s + ':' + env.n;
      var key = skippedKeys.get(cacheId);
      if (key) skippedKeys.delete(cacheId);
      else key = await advanceRecvTo(env.s, env.n, base);
      var plain = await subtle.decrypt({ name: 'AES-GCM', iv: base64ToBytes(env.iv) }, key, base64ToBytes(env.ct));
      pulseSecBadge();
      return utf8Decoder.decode(plain);
    }
    var parts = payload.split(':');
    if (!parts[0] || !parts[1]) throw new Error('Not a sealed payload');
    var legacy = await legacyKeyFor(base);
    var opened = await subtle.decrypt({ name: 'AES-GCM', iv: base64ToBytes(parts[0]) }, legacy, base64ToBytes(parts[1]));
    return utf8Decoder.decode(opened);
  }

  function decryptText(payload, base) {
    // Chains are shared by the whole page, so only the room's own base may open (and create chains).
    return serialised(function () {
      if (!base || base !== encHKDF) throw new Error('Unknown encryption base');
      return openPayload(payload, base);
    }).catch(function (err) {
      console.warn('Decrypt failed:', err && err.message);
      return null;
    });
  }

  // The bridge's open: it takes the handle given to renderers and nothing else, not even a key.
  function decryptWithHandle(payload, handle) {
    var base = handle !== null && typeof handle === 'object' ? handleBases.get(handle) : undefined;
    if (!base) {
      console.warn('Decrypt failed:', 'Not an encryption handle of this page');
      return Promise.resolve(null);
    }
    return decryptText(payload, base);
  }

  // After a reload the send chain starts again at 0, while the peers (and the history just replayed
  // through our own-name chain) already stand further on: continue from there so they can read us.
  function catchUpSendChain() {
    return serialised(async function () {
      var own = recvChains.get(currentUsername);
      if (!own || !sendChainKey || own.counter <= sendCounter) return;
      var chainKey = sendChainKey;
      var position = sendCounter;
      while (position < own.counter) {
        chainKey = await advanceChainKey(chainKey);
        position++;
      }
      sendChainKey = chainKey;
      sendCounter = position;
      updateRatchetDisplay();
    });
  }

  function forgetReceiveChains() {
    chainEpoch++;
    recvChains.clear();
    skippedKeys.clear();
    openedRecords.clear();
    updateRatchetDisplay();
  }

  function forgetChains() {
    forgetReceiveChains();
    sendCounter = 0;
    sendChainKey = null;
    updateRatchetDisplay();
  }

  // ===================================================================================
  // Security badge and verify popover
  // ===================================================================================

  var pulseTimer = null;

  function activateSecBadge(fingerprint) {
    var badge = $('tsec-badge');
    if (!badge) return;
    badge.classList.remove('tsec-idle');
    var tail = badge.querySelector('.tsec-fp');
    if (tail && typeof fingerprint === 'string' && fingerprint.length >= 6) {
      tail.textContent = fingerprint.slice(-8).toUpperCase();
    }
  }

  function pulseSecBadge() {
    var badge = $('tsec-badge');
    if (!badge) return;
    badge.classList.add('tsec-pulse');
    clearTimeout(pulseTimer);
    pulseTimer = setTimeout(function () { badge.classList.remove('tsec-pulse'); }, 720);
  }

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  var closeOpenPopover = null;

  function popoverRow(label, value, extraClass) {
    return '<div class="tsec-pop-row"><span class="tsec-pop-k">' + escapeHtml(label) +
      '</span><span class="tsec-pop-v' + (extraClass ? ' ' + extraClass : '') + '">' +
      escapeHtml(value) + '</span></div>';
  }

  function showVerifyPopover(anchor, record) {
    if (closeOpenPopover) closeOpenPopover();
    record = record || {};
    var sender = record.sender === currentUsername && currentUsername ? 'You'
      : (record.sender === undefined || record.sender === null || record.sender === '' ? '?' : String(record.sender));
    var fpText = ($('cp-fingerprint') || {}).textContent || '';
    var tail = fpText && fpText !== '---' ? fpText.slice(-12).toUpperCase() : '—';
    var sent = '—';
    if (record.timestamp !== undefined && record.timestamp !== null && record.timestamp !== '') {
      var when = new Date(record.timestamp);
      if (!isNaN(when.getTime())) sent = when.toLocaleString();
    }
    var verified = typeof record._decryptedAt === 'number'
      ? new Date(record._decryptedAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' })
      : '—';

    var pop = document.createElement('div');
    pop.className = 'tsec-popover';
    pop.setAttribute('role', 'dialog');
    pop.setAttribute('aria-label', 'Message crypto provenance');
    pop.innerHTML =
      '<div class="tsec-pop-head"><span class="tsec-pop-title">✓ Verified · Q-256-GCM</span>' +
      '<button type="button" class="tsec-pop-close" aria-label="Close">✕</button></div>' +
      popoverRow('Sender', sender) +
      popoverRow('Decrypted', '✓ AES-256-GCM', 'tsec-pop-ok') +
      popoverRow('Ratchet step', typeof record._ratchetN === 'number' ? '#' + record._ratchetN : '—') +
      popoverRow('IV (96b)', typeof record._ivB64 === 'string' ? record._ivB64.slice(0, 16) + '…' : '—') +
      popoverRow('Room key tail', tail) +
      popoverRow('Sent', sent) +
      popoverRow('Verified at', verified) +
      '<div class="tsec-pop-foot">No asymmetric crypto was used to derive this message\'s key. ' +
      'Quantum computers can\'t break what they can\'t undo.</div>';
    pop.style.position = 'fixed';
    document.body.appendChild(pop);

    var a = anchor.getBoundingClientRect();
    var w = pop.offsetWidth;
    var h = pop.offsetHeight;
    var top = a.top - h - 8;
    if (top < 8) top = a.bottom + 8;
    var left = a.right - w;
    if (left < 8) left = 8;
    if (left + w > window.innerWidth - 8) left = window.innerWidth - w - 8;
    pop.style.top = top + 'px';
    pop.style.left = left + 'px';

    function onDocumentClick(e) { if (!pop.contains(e.target)) close(); }
    function onKey(e) { if (e.key === 'Escape') close(); }
    function close() {
      pop.remove();
      document.removeEventListener('click', onDocumentClick, true);
      document.removeEventListener('keydown', onKey, true);
      if (closeOpenPopover === close) closeOpenPopover = null;
    }
    pop.querySelector('.tsec-pop-close').addEventListener('click', close);
    // The opening tap has already passed the document on its way in, so listening from here on
    // cannot catch it; a timer would leave a moment in which Escape or an outside tap is missed.
    document.addEventListener('click', onDocumentClick, true);
    document.addEventListener('keydown', onKey, true);
    closeOpenPopover = close;
  }

  // ===================================================================================
  // Bubble timeline
  // ===================================================================================

  var messagesEl = $('messages');
  var renderers = Object.create(null);
  var audioCtx = null;
  var purgeTimer = null;

  function scrollToBottom() {
    if (messagesEl) messagesEl.scrollTop = messagesEl.scrollHeight;
  }

  // While a history is drawn, new entries gather here and reach the timeline a batch at a time.
  var pendingEntries = null;

  function appendEntry(el) {
    if (pendingEntries) pendingEntries.appendChild(el);
    else messagesEl.appendChild(el);
  }

  function flushEntries() {
    if (pendingEntries && pendingEntries.firstChild) messagesEl.appendChild(pendingEntries);
  }

  function addSystemMessage(text) {
    if (!messagesEl) return;
    var el = document.createElement('div');
    el.className = 'system-message';
    el.textContent = String(text);
    appendEntry(el);
    if (!pendingEntries) scrollToBottom();
  }

  function onOwnAnimationEnd(el, fallbackMs, handler) {
    var done = false;
    function finish() {
      if (done) return;
      done = true;
      el.removeEventListener('animationend', onEnd);
      clearTimeout(timer);
      handler();
    }
    function onEnd(e) { if (e.target === el) finish(); }
    el.addEventListener('animationend', onEnd);
    // Without a stylesheet animation (reduced motion, older cached CSS) the end never fires.
    var timer = setTimeout(finish, fallbackMs);
  }

  function addBubbleToDOM(record, animate, justSent) {
    if (!messagesEl || !record) return null;
    var self = !!currentUsername && record.sender === currentUsername;
    var el = document.createElement('div');
    el.id = 'msg-' + record.id;
    el.className = 'bubble ' + (self ? 'bubble--sent' : 'bubble--recv');
    el.style.setProperty('--bob-duration', (3.5 + 2 * Math.random()).toFixed(3) + 's');
    el.title = self
      ? 'Double-tap to pop your bubble · destruction is instant + permanent'
      : 'Double-tap your OWN bubbles to pop them · this one belongs to the sender';

    var senderEl = document.createElement('div');
    senderEl.className = 'sender';
    senderEl.textContent = self ? 'YOU' : String(record.sender == null ? '' : record.sender);
    var textEl = document.createElement('div');
    textEl.className = 'text';
    textEl.textContent = String(record.text == null ? '' : record.text);
    var badge = document.createElement('span');
    badge.className = 'enc-badge';
    badge.textContent = 'Q-256';
    var verify = document.createElement('button');
    verify.type = 'button';
    verify.className = 'tsec-verify';
    verify.textContent = 'ⓘ';
    verify.setAttribute('aria-label', 'Verify message crypto');
    verify.title = 'Verify this message’s Tolvar crypto provenance';
    el.append(senderEl, textEl, badge, verify);

    if (animate) {
      el.classList.add(justSent ? 'bubble--arriving' : 'bubble--materializing');
      onOwnAnimationEnd(el, justSent ? 1300 : 800, function () {
        el.classList.remove('bubble--arriving', 'bubble--materializing');
      });
    }

    verify.addEventListener('click', function (e) {
      e.stopPropagation();
      e.preventDefault();
      showVerifyPopover(verify, record);
    });

    var armed = false;
    var disarmTimer = null;
    function disarm() {
      armed = false;
      clearTimeout(disarmTimer);
      el.style.boxShadow = '';
      el.style.borderColor = '';
    }
    function tap() {
      if (el.classList.contains('bubble--popping')) return;
      if (armed) {
        disarm();
        if (socket) socket.emit('pop_bubble', { messageId: record.id });
        return;
      }
      armed = true;
      el.style.boxShadow = '0 0 30px rgba(244, 114, 182, 0.5), 0 0 60px rgba(244, 114, 182, 0.2)';
      el.style.borderColor = 'rgba(244, 114, 182, 0.5)';
      disarmTimer = setTimeout(disarm, 2000);
    }
    el.addEventListener('click', function (e) {
      e.stopPropagation();
      e.preventDefault();
      tap();
    });
    // From the keyboard an own bubble is focusable and Delete stands in for a tap: twice pops it.
    if (self) {
      el.tabIndex = 0;
      el.addEventListener('keydown', function (e) {
        if (e.target !== el || e.key !== 'Delete') return;
        e.preventDefault();
        var wasArmed = armed;
        tap();
        announce(wasArmed ? 'Popping your bubble.' : 'Bubble armed. Press Delete again within 2 seconds to pop it.');
      });
    }

    appendEntry(el);
    return el;
  }

  // One polite, visually hidden live region for announcements that have no visible line of their own.
  var announcer = null;
  function announce(text) {
    if (!announcer) {
      announcer = document.createElement('div');
      announcer.className = 'sr-announcer';
      announcer.setAttribute('role', 'status');
      announcer.setAttribute('aria-live', 'polite');
      announcer.style.cssText = 'position:absolute;width:1px;height:1px;margin:-1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap;border:0;padding:0';
      document.body.appendChild(announcer);
    }
    announcer.textContent = text;
  }

  // The text path calls through this slot so that a filter installed in front of it reaches every caller.
  var addBubble = addBubbleToDOM;

  function spawnParticles(x, y) {
    var colours = ['#f472b6', '#a855f7', '#00d4ff', '#7b2ff7', '#34d399'];
    for (var i = 0; i < 20; i++) {
      var p = document.createElement('div');
      p.className = 'pop-particle';
      var size = 3 + 5 * Math.random();
      var colour = colours[Math.floor(Math.random() * colours.length)];
      var direction = 2 * Math.PI * i / 20 + (Math.random() - 0.5) * 0.5;
      var distance = 40 + 80 * Math.random();
      // Placement, shape and stacking come from the stylesheet; only what varies per particle is set here.
      var s = p.style;
      s.width = size + 'px';
      s.height = size + 'px';
      s.background = colour;
      s.boxShadow = '0 0 ' + size + 'px ' + colour;
      s.transform = 'translate(' + x + 'px, ' + y + 'px) scale(1)';
      document.body.appendChild(p);
      var duration = 400 + 300 * Math.random();
      var delay = 80 * Math.random();
      if (typeof p.animate === 'function') {
        var anim = p.animate([
          { transform: 'translate(' + x + 'px, ' + y + 'px) scale(1)', opacity: 1 },
          { transform: 'translate(' + (x + Math.cos(direction) * distance) + 'px, ' +
            (y + Math.sin(direction) * distance) + 'px) scale(0.2)', opacity: 0 }
        ], { duration: duration, delay: delay, easing: 'cubic-bezier(0, 0.9, 0.57, 1)', fill: 'forwards' });
        anim.onfinish = p.remove.bind(p);
        anim.oncancel = p.remove.bind(p);
      } else {
        setTimeout(p.remove.bind(p), duration + delay);
      }
    }
  }

  function playPopSound() {
    try {
      var Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      if (!audioCtx) audioCtx = new Ctx();
      var t = audioCtx.currentTime;
      var osc = audioCtx.createOscillator();
      var gain = audioCtx.createGain();
      osc.type = 'sine';
      osc.frequency.setValueAtTime(400, t);
      osc.frequency.exponentialRampToValueAtTime(80, t + 0.08);
      gain.gain.setValueAtTime(0.25, t);
      gain.gain.exponentialRampToValueAtTime(0.001, t + 0.1);
      osc.connect(gain);
      gain.connect(audioCtx.destination);
      osc.start(t);
      osc.stop(t + 0.12);
    } catch (e) { /* no audio: the pop is silent */ }
  }

  function popBubble(el) {
    if (!el || !el.classList || el.classList.contains('bubble--popping')) return;
    var r = el.getBoundingClientRect();
    el.classList.add('bubble--popping');
    spawnParticles(r.left + r.width / 2, r.top + r.height / 2);
    playPopSound();
    onOwnAnimationEnd(el, 700, function () { el.remove(); });
  }

  async function renderIncomingMessage(record, animate) {
    if (!record || typeof record !== 'object') return;
    var kind = record.kind || 'text';
    var isSelf = !!currentUsername && record.sender === currentUsername;
    var renderer = renderers[kind];
    if (typeof renderer === 'function') {
      // A renderer appends to the timeline itself: what came before it must be there first.
      flushEntries();
      try {
        await renderer(record, Object.freeze({ encHKDF: encHandle, animate: !!animate, isSelf: isSelf }));
        if (animate) scrollToBottom();
        return;
      } catch (err) {
        console.warn('Renderer failed for kind', kind, err);
      }
    }
    var ratchetN = null;
    var ivB64 = null;
    if (typeof record.text === 'string' && record.text.charAt(0) === '{') {
      try {
        var env = JSON.parse(record.text);
        if (env && typeof env.n === 'number') ratchetN = env.n;
        if (env && typeof env.iv === 'string') ivB64 = env.iv;
      } catch (e) { /* provenance is optional */ }
    }
    // A history replayed after a reconnection repeats records whose keys this page has used up.
    var seenId = record.id != null ? currentRoomId + ':' + record.id : null;
    var seen = seenId !== null ? openedRecords.get(seenId) : undefined;
    var text;
    var decryptedAt;
    if (seen && seen.payload === record.text) {
      text = seen.text;
      decryptedAt = seen.at;
    } else {
      text = await decryptText(record.text, encHKDF);
      if (text === null) {
        addSystemMessage('A message could not be decrypted (key mismatch or tampering).');
        return;
      }
      decryptedAt = Date.now();
      if (seenId !== null) rememberOpened(seenId, { payload: record.text, text: text, at: decryptedAt });
    }
    var opened = Object.assign({}, record, { text: text, _ratchetN: ratchetN, _ivB64: ivB64, _decryptedAt: decryptedAt });
    addBubble(opened, animate, isSelf);
    if (animate) scrollToBottom();
  }

  var MAX_OPENED_RECORDS = 5000;
  var openedRecords = new Map();
  function rememberOpened(id, entry) {
    openedRecords.delete(id);
    openedRecords.set(id, entry);
    while (openedRecords.size > MAX_OPENED_RECORDS) openedRecords.delete(openedRecords.keys().next().value);
  }

  // A popped message is gone for everybody: its opened text must not outlive it in this page.
  function forgetOpened(messageId) {
    if (messageId != null) openedRecords.delete(currentRoomId + ':' + messageId);
  }

  // The history joins the timeline in one step: bubbles out of view skip layout and paint (see
  // the stylesheet), so one insertion stays cheap where batches would restyle the list each time.
  function revealHistory(fragment) {
    messagesEl.appendChild(fragment);
    scrollToBottom();
  }

  function yieldToPage() {
    return new Promise(function (resolve) {
      var channel = new MessageChannel();
      channel.port1.onmessage = function () { channel.port1.close(); resolve(); };
      channel.port2.postMessage(null);
    });
  }

  // Incoming records and pops are handled strictly in arrival order.
  var timelineQueue = Promise.resolve();
  function inTimelineOrder(task) {
    timelineQueue = timelineQueue.then(task).catch(function (err) { console.warn('Timeline error:', err); });
    return timelineQueue;
  }

  function formatPurgeTime(minutes) {
    if (minutes < 60) return minutes + ' MIN';
    if (minutes < 1440) return (minutes / 60) + ' HR';
    var days = minutes / 1440;
    return days + ' DAY' + (days > 1 ? 'S' : '');
  }

  function updatePurgeDisplay(minutes) {
    var text = formatPurgeTime(minutes);
    var bar = $('enc-purge');
    if (bar) bar.textContent = 'PURGE: ' + text;
    var field = $('cp-purge');
    if (field) field.textContent = text;
    var sel = $('cp-purge-select');
    if (sel) sel.value = String(minutes);
  }

  function stopPurgeCountdown() {
    clearInterval(purgeTimer);
    purgeTimer = null;
  }

  function startPurgeCountdown() {
    stopPurgeCountdown();
    var start = Date.now();
    purgeTimer = setInterval(function () {
      // Whole milliseconds keep the display free of floating-point drift.
      var remaining = Math.max(0, currentPurgeMinutes * 60000 - (Date.now() - start));
      var countdown = $('cp-countdown');
      if (remaining === 0) {
        if (countdown) countdown.textContent = 'PURGING...';
        var bar = $('enc-purge');
        if (bar) bar.textContent = 'PURGING...';
        return;
      }
      var h = Math.floor(remaining / 3600000);
      var m = Math.floor(remaining / 60000) % 60;
      var s = Math.floor(remaining / 1000) % 60;
      if (countdown) countdown.textContent = h > 0 ? h + 'h ' + m + 'm ' + s + 's' : m + 'm ' + s + 's';
    }, 1000);
  }

  var NOT_SENT_OFFLINE = 'Message not sent: no connection to the quantum relay. It stays in the box — send it again once reconnected.';
  var NOT_SENT_SEAL = 'Message not sent: the quantum keys are not ready. It stays in the box — try again in a moment.';
  var sendingText = null;

  async function onSend(e) {
    e.preventDefault();
    var input = $('msg-input');
    var typed = input.value;
    var text = typed.trim();
    if (!text) return;
    // A second Enter while the same text is still being sealed would send it twice.
    if (sendingText !== null && typed === sendingText) return;
    // Emits made while disconnected would reach the relay before the rejoin, which refuses them.
    if (!socket || !socket.connected) {
      addSystemMessage(NOT_SENT_OFFLINE);
      return;
    }
    sendingText = typed;
    try {
      var sealed;
      try {
        sealed = await encryptText(text);
      } catch (err) {
        console.warn('Seal failed:', err && err.message);
        addSystemMessage(NOT_SENT_SEAL);
        return;
      }
      if (!socket.connected) {
        addSystemMessage(NOT_SENT_OFFLINE);
        return;
      }
      socket.emit('dize_message', { text: sealed });
      // Only what was sent leaves the box: whatever was typed while it was sealed stays.
      var now = input.value;
      input.value = now.indexOf(typed) === 0 ? now.slice(typed.length) : now;
      input.focus();
    } finally {
      sendingText = null;
    }
  }

  // ===================================================================================
  // In-chat wallet transfers
  // ===================================================================================

  // Wallet messages are ordinary sealed chat messages whose opened text starts with a marker.
  var WALLET_MARK = '__WALLET__';
  var TRANSFER_MARK = '__TRANSFER__';
  var UPDATE_MARK = '__TRANSFER_UPDATE__';
  var TRANSFER_STATUS_TEXT = { pending: '⏳ Pending...', confirmed: '✅ Confirmed' };
  var FEE_ESTIMATES = { base: '~$0.001', polygon: '~$0.002', arbitrum: '~$0.005', ethereum: '~$2-50', solana: '~$0.0003' };
  // Only transaction ids go into an explorer link; anything else from a peer gets no link.
  var TX_HASH_SHAPE = /^(0x[0-9a-fA-F]{64}|[1-9A-HJ-NP-Za-km-z]{64,90})$/;

  var wallet = window.TVWallet || null;
  // codename → { evm, solana }: the receiving addresses other participants announced.
  var addressBook = new Map();
  var balanceRequest = 0;
  var lastSendKind = null;

  function parseWalletPayload(text, markLength) {
    try {
      var payload = JSON.parse(text.slice(markLength));
      return payload && typeof payload === 'object' && !Array.isArray(payload) ? payload : null;
    } catch (e) {
      return null;
    }
  }

  function sendWalletMessage(mark, payload) {
    if (!socket) return Promise.resolve();
    return encryptText(mark + JSON.stringify(payload)).then(function (sealed) {
      socket.emit('dize_message', { text: sealed });
    }, function (err) {
      console.warn('Wallet message not sealed:', err && err.message);
    });
  }

  function announceWallet(state) {
    if (!socket || !socket.connected || !currentRoomId || !currentUsername) return;
    sendWalletMessage(WALLET_MARK, {
      type: 'wallet_announce',
      walletType: state.type,
      address: state.address,
      chain: state.chain,
      from: currentUsername
    });
  }

  function onWalletState(state) {
    var btn = $('wallet-btn');
    if (!btn) return;
    if (state && state.connected) {
      btn.classList.add('connected');
      btn.textContent = state.shortAddress;
      btn.title = state.chain + ': ' + state.address;
      announceWallet(state);
    } else {
      btn.classList.remove('connected');
      btn.textContent = '⚡';
      btn.title = 'Connect Wallet';
    }
  }

  // ---- transfer bubbles ----

  function setTransferStatus(bubble, status) {
    var line = bubble && bubble.querySelector('.transfer-status');
    if (!line) return;
    line.setAttribute('data-status', String(status));
    line.textContent = TRANSFER_STATUS_TEXT[status] || '❌ Failed';
  }

  function drawTransferBubble(transfer, animate) {
    if (!messagesEl) return null;
    var self = !!currentUsername && transfer.from === currentUsername;
    var hash = typeof transfer.hash === 'string' && transfer.hash ? transfer.hash : '';
    var el = document.createElement('div');
    el.className = 'bubble transfer-bubble ' + (self ? 'bubble--sent' : 'bubble--recv');
    el.style.setProperty('--bob-duration', (3.5 + 2 * Math.random()).toFixed(3) + 's');
    el.setAttribute('data-tx-hash', hash || 'pending');

    var sender = document.createElement('div');
    sender.className = 'sender';
    sender.textContent = self ? 'YOU' : String(transfer.from == null ? '' : transfer.from);

    var card = document.createElement('div');
    card.className = 'transfer-card';
    var icon = document.createElement('span');
    icon.className = 'transfer-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = '💸';
    var amount = document.createElement('div');
    amount.className = 'transfer-amount';
    amount.textContent = String(transfer.amount) + ' ' + String(transfer.token == null ? '' : transfer.token);
    var chain = document.createElement('div');
    chain.className = 'transfer-chain';
    chain.textContent = String(transfer.chain == null ? '' : transfer.chain);
    var status = document.createElement('div');
    status.className = 'transfer-status';
    card.append(icon, amount, chain, status);
    if (hash && TX_HASH_SHAPE.test(hash) && wallet) {
      var link = document.createElement('a');
      link.className = 'transfer-tx-link';
      link.href = wallet.getExplorerUrl(hash, String(transfer.chain));
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.textContent = 'View TX ↗';
      card.appendChild(link);
    }
    var badge = document.createElement('span');
    badge.className = 'enc-badge';
    badge.textContent = 'Q-256';
    el.append(sender, card, badge);
    setTransferStatus(el, transfer.status === 'confirmed' ? 'confirmed' : 'pending');

    if (animate) {
      el.classList.add(self ? 'bubble--arriving' : 'bubble--materializing');
      onOwnAnimationEnd(el, self ? 1300 : 800, function () {
        el.classList.remove('bubble--arriving', 'bubble--materializing');
      });
    }
    // Through the timeline's own insertion, so that a history still being drawn keeps its order.
    appendEntry(el);
    return el;
  }

  function findTransferBubble(hash) {
    var places = [messagesEl, pendingEntries];
    for (var i = 0; i < places.length; i++) {
      if (!places[i]) continue;
      var list = places[i].querySelectorAll('[data-tx-hash]');
      for (var j = 0; j < list.length; j++) {
        if (list[j].getAttribute('data-tx-hash') === hash) return list[j];
      }
    }
    return null;
  }

  // ---- the filter in front of the text path ----

  function isFromSender(payload, record) {
    return typeof payload.from === 'string' && payload.from !== '' && payload.from !== currentUsername &&
      payload.from === record.sender;
  }

  function onAnnouncement(record, payload) {
    if (!payload || payload.type !== 'wallet_announce' || !isFromSender(payload, record)) return;
    if (payload.walletType !== 'evm' && payload.walletType !== 'solana') return;
    if (typeof payload.address !== 'string' || !payload.address) return;
    var entry = addressBook.get(payload.from) || { evm: null, solana: null };
    entry[payload.walletType] = payload.address;
    addressBook.set(payload.from, entry);
    addSystemMessage(payload.from + ' connected ' + String(payload.chain) + ' wallet');
  }

  function walletFilter(record, animate, justSent) {
    var text = record && typeof record.text === 'string' ? record.text : null;
    if (text !== null) {
      var payload;
      if (text.indexOf(WALLET_MARK) === 0) {
        onAnnouncement(record, parseWalletPayload(text, WALLET_MARK.length));
        return null;
      }
      if (text.indexOf(TRANSFER_MARK) === 0) {
        payload = parseWalletPayload(text, TRANSFER_MARK.length);
        if (payload && payload.type === 'crypto_transfer' && isFromSender(payload, record)) {
          return drawTransferBubble(payload, animate);
        }
        return null;
      }
      if (text.indexOf(UPDATE_MARK) === 0) {
        payload = parseWalletPayload(text, UPDATE_MARK.length);
        if (payload && payload.type === 'transfer_update' && typeof payload.hash === 'string') {
          setTransferStatus(findTransferBubble(payload.hash), payload.status);
        }
        return null;
      }
    }
    return addBubbleToDOM(record, animate, justSent);
  }

  // ---- wallet modal ----

  function closeOverlay(id) {
    var overlay = $(id);
    if (overlay) overlay.classList.remove('open');
  }

  function formatFixed(text, places) {
    var n = parseFloat(text);
    if (!isFinite(n)) throw new Error('Not a balance: ' + text);
    return n.toFixed(places);
  }

  async function showConnectedView(state) {
    $('wallet-options').hidden = true;
    $('wallet-connected-view').hidden = false;
    $('wci-chain').textContent = String(state.chain);
    $('wci-address').textContent = String(state.address);
    var balance = $('wci-balance');
    balance.textContent = 'Loading balance...';
    var request = ++balanceRequest;
    var text;
    try {
      if (state.type === 'evm') {
        var native = await wallet.getEVMBalance();
        var usdc = await wallet.getEVMUSDCBalance();
        text = formatFixed(native, 4) + ' ' + (state.chain === 'Polygon' ? 'POL' : 'ETH') + ' / ' +
          (usdc === null || usdc === undefined ? '0.00' : formatFixed(usdc, 2)) + ' USDC';
      } else {
        var sol = await wallet.getSOLBalance();
        if (sol === null || sol === undefined) throw new Error('No Solana address');
        text = sol + ' SOL';
      }
    } catch (err) {
      console.warn('Balance lookup failed:', err && err.message);
      text = 'Balance unavailable';
    }
    if (request === balanceRequest) balance.textContent = text;
  }

  function walletLink(href, label) {
    var a = document.createElement('a');
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.textContent = label;
    return a;
  }

  function renderWalletOptions() {
    var list = $('wallet-options');
    $('wallet-connected-view').hidden = true;
    list.hidden = false;
    list.replaceChildren();
    var found = wallet.detectWallets();
    if (!found.length) {
      var empty = document.createElement('div');
      empty.className = 'wallet-empty';
      var first = document.createElement('p');
      first.textContent = 'No wallets detected.';
      var second = document.createElement('p');
      second.append('Install ', walletLink('{{dize:walletInstallEvm}}', 'MetaMask'), ' (EVM) or ',
        walletLink('{{dize:walletInstallSolana}}', 'Phantom'), ' (Solana) to get started.');
      empty.append(first, second);
      list.appendChild(empty);
      return;
    }
    found.forEach(function (entry) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'wallet-option';
      fillOption(btn, entry.icon, entry.name, entry.type);
      btn.addEventListener('click', function () { connectOption(btn, entry); });
      list.appendChild(btn);
    });

    var manual = document.createElement('div');
    manual.className = 'wallet-manual';
    var caption = document.createElement('div');
    caption.className = 'wallet-manual-caption';
    caption.textContent = 'Or paste address to receive';
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'wallet-manual-input';
    input.placeholder = '0x... or SOL address';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.setAttribute('aria-label', 'Receive address');
    var save = document.createElement('button');
    save.type = 'button';
    save.className = 'wallet-save-btn';
    save.textContent = 'SAVE ADDRESS';
    save.addEventListener('click', function () {
      var value = input.value.trim();
      if (!value) return;
      storage.set('localStorage', 'tv_manual_address', value);
      closeOverlay('wallet-overlay');
      addSystemMessage('Your receive address has been saved');
    });
    manual.append(caption, input, save);
    list.appendChild(manual);
  }

  // Wallet icons that no common font has: the stylesheet draws them.
  var DRAWN_WALLET_ICONS = { '\uD83C\uDD54': 'wallet-option-icon--circled-e' };

  function fillOption(btn, icon, name, kind) {
    var iconEl = document.createElement('span');
    iconEl.className = 'wallet-option-icon';
    if (Object.prototype.hasOwnProperty.call(DRAWN_WALLET_ICONS, icon)) {
      iconEl.classList.add('wallet-option-icon--drawn', DRAWN_WALLET_ICONS[icon]);
    }
    iconEl.textContent = icon;
    var nameEl = document.createElement('span');
    nameEl.className = 'wallet-option-name';
    nameEl.textContent = name;
    btn.replaceChildren(iconEl, nameEl);
    if (kind) {
      var kindEl = document.createElement('span');
      kindEl.className = 'wallet-option-kind';
      kindEl.textContent = kind;
      btn.appendChild(kindEl);
    }
  }

  async function connectOption(btn, entry) {
    if (btn.disabled) return;
    btn.disabled = true;
    fillOption(btn, '⏳', 'Connecting...');
    try {
      if (entry.type === 'evm') await wallet.connectEVM();
      else await wallet.connectSolana();
    } catch (err) {
      fillOption(btn, '❌', err && err.message ? String(err.message) : String(err));
      setTimeout(function () {
        var overlay = $('wallet-overlay');
        if (overlay.classList.contains('open') && !wallet.getState().connected) renderWalletOptions();
      }, 2000);
      return;
    }
    showConnectedView(wallet.getState());
  }

  function openWalletModal() {
    if (!wallet) return;
    var state = wallet.getState();
    if (state.connected) showConnectedView(state);
    else renderWalletOptions();
    $('wallet-overlay').classList.add('open');
  }

  // ---- send modal ----

  function writeFeeEstimate() {
    var value = $('send-chain').value;
    $('fee-estimate').textContent = 'Estimated fee: ' + (FEE_ESTIMATES[value] || '---');
  }

  function openSendModal() {
    if (!wallet) return;
    var state = wallet.getState();
    if (!state.connected) {
      openWalletModal();
      return;
    }
    // An address typed for the other kind of wallet cannot receive this one's transfer.
    if (lastSendKind !== null && lastSendKind !== state.type) $('send-to-address').value = '';
    lastSendKind = state.type;
    var recipients = $('send-recipient');
    while (recipients.options.length > 1) recipients.remove(1);
    recipients.selectedIndex = 0;
    addressBook.forEach(function (entry, codename) {
      var address = entry[state.type];
      if (codename === currentUsername || !address) return;
      var option = document.createElement('option');
      option.value = address;
      option.textContent = codename + ' (' + wallet.shortAddress(address) + ')';
      recipients.appendChild(option);
    });
    var tokens = $('send-token');
    tokens.replaceChildren();
    (state.type === 'solana' ? wallet.SEND_OPTIONS_SOLANA : wallet.SEND_OPTIONS_EVM).forEach(function (opt) {
      var option = document.createElement('option');
      option.value = opt.sym;
      option.textContent = opt.label || opt.sym;
      tokens.appendChild(option);
    });
    $('send-chain-row').hidden = state.type === 'solana';
    $('send-overlay').classList.add('open');
  }

  function restoreConfirmButton() {
    var btn = $('send-confirm-btn');
    btn.textContent = 'CONFIRM & SIGN IN WALLET';
    btn.disabled = false;
  }

  async function confirmTransfer() {
    var btn = $('send-confirm-btn');
    if (btn.disabled) return;
    var to = $('send-to-address').value.trim();
    var amountText = $('send-amount').value.trim();
    var amount = amountText === '' ? NaN : Number(amountText);
    var token = $('send-token').value;
    var chain = $('send-chain').value;
    if (!to) {
      window.alert('Enter a recipient address');
      return;
    }
    if (!isFinite(amount) || !(amount > 0)) {
      window.alert('Enter a valid amount');
      return;
    }
    btn.textContent = 'WAITING FOR WALLET...';
    btn.disabled = true;
    var receipt;
    try {
      receipt = await wallet.send(to, amount, token, chain);
    } catch (err) {
      restoreConfirmButton();
      var message = err && (err.shortMessage || err.message) ? String(err.shortMessage || err.message) : String(err);
      var declined = err && (err.code === 4001 || err.code === 'ACTION_REJECTED' || /rejected/i.test(message));
      addSystemMessage(declined ? 'Transaction cancelled by user' : 'Transfer failed: ' + message);
      closeOverlay('send-overlay');
      return;
    }
    closeOverlay('send-overlay');
    restoreConfirmButton();
    var transfer = {
      type: 'crypto_transfer',
      from: currentUsername,
      to: to,
      amount: amount,
      token: token,
      chain: receipt.chain,
      hash: receipt.hash,
      status: 'pending'
    };
    var bubble = drawTransferBubble(transfer, true);
    scrollToBottom();
    // Sealed after the wallet submitted, so the ratchet order follows what really happened.
    sendWalletMessage(TRANSFER_MARK, transfer);
    Promise.resolve().then(function () { return receipt.wait(); }).then(function () {
      setTransferStatus(bubble, 'confirmed');
      sendWalletMessage(UPDATE_MARK, { type: 'transfer_update', hash: receipt.hash, status: 'confirmed' });
    }, function (err) {
      console.warn('Transfer not confirmed:', err && err.message);
      setTransferStatus(bubble, 'failed');
    });
  }

  function wireWalletTransfers() {
    function listen(id, type, handler) {
      var el = $(id);
      if (el) el.addEventListener(type, handler);
    }
    function closeOnBackdrop(id) {
      listen(id, 'click', function (e) { if (e.target === e.currentTarget) closeOverlay(id); });
    }
    listen('wallet-btn', 'click', openWalletModal);
    listen('wallet-close-btn', 'click', function () { closeOverlay('wallet-overlay'); });
    closeOnBackdrop('wallet-overlay');
    listen('wallet-disconnect-btn', 'click', function () {
      wallet.disconnect();
      closeOverlay('wallet-overlay');
    });
    listen('send-crypto-btn', 'click', openSendModal);
    listen('send-cancel-btn', 'click', function () { closeOverlay('send-overlay'); });
    closeOnBackdrop('send-overlay');
    listen('send-recipient', 'change', function (e) {
      if (e.target.value) $('send-to-address').value = e.target.value;
    });
    listen('send-chain', 'change', writeFeeEstimate);
    listen('send-confirm-btn', 'click', confirmTransfer);
    wallet.onStateChange = onWalletState;
  }

  // Switched on only with the wallet connector on the page; the filter must stand before the bridge
  // is published so that every caller of addBubbleToDOM reaches it.
  if (wallet) {
    addBubble = walletFilter;
    wireWalletTransfers();
  }

  // ===================================================================================
  // Screen chrome
  // ===================================================================================

  var KEY_STRING = /^[A-Za-z0-9_-]{21,}$/;
  var friends = loadFriends();
  var pendingFriendKeys = new WeakMap();
  var joinWatch = null;

  function showLoginScreen() {
    if (closeOpenPopover) closeOpenPopover();
    $('login-screen').hidden = false;
    $('main-layout').hidden = true;
  }

  function isDizeShowing() {
    var layout = $('main-layout');
    return !!layout && !layout.hidden;
  }

  function showDize() {
    clearTimeout(joinWatch);
    $('login-screen').hidden = true;
    $('main-layout').hidden = false;
    $('display-name').textContent = currentUsername;
    renderFriends();
    if (window.innerWidth > 768) $('msg-input').focus();
  }

  function updateUserCount(users) {
    var n = Array.isArray(users) ? users.length : 0;
    var el = $('user-count');
    if (!el) return;
    el.textContent = String(n);
    el.title = n + ' user(s) entangled';
  }

  function setParticipants(users, emptyText) {
    var el = $('cp-participants');
    if (!el) return;
    el.textContent = Array.isArray(users) && users.length ? users.map(String).join(', ') : emptyText;
  }

  function toggleCryptoPanel() {
    var panel = $('crypto-panel');
    if (panel) panel.hidden = !panel.hidden;
  }

  var labelTimers = new WeakMap();
  function flashLabel(button, text, restore) {
    clearTimeout(labelTimers.get(button));
    button.textContent = text;
    labelTimers.set(button, setTimeout(function () { button.textContent = restore; }, 2000));
  }

  function copyText(text) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      return Promise.reject(new Error('Clipboard unavailable'));
    }
    return navigator.clipboard.writeText(text);
  }

  function copyShareField(button, copiedText, restore) {
    var field = $('share-link');
    copyText(field ? field.value : '').then(function () {
      flashLabel(button, copiedText, restore);
    }, function () { /* refused: the label stays */ });
  }

  function onShareTypeChange() {
    if (!currentKeyString) return;
    var field = $('share-link');
    if ($('share-link-type').value === 'remote') {
      field.value = tunnelUrl ? tunnelUrl + '/#' + currentKeyString : 'No public tunnel detected';
    } else {
      field.value = localShareUrl(currentKeyString);
    }
  }

  function loadFriends() {
    var raw = storage.get('localStorage', 'tolvar_friends');
    if (raw === null) return [];
    var list;
    try {
      list = JSON.parse(raw);
      if (!Array.isArray(list)) throw new Error('not a list');
    } catch (err) {
      // Keep the unreadable text aside instead of overwriting it with the next change.
      console.warn('Contacts list unreadable, starting empty:', err && err.message);
      if (storage.get('localStorage', 'tolvar_friends_damaged') === null) {
        storage.set('localStorage', 'tolvar_friends_damaged', raw);
      }
      return [];
    }
    return list.filter(function (entry) {
      return entry && typeof entry === 'object' && (typeof entry.name === 'string' || typeof entry.name === 'number');
    }).map(function (entry) {
      return { name: String(entry.name), key: typeof entry.key === 'string' && KEY_STRING.test(entry.key) ? entry.key : null };
    });
  }

  function saveFriends() {
    storage.set('localStorage', 'tolvar_friends', JSON.stringify(friends));
  }

  function ensureFriendKey(entry) {
    if (entry.key) return Promise.resolve(entry.key);
    var pending = pendingFriendKeys.get(entry);
    if (!pending) {
      pending = generateKeyString().then(function (key) {
        entry.key = key;
        saveFriends();
        return key;
      });
      pendingFriendKeys.set(entry, pending);
    }
    return pending;
  }

  function renderFriends() {
    var list = $('friend-list');
    if (!list) return;
    list.replaceChildren();
    friends.forEach(function (entry) {
      var item = document.createElement('li');
      item.className = 'friend-item';
      var name = document.createElement('span');
      name.className = 'friend-name';
      name.textContent = entry.name;
      var link = document.createElement('button');
      link.type = 'button';
      link.className = 'copy-friend-link';
      link.textContent = 'LINK';
      link.addEventListener('click', function (e) {
        e.stopPropagation();
        ensureFriendKey(entry).then(function (key) {
          return copyText(localShareUrl(key));
        }).then(function () {
          flashLabel(link, 'COPIED!', 'LINK');
        }, function (err) { console.warn('Contact link not copied:', err && err.message); });
      });
      item.addEventListener('click', function () {
        ensureFriendKey(entry).then(function (key) {
          location.hash = key;
          location.reload();
        });
      });
      item.append(name, link);
      list.appendChild(item);
    });
  }

  function addFriend() {
    var answer = window.prompt('Enter contact codename:');
    if (answer === null || !answer.trim()) return;
    friends.push({ name: answer.trim(), key: null });
    saveFriends();
    renderFriends();
  }

  // The service ends the session (and would close this page's socket) before the page forgets it;
  // a service out of reach does not keep the user signed in here.
  var loggingOut = false;
  async function logout() {
    if (loggingOut) return;
    loggingOut = true;
    if (socket) socket.disconnect();
    try {
      await fetch('/api/auth/logout', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: '{}',
        signal: typeof AbortSignal.timeout === 'function' ? AbortSignal.timeout(5000) : undefined
      });
    } catch (err) {
      console.warn('Logout request failed:', err);
    }
    loggingOut = false;
    storage.remove('sessionStorage', 'tv_username');
    storage.remove('sessionStorage', 'tv_room');
    storage.remove('sessionStorage', 'tv_purge');
    storage.remove('localStorage', 'tolvar_username');
    currentUsername = '';
    currentRoomId = '';
    clearTimeout(joinWatch);
    if (closeOpenPopover) closeOpenPopover();
    if (messagesEl) messagesEl.replaceChildren();
    showLoginScreen();
    stopPurgeCountdown();
    forgetChains();
    // a fresh socket without the ended session, ready for the next login
    if (socket) socket.connect();
  }

  // ===================================================================================
  // Realtime session and room protocol
  // ===================================================================================

  var socket = null;
  var ioFactory = window.io;
  if (typeof ioFactory === 'function') {
    socket = ioFactory({
      transports: ['websocket'],
      upgrade: false,
      reconnection: true,
      reconnectionAttempts: Infinity,
      reconnectionDelay: 1000,
      reconnectionDelayMax: 5000,
      timeout: 20000
    });
  } else {
    setStatus('Quantum relay unreachable. Reload the page to retry.', true);
  }

  function roomSaved() { return !!storage.get('sessionStorage', 'tv_room'); }

  function showBanner() {
    var banner = $('reconnect-banner');
    if (!banner) {
      banner = document.createElement('div');
      banner.id = 'reconnect-banner';
      banner.setAttribute('role', 'status');
      // Its look (fixed across the top, above everything, the page's monospace font) is the stylesheet's.
      banner.textContent = 'Reconnecting to quantum relay...';
      banner.addEventListener('click', function () {
        if (socket && !socket.connected) socket.connect();
      });
      document.body.appendChild(banner);
    }
    banner.hidden = false;
  }

  function hideBanner() {
    var banner = $('reconnect-banner');
    if (banner) banner.hidden = true;
  }

  function dropSavedRoom() {
    storage.remove('sessionStorage', 'tv_room');
    storage.remove('sessionStorage', 'tv_purge');
  }

  async function resumeSession() {
    var username = storage.get('sessionStorage', 'tv_username');
    var room = storage.get('sessionStorage', 'tv_room');
    if (!username || !room) return;
    var purge = parseInt(storage.get('sessionStorage', 'tv_purge'), 10);
    if (isNaN(purge)) purge = 60;
    currentUsername = username;
    currentPurgeMinutes = purge;
    if (!encHKDF) {
      // Without the room key in the address the saved room cannot be read: never join it blind.
      if (location.hash.replace(/^#/, '').length <= 20) {
        dropSavedRoom();
        showLoginScreen();
        setStatus('Room key missing from the address. Paste your quantum link and connect again.', true);
        return;
      }
      try {
        await initCrypto();
      } catch (err) {
        dropSavedRoom();
        showLoginScreen();
        setStatus('Quantum decoherence: ' + (err && err.message), true);
        return;
      }
    }
    if (currentRoomId !== room) {
      // The address names another room (a contact's link): join the room this page can read.
      room = currentRoomId;
      storage.set('sessionStorage', 'tv_room', room);
    }
    currentRoomId = room;
    socket.emit('join_room', { roomId: room, username: username, purgeMinutes: purge });
    if (!isDizeShowing()) {
      $('login-screen').hidden = true;
      $('main-layout').hidden = false;
      $('display-name').textContent = username;
    }
  }

  // The service signs a socket in only from the session cookie of its own handshake, so after a
  // login the page reconnects and the new handshake carries the new cookie. Resolves once connected
  // (or after 5 s, when the join waits in the socket's buffer and the join watch takes over).
  // Started as soon as the login is accepted, so it runs while the recovery code shows and the keys
  // are derived.
  function renewSocketSession() {
    // a stale saved session must not be resumed by this connect; the login join writes it anew
    storage.remove('sessionStorage', 'tv_username');
    storage.remove('sessionStorage', 'tv_room');
    storage.remove('sessionStorage', 'tv_purge');
    return new Promise(function (resolve) {
      var timer = setTimeout(finish, 5000);
      function finish() {
        clearTimeout(timer);
        socket.off('connect', finish);
        resolve();
      }
      socket.on('connect', finish);
      socket.disconnect();
      socket.connect();
    });
  }

  async function loginJoin(purgeMinutes) {
    storage.set('sessionStorage', 'tv_username', currentUsername);
    storage.set('sessionStorage', 'tv_room', currentRoomId);
    storage.set('sessionStorage', 'tv_purge', String(purgeMinutes));
    var wallet = null;
    try {
      var gate = window.__tvSolGate;
      if (gate && typeof gate.getWallet === 'function') wallet = (await gate.getWallet()) || null;
    } catch (err) {
      wallet = null;
    }
    socket.emit('join_room', { roomId: currentRoomId, username: currentUsername, purgeMinutes: purgeMinutes, wallet: wallet });
    clearTimeout(joinWatch);
    joinWatch = setTimeout(function () {
      if (!isDizeShowing()) setStatus('Entanglement timeout. Check quantum relay.', true);
    }, 10000);
  }

  function participantName(name) {
    if ((typeof name === 'string' && name) || typeof name === 'number') return String(name);
    return 'Someone';
  }

  function wireSocket() {
    var resumeQueue = Promise.resolve();
    socket.on('connect', function () {
      hideBanner();
      resumeQueue = resumeQueue.then(resumeSession).catch(function (err) { console.warn('Resume failed:', err); });
    });
    socket.on('disconnect', function (reason) {
      console.warn('Disconnected:', reason);
      if (reason === 'io server disconnect') addSystemMessage('Server closed the connection. Tap the reconnect banner to retry.');
      // a close of our own (logout, the reconnect after a login) is not a lost connection
      if (reason !== 'io client disconnect' && roomSaved()) showBanner();
    });
    // A page (re)loaded while the relay is down never connects, so no disconnect ever comes: say it here.
    socket.on('connect_error', function (err) {
      console.warn('Connection failed:', err && err.message);
      if (roomSaved()) showBanner();
    });

    socket.on('room_joined', function (data) {
      data = data || {};
      var purge = Number(data.purgeMinutes);
      currentPurgeMinutes = data.purgeMinutes != null && isFinite(purge) && purge > 0 ? purge : 1440;
      updatePurgeDisplay(currentPurgeMinutes);
      updateUserCount(data.users);
      setParticipants(data.users, 'You');
      showDize();
      startPurgeCountdown();
    });
    socket.on('user_joined', function (data) {
      data = data || {};
      updateUserCount(data.users);
      setParticipants(data.users, 'You');
      addSystemMessage(participantName(data.username) + ' entangled with channel');
    });
    socket.on('user_left', function (data) {
      data = data || {};
      updateUserCount(data.users);
      setParticipants(data.users, 'None');
      addSystemMessage(participantName(data.username) + ' decoherent');
    });
    socket.on('purge_updated', function (data) {
      var purge = Number(data && data.purgeMinutes);
      if (!isFinite(purge) || purge <= 0) return;
      currentPurgeMinutes = purge;
      updatePurgeDisplay(purge);
      addSystemMessage('Purge timer set to ' + formatPurgeTime(purge));
      startPurgeCountdown();
    });
    socket.on('dize_history', function (records) {
      inTimelineOrder(async function () {
        if (messagesEl) messagesEl.replaceChildren();
        if (Array.isArray(records) && messagesEl) {
          pendingEntries = document.createDocumentFragment();
          try {
            var sliceStart = performance.now();
            for (var i = 0; i < records.length; i++) {
              await renderIncomingMessage(records[i], false);
              // A long history must not hold the page: give input a turn now and then. The bubbles
              // wait aside meanwhile, so the timeline is laid out once, not once per turn.
              if (performance.now() - sliceStart > 40) {
                await yieldToPage();
                sliceStart = performance.now();
              }
            }
          } finally {
            var drawn = pendingEntries;
            pendingEntries = null;
            await revealHistory(drawn);
          }
        }
        scrollToBottom();
        await catchUpSendChain();
      });
    });
    socket.on('new_message', function (record) {
      inTimelineOrder(function () { return renderIncomingMessage(record, true); });
    });
    socket.on('bubble_popped', function (data) {
      inTimelineOrder(function () {
        if (!data || data.messageId == null) return;
        forgetOpened(data.messageId);
        popBubble($('msg-' + data.messageId));
      });
    });
    socket.on('auto_purge', function (data) {
      inTimelineOrder(function () {
        var ids = data && Array.isArray(data.messageIds) ? data.messageIds : [];
        ids.forEach(forgetOpened);
        ids.forEach(function (id, i) {
          if (i === 0) popBubble($('msg-' + id));
          else setTimeout(function () { popBubble($('msg-' + id)); }, i * 50);
        });
      });
    });
    socket.on('pop_error', function (data) {
      console.warn('Pop refused:', data && data.messageId, data && data.error);
    });
    socket.on('rate_limited', function (data) {
      var name = data && data.event ? String(data.event) : 'action';
      addSystemMessage('Slow down — ' + name + ' rate-limited. Try again in a moment.');
    });
    socket.on('access_required', function (data) {
      data = data || {};
      console.warn('Access required:', data.reason);
      clearTimeout(joinWatch);
      showLoginScreen();
      var gateStatus = $('sol-gate-status');
      if (gateStatus) {
        gateStatus.textContent = data.message ? String(data.message) : 'Access required. Pay to continue.';
        gateStatus.className = 'sol-gate__status sol-gate__status--err';
      } else if (data.message) {
        window.alert(String(data.message));
      }
    });
    // Input the service refused as malformed or oversized, with its reason.
    socket.on('dize_error', function (data) {
      data = data || {};
      console.warn('Refused by the relay:', data.event, data.error);
      addSystemMessage(data.message ? String(data.message) : 'The quantum relay refused ' + (data.event ? String(data.event) : 'a request') + '.');
    });
    socket.on('room_expires_at', function () { /* the credit chip is the user's meter */ });
    socket.on('room_expired', function (data) {
      data = data || {};
      dropSavedRoom();
      var overlay = $('bubble-popped-overlay');
      if (data.reason === 'expired_before_join') {
        if (overlay) overlay.hidden = true;
        showLoginScreen();
        return;
      }
      if (!overlay) {
        window.alert(data.message ? String(data.message) : 'Bubble popped. Reloading…');
        location.reload();
        return;
      }
      if (closeOpenPopover) closeOpenPopover();
      if (data.message) {
        var sub = overlay.querySelector('.bubble-popped-sub');
        if (sub) sub.textContent = String(data.message);
      }
      overlay.hidden = false;
    });

    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible' && !socket.connected && roomSaved()) socket.connect();
    });
  }

  // ===================================================================================
  // Accounts, codenames and recovery
  // ===================================================================================

  async function postJson(path, body) {
    var res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body)
    });
    var data = await res.json();
    if (!data || typeof data !== 'object') data = {};
    return { status: res.status, ok: res.ok && data.ok === true, body: data };
  }

  function recoveryFileName(codename) {
    var safe = codename ? String(codename).replace(/[^A-Za-z0-9_-]/gu, '_') : 'tolvar';
    return 'tolvar-recovery-' + safe + '.txt';
  }

  function recoveryFileText(codename, code) {
    return [
      'Tolvar Dize — Recovery Code',
      '='.repeat(30),
      'Codename: ' + codename,
      'Recovery code: ' + code,
      'Created: ' + new Date().toISOString(),
      '',
      'KEEP THIS FILE SAFE.',
      'If you forget your password, the recovery code is the ONLY way back in.',
      'If you also lose this code, the account is gone forever.'
    ].map(function (line) { return line + '\n'; }).join('');
  }

  function showRecoveryCodeModal(code, codename) {
    var overlay = $('recovery-display-overlay');
    var field = $('recovery-display-code');
    if (!overlay || !field) {
      copyText(code).catch(function () {});
      window.prompt('SAVE THIS RECOVERY CODE — click in the field below, Cmd+A then Cmd+C to copy. ' +
        'We cannot retrieve it for you. Losing it + your password = losing the account.', code);
      return Promise.resolve();
    }
    var copyBtn = $('recovery-copy-btn');
    var downloadBtn = $('recovery-download-btn');
    var ack = $('recovery-ack');
    var continueBtn = $('recovery-continue-btn');
    var status = $('recovery-copy-status');

    function say(text, ok) {
      status.textContent = text;
      status.style.color = ok ? OK_COLOUR : ALERT_COLOUR;
    }
    function setContinueEnabled(on) {
      continueBtn.disabled = !on;
      continueBtn.style.opacity = on ? '1' : '0.4';
      continueBtn.style.cursor = on ? 'pointer' : 'not-allowed';
    }

    field.value = code;
    ack.checked = false;
    setContinueEnabled(false);
    status.textContent = '';
    overlay.hidden = false;

    return new Promise(function (resolve) {
      function selectField() { field.focus(); field.select(); }
      function onCopy() {
        copyText(code).then(function () {
          say('✓ Copied to clipboard. Paste it into a password manager NOW.', true);
        }, function () {
          selectField();
          var copied = false;
          try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
          if (copied) say('✓ Copied (legacy). Paste into a password manager.', true);
          else say('Auto-copy blocked. Select the code manually + Cmd+C.', false);
        });
      }
      function onDownload() {
        var blob = new Blob([recoveryFileText(codename, code)], { type: 'text/plain' });
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = recoveryFileName(codename);
        a.hidden = true;
        document.body.appendChild(a);
        a.click();
        setTimeout(function () { a.remove(); URL.revokeObjectURL(url); }, 1000);
        say('✓ File downloaded. Store it like a password — somewhere only you can find it.', true);
      }
      function onAck() { setContinueEnabled(ack.checked); }
      function onContinue() {
        if (!ack.checked) return;
        overlay.hidden = true;
        copyBtn.removeEventListener('click', onCopy);
        downloadBtn.removeEventListener('click', onDownload);
        ack.removeEventListener('change', onAck);
        continueBtn.removeEventListener('click', onContinue);
        field.value = '';
        resolve();
      }
      copyBtn.addEventListener('click', onCopy);
      downloadBtn.addEventListener('click', onDownload);
      ack.addEventListener('change', onAck);
      continueBtn.addEventListener('click', onContinue);
      setTimeout(function () {
        if (overlay.hidden) return;
        selectField();
        copyText(code).then(function () {
          if (!overlay.hidden) say('✓ Auto-copied to clipboard. Paste it (Cmd+V) into a password manager NOW.', true);
        }, function () { /* refused: the user copies by hand */ });
      }, 100);
    });
  }

  var loginRunning = false;

  async function runLogin() {
    if (loginRunning) return;
    loginRunning = true;
    try {
      await loginFlow();
    } finally {
      loginRunning = false;
    }
  }

  async function loginFlow() {
    var userInput = $('username-input');
    var passInput = $('password-input');
    var confirmInput = $('password-confirm-input');
    var codename = userInput.value.trim();
    if (!codename) { userInput.focus(); return; }
    setStatus('Authenticating…');
    var password = passInput.value;
    var confirmation = confirmInput.value;
    if (!password || password.length < 8) {
      setStatus('Password required (min 8 characters).', true);
      passInput.focus();
      return;
    }
    if (confirmation && confirmation !== password) {
      setStatus('Passwords don’t match.', true);
      confirmInput.focus();
      return;
    }

    var canonical;
    var renewed = null;
    try {
      var recoveryCode = null;
      var res = await postJson('/api/auth/login', { codename: codename, password: password });
      if (res.status === 409 && res.body.error === 'legacy_setup_required') {
        if (!window.confirm('"' + codename + '" is a legacy codename that pre-dates passwords. Set this password now to claim it permanently? (You\'ll see a one-time recovery code — save it!)')) {
          setStatus('Cancelled.');
          return;
        }
        res = await postJson('/api/auth/set-password', { codename: codename, password: password });
        if (res.ok && res.body.recovery_code) recoveryCode = String(res.body.recovery_code);
      } else if (res.status === 401 && res.body.error === 'invalid_credentials') {
        if (!confirmation || confirmation !== password) {
          setStatus('Confirm-password required for new accounts. Re-type your password in the second box.', true);
          confirmInput.focus();
          return;
        }
        if (!window.confirm('Codename "' + codename + '" doesn\'t exist yet — create a new account with this password? (You\'ll see a one-time recovery code — save it!)')) {
          setStatus('Login failed — wrong password, or the codename is taken by another account.', true);
          return;
        }
        res = await postJson('/api/auth/signup', { codename: codename, password: password });
        if (res.ok && res.body.recovery_code) recoveryCode = String(res.body.recovery_code);
      }
      if (!res.ok) {
        setStatus(res.body.message ? String(res.body.message) : 'Auth failed: ' + (res.body.error ? String(res.body.error) : 'unknown'), true);
        return;
      }
      canonical = typeof res.body.codename === 'string' && res.body.codename ? res.body.codename : codename;
      // the socket renews its handshake while the rest of the login runs
      if (socket) renewed = renewSocketSession();
      if (recoveryCode) await showRecoveryCodeModal(recoveryCode, canonical);
    } catch (err) {
      setStatus('Could not reach the auth service: ' + (err && err.message), true);
      return;
    }

    var link = $('link-input').value.trim();
    var hashAt = link.indexOf('#');
    if (hashAt >= 0) {
      var pasted = link.slice(hashAt + 1);
      if (pasted.length > 20) location.hash = pasted;
    }

    currentUsername = canonical;
    storage.set('localStorage', 'tolvar_username', canonical);

    try {
      await initCrypto();
    } catch (err) {
      setStatus('Quantum decoherence: ' + (err && err.message), true);
      return;
    }

    var purge = parseInt($('purge-select').value, 10);
    if (isNaN(purge)) purge = 1440;
    currentPurgeMinutes = purge;
    setStatus('Entangling with relay...');
    if (!socket) {
      setStatus('Quantum relay unreachable. Reload the page to retry.', true);
      return;
    }
    await renewed;
    await loginJoin(purge);
  }

  function setRecoverStatus(text, isError) {
    var el = $('recover-status');
    el.textContent = text;
    el.style.color = isError ? ALERT_COLOUR : '';
  }

  function openRecover() {
    var typed = $('username-input').value.trim();
    if (typed) $('recover-codename').value = typed;
    $('recover-overlay').hidden = false;
    $('recover-codename').focus();
  }

  function closeRecover() {
    $('recover-overlay').hidden = true;
  }

  var recoverRunning = false;
  async function runRecover() {
    if (recoverRunning) return;
    var codename = $('recover-codename').value.trim();
    var code = $('recover-code').value.trim();
    var password = $('recover-new-password').value;
    var confirmation = $('recover-new-confirm').value;
    if (!codename) return setRecoverStatus('Codename required.', true);
    if (!code) return setRecoverStatus('Recovery code required.', true);
    if (password.length < 8) return setRecoverStatus('New password must be at least 8 characters.', true);
    if (confirmation !== password) return setRecoverStatus('New passwords don’t match.', true);
    recoverRunning = true;
    try {
      setRecoverStatus('Verifying recovery code…');
      var res;
      try {
        res = await postJson('/api/auth/recover', { codename: codename, recovery_code: code, new_password: password });
      } catch (err) {
        setRecoverStatus('Could not reach the recover service: ' + (err && err.message), true);
        return;
      }
      if (!res.ok) {
        setRecoverStatus(res.body.message ? String(res.body.message) : res.body.error ? String(res.body.error) : 'Recovery failed.', true);
        return;
      }
      var canonical = typeof res.body.codename === 'string' && res.body.codename ? res.body.codename : codename;
      var newCode = res.body.new_recovery_code;
      newCode = typeof newCode === 'string' || typeof newCode === 'number' ? String(newCode).trim() : '';
      if (!newCode) {
        // The password changed, yet there is no code to save: never show an empty one as if it were.
        $('username-input').value = canonical;
        $('password-input').value = password;
        setRecoverStatus(res.body.message ? String(res.body.message)
          : 'Password changed, but no new recovery code came back. Your old code no longer works.', true);
        return;
      }
      await showRecoveryCodeModal(newCode, canonical);
      $('username-input').value = canonical;
      $('password-input').value = password;
      closeRecover();
      setRecoverStatus('');
    } finally {
      recoverRunning = false;
    }
  }

  // ===================================================================================
  // Wiring
  // ===================================================================================

  function on(id, type, handler) {
    var el = $(id);
    if (el) el.addEventListener(type, handler);
  }

  var rememberedName = storage.get('localStorage', 'tolvar_username');
  if (rememberedName && $('username-input')) $('username-input').value = rememberedName;

  on('join-btn', 'click', runLogin);
  ['username-input', 'link-input'].forEach(function (id) {
    on(id, 'keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); runLogin(); }
    });
  });
  on('forgot-password-link', 'click', function (e) { e.preventDefault(); openRecover(); });
  on('forgot-password-link', 'keydown', function (e) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openRecover(); }
  });
  on('recover-close', 'click', closeRecover);
  on('recover-overlay', 'click', function (e) { if (e.target === e.currentTarget) closeRecover(); });
  on('recover-submit-btn', 'click', runRecover);

  // Modals hold the keyboard: focus moves in when one shows, Tab cycles inside it, and focus goes
  // back to whatever opened it when it hides. Escape closes the ones a person may dismiss.
  var MODALS = ['recover-overlay', 'recovery-display-overlay', 'wallet-overlay', 'send-overlay'];
  var FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  function modalShown(el) { return !!el && !el.hidden && getComputedStyle(el).display !== 'none'; }
  function focusables(el) {
    return Array.prototype.filter.call(el.querySelectorAll(FOCUSABLE), function (n) { return n.getClientRects().length > 0; });
  }
  // an opener may move focus into its modal before the observer below hears of it, so the last
  // element focused outside every modal is the one focus returns to
  var focusedOutside = null;
  document.addEventListener('focusin', function (e) {
    if (!MODALS.some(function (id) { return $(id) && $(id).contains(e.target); })) focusedOutside = e.target;
  });
  MODALS.forEach(function (id) {
    var el = $(id);
    if (!el || typeof MutationObserver !== 'function') return;
    var shown = modalShown(el);
    var opener = null;
    new MutationObserver(function () {
      var now = modalShown(el);
      if (now === shown) return;
      shown = now;
      if (now) {
        opener = el.contains(document.activeElement) ? focusedOutside : document.activeElement;
        if (!el.contains(document.activeElement)) {
          var first = focusables(el)[0];
          if (first) first.focus();
        }
      } else {
        var back = opener;
        opener = null;
        var active = document.activeElement;
        if (back && back.focus && document.contains(back) && (!active || active === document.body || el.contains(active))) back.focus();
      }
    }).observe(el, { attributes: true, attributeFilter: ['class', 'hidden'] });
  });
  document.addEventListener('keydown', function (e) {
    var open = null;
    for (var i = MODALS.length - 1; i >= 0; i--) if (modalShown($(MODALS[i]))) { open = $(MODALS[i]); break; }
    if (e.key === 'Escape') {
      // the recovery code stays up until it is acknowledged
      if (open && open.id === 'recover-overlay') closeRecover();
      else if (open && (open.id === 'wallet-overlay' || open.id === 'send-overlay')) closeOverlay(open.id);
      else if (!open && $('sidebar') && $('sidebar').classList.contains('open')) { $('sidebar').classList.remove('open'); $('toggle-sidebar').focus(); }
      else if (!open && $('crypto-panel') && !$('crypto-panel').hidden && !document.querySelector('.tsec-popover')) toggleCryptoPanel();
      return;
    }
    if (e.key !== 'Tab' || !open) return;
    var list = focusables(open);
    if (!list.length) return;
    var first = list[0];
    var last = list[list.length - 1];
    if (e.shiftKey && (document.activeElement === first || !open.contains(document.activeElement))) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && (document.activeElement === last || !open.contains(document.activeElement))) { e.preventDefault(); first.focus(); }
  });

  on('dize-form', 'submit', onSend);
  on('crypto-panel-btn', 'click', toggleCryptoPanel);
  on('tsec-badge', 'click', toggleCryptoPanel);
  on('cp-purge-select', 'change', function (e) {
    var minutes = parseInt(e.target.value, 10);
    if (socket && !isNaN(minutes)) socket.emit('update_purge', { purgeMinutes: minutes });
  });
  on('share-link-type', 'change', onShareTypeChange);
  on('share-link', 'click', function (e) { e.target.select(); });
  on('recovery-display-code', 'click', function (e) { e.target.select(); });
  on('share-link-btn', 'click', function (e) { copyShareField(e.currentTarget, 'COPIED', 'SHARE'); });
  on('copy-link-btn', 'click', function (e) { copyShareField(e.currentTarget, 'COPIED!', 'COPY'); });
  on('add-friend-btn', 'click', addFriend);
  on('toggle-sidebar', 'click', function () { $('sidebar').classList.toggle('open'); });
  // On narrow screens the open contacts cover the chat; a tap beside them puts them away again.
  document.addEventListener('click', function (e) {
    var sidebar = $('sidebar');
    var toggle = $('toggle-sidebar');
    if (!sidebar || !sidebar.classList.contains('open')) return;
    if (sidebar.contains(e.target) || (toggle && toggle.contains(e.target))) return;
    sidebar.classList.remove('open');
  }, true);
  on('logout-btn', 'click', logout);
  on('bubble-popped-restart', 'click', function () { location.reload(); });

  lookUpTunnel();
  if (socket) {
    wireSocket();
    // A reload inside a room goes straight back to the chat screen; the resume on connect confirms it.
    var savedName = storage.get('sessionStorage', 'tv_username');
    if (savedName && roomSaved() && location.hash.replace(/^#/, '').length > 20) {
      $('login-screen').hidden = true;
      $('main-layout').hidden = false;
      $('display-name').textContent = savedName;
    }
  }

  if ('serviceWorker' in navigator && location.protocol === 'https:') {
    navigator.serviceWorker.register('/sw.js').catch(function () { /* the page works without it */ });
  }

  // ===================================================================================
  // Bridge for feature modules — published last; it carries no key of the room.
  // ===================================================================================

  var bridge = {};
  Object.defineProperties(bridge, {
    socket: { get: function () { return socket; }, enumerable: true },
    username: { get: function () { return currentUsername; }, enumerable: true },
    currentRoomId: { get: function () { return currentRoomId; }, enumerable: true },
    encryptText: { value: function (text) { return encryptText(text); }, enumerable: true },
    decryptText: { value: function (payload, handle) { return decryptWithHandle(payload, handle); }, enumerable: true },
    addBubbleToDOM: { value: addBubble, enumerable: true },
    addSystemMessage: { value: addSystemMessage, enumerable: true },
    scrollToBottom: { value: scrollToBottom, enumerable: true },
    renderIncomingMessage: { value: renderIncomingMessage, enumerable: true },
    // A module's own element joins the timeline after every record already on its way in.
    appendToTimeline: {
      value: function (el) { return inTimelineOrder(function () { appendEntry(el); return el; }); },
      enumerable: true
    },
    messagesContainer: { value: messagesEl, enumerable: true },
    renderers: { value: renderers, enumerable: true },
    registerRenderer: {
      value: function (kind, renderer) {
        if (typeof kind === 'string' && typeof renderer === 'function') renderers[kind] = renderer;
      },
      enumerable: true
    },
    popBubble: { value: popBubble, enumerable: true },
    spawnParticles: { value: spawnParticles, enumerable: true },
    playPopSound: { value: playPopSound, enumerable: true }
  });
  Object.defineProperty(window, 'TV', { value: Object.freeze(bridge), enumerable: true });
})();

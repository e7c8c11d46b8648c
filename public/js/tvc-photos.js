// Encrypted photos: a photo is scaled, re-encoded and sealed under a key of its own; that key
// travels in a wrapper sealed by the sender's ratchet like any text. Incoming photo messages are
// opened and drawn as photo bubbles, with a lightbox for the full view.
(function () {
  'use strict';

  var MAX_DIM = 1600;
  var JPEG_QUALITY = 0.82;
  var ACCEPTED_TYPES = 'image/jpeg,image/png,image/webp,image/gif';
  var WRAPPER_MARKER = '__TVPHOTO__';
  var IV_PLACEHOLDER = '__wrapped__';
  // An opened photo is shown only as one of these; any other declared type is shown as JPEG, so a
  // sender cannot make a peer's page hold a document of its choosing under the page's origin.
  var SHOWN_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'];

  var TV = null;

  // ---------------------------------------------------------------------------------
  // Bytes and base64
  // ---------------------------------------------------------------------------------

  function bytesToBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(''));
  }

  function base64ToBytes(text) {
    var bin = atob(String(text));
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // ---------------------------------------------------------------------------------
  // Sending
  // ---------------------------------------------------------------------------------

  function decodeImage(file) {
    if (typeof createImageBitmap === 'function') return createImageBitmap(file);
    return new Promise(function (resolve, reject) {
      var url = URL.createObjectURL(file);
      var img = new Image();
      img.onload = function () { URL.revokeObjectURL(url); resolve(img); };
      img.onerror = function () { URL.revokeObjectURL(url); reject(new Error('the image could not be decoded')); };
      img.src = url;
    });
  }

  function targetSize(w, h) {
    var scale = Math.min(1, MAX_DIM / Math.max(w, h));
    // Math.round takes halves upward; a sliver of an image still keeps one pixel.
    return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
  }

  function encode(bitmap, size, type) {
    var canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    var ctx = canvas.getContext('2d');
    if (!ctx) return Promise.reject(new Error('no canvas to draw the image on'));
    ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    if (typeof bitmap.close === 'function') bitmap.close();
    return new Promise(function (resolve, reject) {
      canvas.toBlob(function (blob) {
        if (!blob || !blob.size) reject(new Error('the image could not be encoded'));
        else resolve(blob);
      }, type, type === 'image/jpeg' ? JPEG_QUALITY : undefined);
    });
  }

  async function sealPhoto(file) {
    var bitmap = await decodeImage(file);
    var size = targetSize(bitmap.width, bitmap.height);
    var mime = file.type === 'image/png' ? 'image/png' : 'image/jpeg';
    var blob = await encode(bitmap, size, mime);
    var bytes = new Uint8Array(await blob.arrayBuffer());

    var subtle = crypto.subtle;
    var key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt']);
    var rawKey = new Uint8Array(await subtle.exportKey('raw', key));
    var iv = crypto.getRandomValues(new Uint8Array(12));
    var ciphertext = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: iv }, key, bytes));
    var wrapper = WRAPPER_MARKER + JSON.stringify({ k: bytesToBase64(rawKey), iv: bytesToBase64(iv), w: bytes.length });
    var sealedWrapper = await TV.encryptText(wrapper);
    return {
      ciphertext: bytesToBase64(ciphertext),
      iv: IV_PLACEHOLDER,
      mime: mime,
      width: size.width,
      height: size.height,
      size: bytes.length,
      wrapper: sealedWrapper
    };
  }

  // Photos leave in the order they were chosen, each sealed at the next position of the chain.
  var sendQueue = Promise.resolve();

  function sendPhoto(file) {
    TV.addSystemMessage('Encrypting photo...');
    sendQueue = sendQueue.then(function () {
      return sealPhoto(file).then(function (payload) {
        TV.socket.emit('dize_photo', payload);
      });
    }).catch(function (err) {
      TV.addSystemMessage('Photo send failed: ' + errorText(err));
    });
    return sendQueue;
  }

  function errorText(err) {
    if (!err) return 'error';
    // Web Crypto reports a failed tag check with an empty message; its name says what happened.
    return String(err.message || err.name || err);
  }

  // ---------------------------------------------------------------------------------
  // Receiving
  // ---------------------------------------------------------------------------------

  function parseMeta(meta) {
    if (typeof meta !== 'string') return {};
    try {
      var parsed = JSON.parse(meta);
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch (e) {
      return {};
    }
  }

  async function openPhoto(msg, meta, encHKDF) {
    if (!meta.wrapper) throw new Error('no wrapper');
    var plain = await TV.decryptText(meta.wrapper, encHKDF);
    if (typeof plain !== 'string' || plain.indexOf(WRAPPER_MARKER) !== 0) throw new Error('bad wrapper');
    var inner = JSON.parse(plain.slice(WRAPPER_MARKER.length));
    var key = await crypto.subtle.importKey('raw', base64ToBytes(inner.k), { name: 'AES-GCM' }, false, ['decrypt']);
    var iv = base64ToBytes(inner.iv);
    var data = base64ToBytes(msg.text);
    var image = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: iv }, key, data);
    var declared = inner.mime !== undefined && inner.mime !== null ? inner.mime : meta.mime;
    var type = SHOWN_TYPES.indexOf(declared) !== -1 ? declared : 'image/jpeg';
    return URL.createObjectURL(new Blob([image], { type: type }));
  }

  async function renderPhoto(msg, ctx) {
    var meta = parseMeta(msg.meta);
    var url;
    try {
      url = await openPhoto(msg, meta, ctx.encHKDF);
    } catch (err) {
      TV.addSystemMessage('Could not decrypt photo (' + errorText(err) + ')');
      return;
    }
    TV.messagesContainer.appendChild(buildBubble(msg, meta, url, ctx));
  }

  function buildBubble(msg, meta, url, ctx) {
    var self = !!ctx.isSelf;
    var el = document.createElement('div');
    el.className = 'bubble ' + (self ? 'bubble--sent' : 'bubble--recv') + ' bubble--photo';
    el.id = 'msg-' + msg.id;
    el.style.setProperty('--bob-duration', (3.5 + 2 * Math.random()).toFixed(3) + 's');
    if (ctx.animate) {
      el.classList.add(self ? 'bubble--arriving' : 'bubble--materializing');
      afterEntry(el, self ? 1300 : 800);
    }

    var sender = document.createElement('div');
    sender.className = 'sender';
    sender.textContent = self ? 'YOU' : String(msg.sender == null ? '' : msg.sender);

    var img = document.createElement('img');
    img.className = 'tvc-photo-img';
    img.alt = 'Encrypted photo';
    img.loading = 'lazy';
    if (isPixels(meta.width)) img.setAttribute('width', String(meta.width));
    if (isPixels(meta.height)) img.setAttribute('height', String(meta.height));
    img.src = url;

    var badge = document.createElement('span');
    badge.className = 'enc-badge';
    badge.textContent = 'Q-256 📷';
    el.append(sender, img, badge);

    img.addEventListener('click', function (e) {
      e.stopPropagation();
      e.preventDefault();
      openLightbox(url);
    });
    wireDoubleTap(el, msg.id);
    return el;
  }

  function isPixels(v) {
    return typeof v === 'number' && isFinite(v) && v > 0 && Math.floor(v) === v;
  }

  // The entry class goes when the first animation ends; a timer stands in when none runs.
  function afterEntry(el, fallbackMs) {
    var timer = setTimeout(done, fallbackMs);
    el.addEventListener('animationend', done);
    function done() {
      clearTimeout(timer);
      el.removeEventListener('animationend', done);
      el.classList.remove('bubble--arriving', 'bubble--materializing');
    }
  }

  function wireDoubleTap(el, id) {
    var armed = false;
    var disarmTimer = null;
    function disarm() {
      armed = false;
      clearTimeout(disarmTimer);
      el.style.boxShadow = '';
      el.style.borderColor = '';
    }
    el.addEventListener('click', function (e) {
      e.stopPropagation();
      e.preventDefault();
      if (el.classList.contains('bubble--popping')) return;
      if (armed) {
        disarm();
        TV.socket.emit('pop_bubble', { messageId: id });
        return;
      }
      armed = true;
      el.style.boxShadow = '0 0 30px rgba(244, 114, 182, 0.5), 0 0 60px rgba(244, 114, 182, 0.2)';
      el.style.borderColor = 'rgba(244, 114, 182, 0.5)';
      disarmTimer = setTimeout(disarm, 2000);
    });
  }

  function openLightbox(url) {
    var box = document.createElement('div');
    box.className = 'tvc-lightbox';
    var img = document.createElement('img');
    img.src = url;
    img.alt = 'Encrypted photo';
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'tvc-close';
    close.setAttribute('aria-label', 'Close');
    close.textContent = '×';
    box.append(img, close);
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-label', 'Encrypted photo');
    var opener = document.activeElement;
    function shut() {
      box.remove();
      document.removeEventListener('keydown', onKey, true);
      if (opener && opener.focus && document.contains(opener)) opener.focus();
    }
    function onKey(e) {
      if (e.key === 'Escape') shut();
      else if (e.key === 'Tab') { e.preventDefault(); close.focus(); } // the close button is all there is
    }
    box.addEventListener('click', shut);
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(box);
    close.focus();
  }

  // ---------------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------------

  function init() {
    var form = document.getElementById('dize-form');
    var input = document.getElementById('msg-input');
    if (!form || !input) return;

    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'tvc-icon-btn tvc-photo-btn';
    button.title = 'Send encrypted photo (5 TVC)';
    button.setAttribute('aria-label', 'Send encrypted photo');
    button.textContent = '📷';
    input.insertAdjacentElement('afterend', button);

    var picker = document.createElement('input');
    picker.type = 'file';
    picker.accept = ACCEPTED_TYPES;
    picker.hidden = true;
    picker.className = 'tvc-photo-input';
    form.appendChild(picker);

    // The tooltip names the service's own price once the credit module knows it.
    button.addEventListener('pointerenter', function () {
      var credits = window.TVCredits;
      var pricing = credits && typeof credits.getPricing === 'function' ? credits.getPricing() : null;
      if (pricing && typeof pricing.photo === 'number') button.title = 'Send encrypted photo (' + pricing.photo + ' TVC)';
    });
    button.addEventListener('click', function () { picker.click(); });
    picker.addEventListener('change', function () {
      var file = picker.files && picker.files[0];
      picker.value = '';
      if (file) sendPhoto(file);
    });

    TV.registerRenderer('photo', renderPhoto);
    TV.socket.on('photo_error', function (data) {
      var error = data && data.error ? String(data.error) : '';
      TV.addSystemMessage('Photo: ' + (error || 'unknown error'));
    });
  }

  var bridgePoll = setInterval(function () {
    if (!window.TV || !window.TV.socket) return;
    clearInterval(bridgePoll);
    TV = window.TV;
    init();
  }, 50);
})();

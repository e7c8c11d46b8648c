'use strict';
// Encrypted photos: `dize_photo` is checked, paid for and then stored and relayed as a message of
// kind "photo". The service sees only the ciphertext, the sealed wrapper that carries the photo's
// key, and the type and size the sender declared.

const PHOTO_TYPES = new Set(['image/jpeg', 'image/png']);
const MAX_DIMENSION = 1600; // senders scale the longest edge down to this
const MAX_WRAPPER_CHARS = 4096;
const MAX_IV_CHARS = 64;
const GCM_TAG_BYTES = 16;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const DEFAULT_MAX_BYTES = 3 * 1024 * 1024;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isDimension = (v) => Number.isInteger(v) && v >= 1 && v <= MAX_DIMENSION;

function photoSettings(raw = {}) {
  const s = isObject(raw.photos) ? raw.photos : {};
  const maxBytes = Number.isInteger(s.maxBytes) && s.maxBytes > 0 ? s.maxBytes : DEFAULT_MAX_BYTES;
  return { maxBytes };
}

// Socket.IO must let the largest allowed photo through, so that an oversized one is answered with
// `photo_error` instead of a dropped connection; anything beyond this still closes the socket.
function photoFrameBytes({ maxBytes }) {
  return Math.ceil((maxBytes + GCM_TAG_BYTES) / 3) * 4 + MAX_WRAPPER_CHARS + 4096;
}

const base64Bytes = (text) => (text.length / 4) * 3 - (text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0);

function formatBytes(n) {
  return n >= 1024 * 1024 ? `${(n / (1024 * 1024)).toFixed(1).replace(/\.0$/, '')} MB` : `${Math.ceil(n / 1024)} KB`;
}

// Returns { value } or { code, error } with a text the page shows after "Photo: ".
function validatePhoto(p, { maxBytes }) {
  const fail = (code, error) => ({ code, error });
  if (!isObject(p)) return fail('invalid_payload', 'the photo request is malformed');
  const { ciphertext, iv, mime, width, height, size, wrapper } = p;
  if (typeof mime !== 'string' || !PHOTO_TYPES.has(mime)) return fail('invalid_mime', 'only JPEG and PNG photos are accepted');
  if (!isDimension(width) || !isDimension(height)) {
    return fail('invalid_dimensions', `width and height must be whole pixels from 1 to ${MAX_DIMENSION}`);
  }
  if (!Number.isSafeInteger(size) || size < 1) return fail('invalid_size', 'the declared size is not a byte count');
  if (size > maxBytes) return fail('photo_too_large', `photo too large (${formatBytes(size)}; the limit is ${formatBytes(maxBytes)})`);
  if (typeof iv !== 'string' || iv.length > MAX_IV_CHARS) return fail('invalid_iv', 'the iv field is malformed');
  if (typeof wrapper !== 'string' || wrapper === '' || wrapper.length > MAX_WRAPPER_CHARS) {
    return fail('invalid_wrapper', 'the photo has no sealed wrapper');
  }
  if (typeof ciphertext !== 'string' || ciphertext === '' || ciphertext.length % 4 !== 0 || !BASE64.test(ciphertext)) {
    return fail('invalid_ciphertext', 'the photo ciphertext is not base64');
  }
  // AES-GCM output is the image plus its tag: anything else does not match the declared size.
  if (base64Bytes(ciphertext) !== size + GCM_TAG_BYTES) {
    return fail('size_mismatch', 'the ciphertext does not match the declared size');
  }
  return { value: { ciphertext, mime, width, height, size, wrapper } };
}

// The price of a photo comes from the ledger's pricing when it publishes one.
function priceOf(credits, name, fallback) {
  let pricing = null;
  try {
    pricing = typeof credits.pricing === 'function' ? credits.pricing() : credits.pricing;
  } catch {
    pricing = null;
  }
  const value = pricing && Number(pricing[name]);
  return Number.isFinite(value) && value >= 0 ? value : fallback;
}

function createPhotos({ messages, credits = null, settings, log }) {
  const limits = photoSettings(settings.raw);
  const fallbackPrice = Number(settings.raw?.pricing?.photo) >= 0 ? Number(settings.raw.pricing.photo) : 5;

  function refuse(socket, code, error) {
    socket.emit('photo_error', { code, error });
  }

  // The ledger may answer at once or with a promise; either way the photo waits for its answer.
  async function dizePhoto(socket, payload, room) {
    try {
      await relayPhoto(socket, payload, room);
    } catch (err) {
      log.error(`photos: dize_photo failed: ${err.stack || err}`);
      refuse(socket, 'internal_error', 'the service could not handle this photo');
    }
  }

  async function relayPhoto(socket, payload, room) {
    const roomId = socket.data.roomId;
    const identity = socket.data.identity;
    if (!roomId || !identity) return refuse(socket, 'not_in_room', 'join a room before sending photos');
    const v = validatePhoto(payload, limits);
    if (!v.value) return refuse(socket, v.code, v.error);
    const photo = v.value;

    let price = 0;
    if (credits) {
      price = priceOf(credits, 'photo', fallbackPrice);
      if (price > 0) {
        const paid = await credits.debit(identity.codename, 'photo_send', price, { room_id: roomId, bytes: photo.size });
        if (!paid || !paid.ok) {
          const balance = paid && Number.isFinite(paid.balance) ? paid.balance : 0;
          return refuse(socket, 'insufficient_credits',
            `not enough TVC (a photo costs ${price} TVC, your balance is ${balance.toFixed(2)} TVC). Top up to keep sending.`);
        }
      }
    }

    const meta = JSON.stringify({ wrapper: photo.wrapper, mime: photo.mime, width: photo.width, height: photo.height });
    try {
      // relayed as soon as it is stored, in its place among the room's messages
      await new Promise((resolve, reject) => {
        const counts = { photos_sent: 1, photo_bytes: photo.size };
        messages.store(roomId, identity, photo.ciphertext, { kind: 'photo', meta, counts }, (err, record) => {
          if (err) return reject(err);
          room.emit(roomId, 'new_message', record);
          return resolve();
        });
      });
    } catch (err) {
      log.error(`photos: could not store a photo: ${err.stack || err}`);
      if (credits && price > 0) {
        await credits.credit(identity.codename, 'photo_refund', price, { room_id: roomId, bytes: photo.size },
          `photo-refund:${identity.accountId}:${Date.now()}:${photo.ciphertext.slice(0, 24)}`);
      }
      return refuse(socket, 'not_stored', 'the photo could not be stored; nothing was charged');
    }
  }

  return { handlers: { dize_photo: dizePhoto }, limits };
}

module.exports = { createPhotos, validatePhoto, photoSettings, photoFrameBytes, priceOf, PHOTO_TYPES, MAX_DIMENSION };

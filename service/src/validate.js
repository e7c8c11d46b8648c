'use strict';
// Shape checks for socket payloads. Each returns { value } or { error, message }.
const { PURGE_CHOICES, DEFAULT_PURGE_MINUTES } = require('./rooms');

const MAX_TEXT_CHARS = 64 * 1024;
// The largest frame an accepted text can make: JSON writes a control character as \u00XX, six
// bytes for one UTF-16 unit (nothing takes more), plus the event name and the object around it.
// A text within the limit is always read and answered; only a frame beyond any valid payload
// closes the socket.
const MAX_FRAME_BYTES = 6 * MAX_TEXT_CHARS + 4096;
const MAX_CODENAME_CHARS = 64;
const MAX_WALLET_CHARS = 128;
const ROOM_ID = /^[0-9a-f]{64}$/;

const fail = (error, message) => ({ error, message });
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const purgeList = PURGE_CHOICES.join(', ');

function validPurge(value) {
  return Number.isInteger(value) && PURGE_CHOICES.includes(value);
}

function joinRoom(p) {
  if (!isObject(p)) return fail('invalid_payload', 'join_room needs an object with roomId, username and purgeMinutes.');
  if (typeof p.roomId !== 'string' || !ROOM_ID.test(p.roomId)) {
    return fail('invalid_room_id', 'roomId must be 64 lower-case hexadecimal characters.');
  }
  if (typeof p.username !== 'string' || p.username.trim() === '' || p.username.length > MAX_CODENAME_CHARS) {
    return fail('invalid_username', 'username must be your codename.');
  }
  let purgeMinutes = DEFAULT_PURGE_MINUTES;
  if (p.purgeMinutes !== undefined && p.purgeMinutes !== null) {
    if (!validPurge(p.purgeMinutes)) return fail('invalid_purge_minutes', `purgeMinutes must be one of ${purgeList}.`);
    purgeMinutes = p.purgeMinutes;
  }
  if (p.wallet !== undefined && p.wallet !== null && (typeof p.wallet !== 'string' || p.wallet.length > MAX_WALLET_CHARS)) {
    return fail('invalid_wallet', 'wallet must be an address text or null.');
  }
  // A join at login carries `wallet` (maybe null); a page resuming its saved session leaves it out.
  return {
    value: { roomId: p.roomId, username: p.username.trim(), purgeMinutes, resuming: !('wallet' in p), wallet: p.wallet || null },
  };
}

function dizeMessage(p) {
  if (!isObject(p) || typeof p.text !== 'string' || p.text === '') {
    return fail('invalid_text', 'dize_message needs a non-empty text.');
  }
  if (p.text.length > MAX_TEXT_CHARS) {
    return fail('text_too_long', `text is limited to ${MAX_TEXT_CHARS} characters.`);
  }
  return { value: { text: p.text } };
}

function updatePurge(p) {
  if (!isObject(p) || !validPurge(p.purgeMinutes)) {
    return fail('invalid_purge_minutes', `purgeMinutes must be one of ${purgeList}.`);
  }
  return { value: { purgeMinutes: p.purgeMinutes } };
}

function popBubble(p) {
  const raw = isObject(p) ? p.messageId : undefined;
  let id = null;
  if (Number.isSafeInteger(raw) && raw > 0) id = raw;
  else if (typeof raw === 'string' && /^[1-9][0-9]{0,15}$/.test(raw) && Number.isSafeInteger(Number(raw))) id = Number(raw);
  if (id === null) return { ...fail('invalid_message_id', 'messageId must be a message id.'), echo: echoable(raw) };
  return { value: { messageId: id } };
}

// A malformed id is echoed back only when it is a short primitive.
function echoable(raw) {
  if (typeof raw === 'number' && Number.isFinite(raw)) return raw;
  if (typeof raw === 'string' && raw.length <= 64) return raw;
  return null;
}

module.exports = { joinRoom, dizeMessage, updatePurge, popBubble, MAX_TEXT_CHARS, MAX_FRAME_BYTES };

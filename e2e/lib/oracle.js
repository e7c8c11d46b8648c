'use strict';
// Independent computation of the room values and ratchet keys with node:crypto, to check the page against.
const crypto = require('node:crypto');

const ZERO_SALT = Buffer.alloc(32);

function hkdf(ikm, label) {
  return Buffer.from(crypto.hkdfSync('sha256', ikm, ZERO_SALT, Buffer.from(label, 'utf8'), 32));
}

function keyStringToBytes(keyString) {
  return Buffer.from(keyString.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

/** Everything a participant holding `keyString` can compute. */
function roomOracle(keyString) {
  const ikm = keyStringToBytes(keyString);
  const base = hkdf(ikm, 'tolvar-encryption-v1');
  const roomId = hkdf(ikm, 'tolvar-room-id-v1').toString('hex');
  const fingerprint = hkdf(ikm, 'tolvar-fingerprint-v1').subarray(0, 16).toString('hex')
    .match(/.{4}/g).join(':').toUpperCase();
  const chains = new Map();

  function chainKeys(sender) {
    if (!chains.has(sender)) chains.set(sender, [hkdf(base, `tolvar-send-chain-${sender}`)]);
    return chains.get(sender);
  }

  /** The message key at position n of `sender`'s chain. */
  function messageKey(sender, n) {
    const keys = chainKeys(sender);
    while (keys.length <= n) keys.push(hkdf(keys[keys.length - 1], 'chain-advance'));
    return hkdf(keys[n], `msg-key-${n}`);
  }

  function aesSeal(key, text, iv = crypto.randomBytes(12)) {
    const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
    const ct = Buffer.concat([cipher.update(text, 'utf8'), cipher.final(), cipher.getAuthTag()]);
    return { ct: ct.toString('base64'), iv: iv.toString('base64') };
  }

  /** A sealed payload exactly as a participant's page would send it. */
  function seal(sender, n, text) {
    const { ct, iv } = aesSeal(messageKey(sender, n), text);
    return JSON.stringify({ ct, iv, n, s: sender });
  }

  /** Opens an envelope with the oracle's own keys; throws when it does not open. */
  function open(payload) {
    const env = JSON.parse(payload);
    const raw = Buffer.from(env.ct, 'base64');
    const decipher = crypto.createDecipheriv('aes-256-gcm', messageKey(env.s, env.n), Buffer.from(env.iv, 'base64'));
    decipher.setAuthTag(raw.subarray(raw.length - 16));
    return Buffer.concat([decipher.update(raw.subarray(0, raw.length - 16)), decipher.final()]).toString('utf8');
  }

  /** The older two-part payload under the static key. */
  function sealLegacy(text) {
    const { ct, iv } = aesSeal(hkdf(base, 'tolvar-legacy-compat'), text);
    return `${iv}:${ct}`;
  }

  return { roomId, fingerprint, messageKey, seal, open, sealLegacy };
}

/** A fixed 43-character room key string, so failures reproduce. */
function fixedKeyString(seed = 7) {
  const bytes = Buffer.alloc(32);
  for (let i = 0; i < 32; i++) bytes[i] = (i * 37 + seed * 11) & 0xff;
  return bytes.toString('base64url');
}

/** Flips one character of a base64 text to another valid one, keeping its length. */
function flipBase64Char(text, at = 2) {
  const c = text[at];
  return text.slice(0, at) + (c === 'A' ? 'B' : 'A') + text.slice(at + 1);
}

module.exports = { roomOracle, fixedKeyString, flipBase64Char, hkdf };

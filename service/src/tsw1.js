'use strict';
// TSW1 envelopes: X25519 between the two public keys, HKDF-SHA-256 (salt = nonce, one label for
// both directions) and AES-256-GCM with the 60-byte header as additional data.
//   0 "TSW1" | 4 version | 5 intent type | 6 flags u16 | 8 time u64 | 16 sender key | 48 nonce | 60 L u32 | 64 ct | tag
const crypto = require('node:crypto');

const MAGIC = Buffer.from('TSW1', 'ascii');
const VERSION = 0x01;
const LABEL = Buffer.from('kestrum-v1-forward', 'utf8');
const HEADER_BYTES = 60;
const MIN_BYTES = 80;
const TAG_BYTES = 16;

// DER prefixes that wrap 32 raw bytes as an X25519 key for node:crypto.
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');

function publicKeyFromRaw(raw) {
  if (raw.length !== 32) throw new Error('an X25519 public key is 32 bytes');
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
}
function privateKeyFromRaw(raw) {
  if (raw.length !== 32) throw new Error('an X25519 private key is 32 bytes');
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
}
function rawPublicKey(keyObject) {
  return keyObject.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);
}
function rawPrivateKey(keyObject) {
  return keyObject.export({ format: 'der', type: 'pkcs8' }).subarray(PKCS8_PREFIX.length);
}

function messageKey(privateKey, peerRaw, nonce) {
  const shared = crypto.diffieHellman({ privateKey, publicKey: publicKeyFromRaw(peerRaw) });
  return Buffer.from(crypto.hkdfSync('sha256', shared, nonce, LABEL, 32));
}

/** Seals `plaintext` from the key pair `{ privateKey, publicRaw }` to the peer's raw public key. */
function seal(plaintext, { privateKey, publicRaw }, peerRaw, { intentType = 1, now = Date.now() } = {}) {
  const nonce = crypto.randomBytes(12);
  const header = Buffer.alloc(HEADER_BYTES);
  MAGIC.copy(header, 0);
  header[4] = VERSION;
  header[5] = intentType;
  header.writeUInt16LE(0, 6);
  header.writeBigUInt64LE(BigInt(now), 8);
  publicRaw.copy(header, 16);
  nonce.copy(header, 48);
  const cipher = crypto.createCipheriv('aes-256-gcm', messageKey(privateKey, peerRaw, nonce), nonce);
  cipher.setAAD(header);
  const ct = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  const length = Buffer.alloc(4);
  length.writeUInt32LE(ct.length, 0);
  return Buffer.concat([header, length, ct, cipher.getAuthTag()]);
}

/** Opens an envelope with our private key; returns { plaintext, intentType, senderRaw, createdAt } or throws. */
function open(envelope, privateKey) {
  if (envelope.length < MIN_BYTES) throw new Error('blob too short');
  if (!envelope.subarray(0, 4).equals(MAGIC)) throw new Error('bad magic');
  const header = envelope.subarray(0, HEADER_BYTES);
  const senderRaw = Buffer.from(envelope.subarray(16, 48));
  const nonce = envelope.subarray(48, 60);
  const length = envelope.readUInt32LE(60);
  const ct = envelope.subarray(64, 64 + length);
  const tag = envelope.subarray(64 + length, 64 + length + TAG_BYTES);
  if (ct.length !== length || tag.length !== TAG_BYTES) throw new Error('decryption failed');
  let plaintext;
  try {
    const decipher = crypto.createDecipheriv('aes-256-gcm', messageKey(privateKey, senderRaw, nonce), nonce);
    decipher.setAAD(header);
    decipher.setAuthTag(tag);
    plaintext = Buffer.concat([decipher.update(ct), decipher.final()]);
  } catch {
    throw new Error('decryption failed');
  }
  return { plaintext, intentType: envelope[5], senderRaw, createdAt: Number(envelope.readBigUInt64LE(8)) };
}

module.exports = { seal, open, publicKeyFromRaw, privateKeyFromRaw, rawPublicKey, rawPrivateKey, MIN_BYTES };

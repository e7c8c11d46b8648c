'use strict';
// TSW1 envelopes made and opened with node:crypto alone, so tests check the page's and the
// solver's envelopes against an implementation that shares no code with them.
const crypto = require('node:crypto');

const SPKI = Buffer.from('302a300506032b656e032100', 'hex');
const PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const LABEL = Buffer.from('kestrum-v1-forward');

const publicFromRaw = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI, raw]), format: 'der', type: 'spki' });
const rawPublic = (key) => Buffer.from(key.export({ format: 'der', type: 'spki' }).subarray(SPKI.length));
const rawPrivate = (key) => Buffer.from(key.export({ format: 'der', type: 'pkcs8' }).subarray(PKCS8.length));
const aesKey = (priv, peerRaw, nonce) =>
  Buffer.from(crypto.hkdfSync('sha256', crypto.diffieHellman({ privateKey: priv, publicKey: publicFromRaw(peerRaw) }), nonce, LABEL, 32));

/** Seals a text (or bytes) from a fresh ephemeral key to `peerRaw`; returns { blob, eph }. */
function sealTo(plaintext, peerRaw, { intentType = 1, time = Date.now() } = {}) {
  const eph = crypto.generateKeyPairSync('x25519');
  const nonce = crypto.randomBytes(12);
  const header = Buffer.alloc(60);
  header.write('TSW1', 0, 'ascii');
  header[4] = 1;
  header[5] = intentType;
  header.writeBigUInt64LE(BigInt(time), 8);
  rawPublic(eph.publicKey).copy(header, 16);
  nonce.copy(header, 48);
  const c = crypto.createCipheriv('aes-256-gcm', aesKey(eph.privateKey, peerRaw, nonce), nonce);
  c.setAAD(header);
  const ct = Buffer.concat([c.update(plaintext), c.final()]);
  const len = Buffer.alloc(4);
  len.writeUInt32LE(ct.length);
  return { blob: Buffer.concat([header, len, ct, c.getAuthTag()]), eph };
}

/** Opens an envelope with our private key object; returns { header, length, plaintext }. Throws on any fault. */
function openWith(blob, privateKey) {
  const header = blob.subarray(0, 60);
  const length = blob.readUInt32LE(60);
  if (blob.length !== 80 + length) throw new Error(`envelope of ${blob.length} bytes for ${length} bytes of ciphertext`);
  const nonce = blob.subarray(48, 60);
  const d = crypto.createDecipheriv('aes-256-gcm', aesKey(privateKey, blob.subarray(16, 48), nonce), nonce);
  d.setAAD(header);
  d.setAuthTag(blob.subarray(64 + length));
  const plaintext = Buffer.concat([d.update(blob.subarray(64, 64 + length)), d.final()]);
  return { header, length, plaintext };
}

module.exports = { sealTo, openWith, rawPublic, rawPrivate, publicFromRaw };

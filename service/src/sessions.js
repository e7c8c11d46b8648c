'use strict';
// Server-side sessions behind an HttpOnly cookie. The database keeps only a hash of each token.
const crypto = require('node:crypto');

const SESSION_COOKIE = 'tv_session';
// Handed out by earlier versions to tie a login to an open socket; only ever cleared now.
const BROWSER_COOKIE = 'tv_browser';
const SESSION_TTL_MS = 30 * 24 * 3600 * 1000;

function hashToken(token) {
  return crypto.createHash('sha256').update(token).digest('base64url');
}
function newToken() {
  return crypto.randomBytes(32).toString('base64url');
}

function parseCookies(header) {
  const out = {};
  if (typeof header !== 'string') return out;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    const value = part.slice(eq + 1).trim();
    if (name && !(name in out)) out[name] = value;
  }
  return out;
}

function serializeCookie(name, value, { maxAgeSeconds, secure }) {
  let out = `${name}=${value}; Path=/; HttpOnly; SameSite=Lax`;
  if (maxAgeSeconds !== undefined) out += `; Max-Age=${maxAgeSeconds}`;
  if (secure) out += '; Secure';
  return out;
}

const TOKEN_SHAPE = /^[A-Za-z0-9_-]{43}$/;

function createSessions(store, clock) {
  return {
    SESSION_TTL_MS,
    async create(accountId) {
      const token = newToken();
      const tokenHash = hashToken(token);
      const now = clock();
      await store.run(
        'INSERT INTO sessions (token_hash, account_id, created_at, last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?)',
        [tokenHash, accountId, now, now, now + SESSION_TTL_MS],
      );
      return { token, tokenHash };
    },
    // The signed-in account of a token hash, or null. Sliding expiry, refreshed at most hourly.
    async resolve(tokenHash) {
      if (!tokenHash) return null;
      const row = await store.get(
        `SELECT s.token_hash, s.account_id, s.expires_at, s.last_seen_at, a.codename
         FROM sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?`,
        [tokenHash],
      );
      const now = clock();
      if (!row || row.expires_at <= now) return null;
      if (now - row.last_seen_at > 3600 * 1000) {
        await store.run('UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE token_hash = ?', [now, now + SESSION_TTL_MS, tokenHash]);
      }
      return { accountId: row.account_id, codename: row.codename };
    },
    hashFromCookieHeader(header) {
      const token = parseCookies(header)[SESSION_COOKIE];
      return token && TOKEN_SHAPE.test(token) ? hashToken(token) : null;
    },
    async revoke(tokenHash) {
      if (tokenHash) await store.run('DELETE FROM sessions WHERE token_hash = ?', [tokenHash]);
    },
    async revokeAccount(accountId) {
      await store.run('DELETE FROM sessions WHERE account_id = ?', [accountId]);
    },
    async sweep() {
      await store.run('DELETE FROM sessions WHERE expires_at <= ?', [clock()]);
    },
  };
}

module.exports = {
  createSessions,
  parseCookies,
  serializeCookie,
  newToken,
  SESSION_COOKIE,
  BROWSER_COOKIE,
  SESSION_TTL_MS,
  TOKEN_SHAPE,
};

'use strict';
// Operator sign-in. The console has no form: GET /admin/login asks for HTTP Basic credentials (user
// "operator" and the operator secret, whose scrypt hash is the setting `operatorSecretHash`) and
// answers with the operator cookie and a redirect to the console. Every /api/admin/ route checks
// that cookie. Failed attempts are throttled per address and hash checks run a few at a time.
const crypto = require('node:crypto');
const { promisify } = require('node:util');
const { parseCookies, newToken, TOKEN_SHAPE } = require('./sessions');
const { clientAddress } = require('./http-util');
const { QueueFullError } = require('./work-queue');

const scrypt = promisify(crypto.scrypt);

const OPERATOR_COOKIE = 'tv_operator';
const OPERATOR_USER = 'operator';
const SESSION_TTL_MS = 12 * 3600 * 1000;
const SCRYPT = { N: 1 << 15, r: 8, p: 1, keylen: 32 };
const HASH_SHAPE = /^scrypt\$(\d+)\$(\d+)\$(\d+)\$([A-Za-z0-9+/=]+)\$([A-Za-z0-9+/=]+)$/;

const hashToken = (token) => crypto.createHash('sha256').update(token).digest('base64url');
const scryptOptions = (N, r, p) => ({ N, r, p, maxmem: 256 * N * r });

// Same stored form as account passwords: scrypt$N$r$p$salt$key, salt and key in base64.
async function hashSecret(secret, cost = SCRYPT.N) {
  const salt = crypto.randomBytes(16);
  const { r, p, keylen } = SCRYPT;
  const key = await scrypt(secret.normalize('NFC'), salt, keylen, scryptOptions(cost, r, p));
  return `scrypt$${cost}$${r}$${p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

function parseSecretHash(stored) {
  const m = typeof stored === 'string' ? HASH_SHAPE.exec(stored) : null;
  if (!m) return null;
  const [N, r, p] = m.slice(1, 4).map(Number);
  if (N < 2 || (N & (N - 1)) !== 0 || r < 1 || p < 1) return null;
  return { N, r, p, salt: Buffer.from(m[4], 'base64'), key: Buffer.from(m[5], 'base64') };
}

async function verifySecret(secret, parsed) {
  const key = await scrypt(secret.normalize('NFC'), parsed.salt, parsed.key.length, scryptOptions(parsed.N, parsed.r, parsed.p));
  return crypto.timingSafeEqual(key, parsed.key);
}

function parseBasic(header) {
  const m = typeof header === 'string' ? /^Basic\s+([A-Za-z0-9+/=]+)\s*$/i.exec(header) : null;
  if (!m) return null;
  const text = Buffer.from(m[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  if (colon < 0) return null;
  return { user: text.slice(0, colon), secret: text.slice(colon + 1) };
}

// hashQueue: the service's queue for costly hashing (work-queue.js), shared with sign-in.
function createOperatorAuth({ store, clock, secretHash, secureCookies, throttle, hashQueue, log }) {
  const secret = secretHash == null || secretHash === '' ? null : parseSecretHash(secretHash);
  if (secretHash && !secret) {
    throw new Error('settings: operatorSecretHash is not a scrypt hash (make one with `npm --prefix service run operator-secret`)');
  }
  // Sessions are rows of the store, so that a sign-in holds on every node.
  const lookup = async (tokenHash) => store.get('SELECT expires_at FROM operator_sessions WHERE token_hash = ?', [tokenHash]);
  const endListeners = new Set();

  function cookie(value, maxAgeSeconds, req) {
    let out = `${OPERATOR_COOKIE}=${value}; Path=/; HttpOnly; SameSite=Strict; Max-Age=${maxAgeSeconds}`;
    if (secureCookies || Boolean(req.socket.encrypted)) out += '; Secure';
    return out;
  }

  function plain(res, status, text, headers = {}) {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store', ...headers });
    res.end(text + '\n');
  }

  function tokenHashOf(req) {
    const token = parseCookies(req.headers.cookie)[OPERATOR_COOKIE];
    return token && TOKEN_SHAPE.test(token) ? hashToken(token) : null;
  }

  return {
    configured: Boolean(secret),

    // Resolves with the token hash of the caller's live operator session, or null.
    async session(req) {
      const tokenHash = tokenHashOf(req);
      if (!tokenHash) return null;
      const row = await lookup(tokenHash);
      return row && row.expires_at > clock() ? tokenHash : null;
    },

    async isLive(tokenHash) {
      const row = await lookup(tokenHash);
      return Boolean(row && row.expires_at > clock());
    },

    onSessionEnd(listener) {
      endListeners.add(listener);
    },

    async signIn(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        plain(res, 405, 'Use GET.', { Allow: 'GET, HEAD' });
        return;
      }
      if (!secret) {
        plain(res, 503, 'Operator sign-in is not configured on this service: set operatorSecretHash in the settings.');
        return;
      }
      const address = clientAddress(req);
      const wait = await throttle.retryAfter(address);
      if (wait > 0) {
        plain(res, 429, 'Too many failed operator sign-ins from this address. Try again later.',
          { 'Retry-After': String(Math.ceil(wait / 1000)) });
        return;
      }
      const challenge = { 'WWW-Authenticate': 'Basic realm="Tolvar Dize operator", charset="UTF-8"' };
      const given = parseBasic(req.headers.authorization);
      if (!given) {
        plain(res, 401, 'Operator sign-in required.', challenge);
        return;
      }
      let secretOk;
      try {
        secretOk = await hashQueue.run(() => verifySecret(given.secret, secret));
      } catch (err) {
        if (!(err instanceof QueueFullError)) throw err;
        plain(res, 503, err.message, { 'Retry-After': String(err.retryAfterSeconds) });
        return;
      }
      if (!secretOk || given.user !== OPERATOR_USER) {
        await throttle.fail(address);
        log.warn(`operator: failed sign-in from ${address}`);
        plain(res, 401, 'Wrong operator credentials.', challenge);
        return;
      }
      await throttle.clear(address);
      const token = newToken();
      const now = clock();
      await store.run('INSERT INTO operator_sessions (token_hash, created_at, expires_at) VALUES (?, ?, ?)',
        [hashToken(token), now, now + SESSION_TTL_MS]);
      log.info(`operator: signed in from ${address}`);
      res.writeHead(303, {
        'Set-Cookie': cookie(token, Math.floor(SESSION_TTL_MS / 1000), req),
        Location: '/admin/',
        'Cache-Control': 'no-store',
        'Content-Type': 'text/plain; charset=utf-8',
      });
      res.end('Signed in.\n');
    },

    // Ends the caller's session, if any, and sends the browser home.
    async logout(req, res) {
      if (req.method !== 'POST') {
        plain(res, 405, 'Use POST.', { Allow: 'POST' });
        return;
      }
      const tokenHash = tokenHashOf(req);
      if (tokenHash && (await store.run('DELETE FROM operator_sessions WHERE token_hash = ?', [tokenHash])).changes) {
        for (const listener of endListeners) listener(tokenHash);
      }
      res.writeHead(303, {
        'Set-Cookie': cookie('', 0, req),
        Location: '/',
        'Cache-Control': 'no-store',
        'Content-Type': 'text/plain; charset=utf-8',
      });
      res.end('Signed out.\n');
    },

    async sweep() {
      await store.run('DELETE FROM operator_sessions WHERE expires_at <= ?', [clock()]);
    },
  };
}

module.exports = { createOperatorAuth, hashSecret, parseSecretHash, verifySecret, OPERATOR_COOKIE, OPERATOR_USER };

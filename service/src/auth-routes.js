'use strict';
// POST /api/auth/login, /signup, /set-password, /recover.
const {
  normalizeCodename,
  codenameKey,
  isValidCodename,
  passwordProblem,
} = require('./accounts');
const { serializeCookie, SESSION_COOKIE } = require('./sessions');
const { HttpError, sendJson, readJsonObject, clientAddress } = require('./http-util');

const CODENAME_RULE = 'Codenames are 2–32 letters, digits, dots, hyphens or underscores.';

function createAuthRoutes({ accounts, sessions, loginThrottle, addressThrottle, secureCookies, onSignedIn, onRevoked, log }) {
  function requireString(body, field) {
    if (typeof body[field] !== 'string' || body[field] === '') {
      throw new HttpError(400, 'invalid_request', `The field "${field}" is required.`);
    }
    return body[field];
  }
  function requirePassword(body, field) {
    const problem = passwordProblem(body[field]);
    if (problem) throw new HttpError(400, 'weak_password', problem);
    return body[field];
  }

  function throttleKeys(kind, codename, req) {
    return [`${kind}:codename:${codenameKey(codename)}`, `${kind}:address:${clientAddress(req)}`];
  }
  function checkThrottle([codenameKeyed, addressKeyed]) {
    const wait = Math.max(loginThrottle.retryAfter(codenameKeyed), addressThrottle.retryAfter(addressKeyed));
    if (wait > 0) {
      const minutes = Math.max(1, Math.ceil(wait / 60000));
      const err = new HttpError(429, 'too_many_attempts',
        `Too many failed attempts. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`);
      err.headers = { 'Retry-After': String(Math.ceil(wait / 1000)) };
      throw err;
    }
  }
  function recordFailure([codenameKeyed, addressKeyed]) {
    loginThrottle.fail(codenameKeyed);
    addressThrottle.fail(addressKeyed);
  }

  // Starts a session for the account: cookie on the answer, and the browser's open sockets learn it.
  function signIn(req, res, account) {
    const { token, tokenHash } = sessions.create(account.id);
    res.setHeader('Set-Cookie', serializeCookie(SESSION_COOKIE, token, {
      maxAgeSeconds: Math.floor(sessions.SESSION_TTL_MS / 1000),
      secure: secureCookies || Boolean(req.socket.encrypted),
    }));
    onSignedIn(req, tokenHash, account);
  }

  const handlers = {
    async login(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const password = requireString(body, 'password');
      const keys = throttleKeys('login', codename, req);
      checkThrottle(keys);
      const account = accounts.find(codename);
      if (account && !account.password_hash) {
        sendJson(res, 409, {
          ok: false,
          error: 'legacy_setup_required',
          codename: account.codename,
          message: 'This codename pre-dates passwords. Set a password to claim it.',
        });
        return;
      }
      if (!(await accounts.checkPassword(account, password))) {
        recordFailure(keys);
        log.info(`auth: failed login from ${clientAddress(req)}`);
        sendJson(res, 401, { ok: false, error: 'invalid_credentials', message: 'Wrong codename or password.' });
        return;
      }
      loginThrottle.clear(keys[0]);
      signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename });
    },

    async signup(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      if (!isValidCodename(codename)) throw new HttpError(400, 'invalid_codename', CODENAME_RULE);
      const password = requirePassword(body, 'password');
      const created = await accounts.create(codename, password);
      if (!created) {
        sendJson(res, 409, {
          ok: false,
          error: 'codename_taken',
          message: 'That codename is taken. If it is yours, log in with its password.',
        });
        return;
      }
      log.info(`auth: new account ${JSON.stringify(created.account.codename)}`);
      signIn(req, res, created.account);
      sendJson(res, 200, { ok: true, codename: created.account.codename, recovery_code: created.recoveryCode });
    },

    async 'set-password'(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const password = requirePassword(body, 'password');
      const account = accounts.find(codename);
      if (!account) throw new HttpError(404, 'unknown_codename', 'No account has this codename.');
      const alreadyClaimed = new HttpError(409, 'already_claimed',
        'This codename already has a password. Log in with it instead.');
      if (account.password_hash) throw alreadyClaimed;
      const recoveryCode = await accounts.replaceSecrets(account, password);
      if (!recoveryCode) throw alreadyClaimed;
      log.info(`auth: legacy codename ${JSON.stringify(account.codename)} claimed`);
      signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename, recovery_code: recoveryCode });
    },

    async recover(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const code = requireString(body, 'recovery_code');
      const password = requirePassword(body, 'new_password');
      const keys = throttleKeys('recover', codename, req);
      checkThrottle(keys);
      const account = accounts.find(codename);
      const wrong = () => {
        recordFailure(keys);
        log.info(`auth: failed recovery from ${clientAddress(req)}`);
        return new HttpError(401, 'invalid_recovery_code', 'Wrong codename or recovery code.');
      };
      if (!accounts.checkRecoveryCode(account, code)) throw wrong();
      // Single use: the swap succeeds only if the secrets are still the ones just checked.
      const newCode = await accounts.replaceSecrets(account, password);
      if (!newCode) throw wrong();
      loginThrottle.clear(keys[0]);
      // Whoever held the old password is signed out everywhere, open sockets included.
      sessions.revokeAccount(account.id);
      onRevoked(account.id);
      log.info(`auth: account ${JSON.stringify(account.codename)} recovered`);
      signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename, new_recovery_code: newCode });
    },
  };

  return async function handleAuth(req, res, name) {
    const handler = Object.hasOwn(handlers, name) ? handlers[name] : null;
    if (!handler) {
      sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such endpoint.' });
      return;
    }
    if (req.method !== 'POST') {
      sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use POST.' }, { Allow: 'POST' });
      return;
    }
    try {
      await handler(req, res, await readJsonObject(req));
    } catch (err) {
      if (!(err instanceof HttpError)) throw err;
      sendJson(res, err.status, { ok: false, error: err.error, message: err.message }, err.headers);
    }
  };
}

module.exports = { createAuthRoutes };

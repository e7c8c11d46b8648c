'use strict';
// POST /api/auth/login, /signup, /set-password, /recover, /logout.
const {
  normalizeCodename,
  codenameKey,
  isValidCodename,
  passwordProblem,
} = require('./accounts');
const { serializeCookie, SESSION_COOKIE, BROWSER_COOKIE } = require('./sessions');
const { HttpError, sendJson, readJsonObject, clientAddress } = require('./http-util');
const { ThrottledError } = require('./auth-guard');
const { QueueFullError } = require('./work-queue');

const CODENAME_RULE = 'Codenames are 2–32 letters of one alphabet, digits, dots, hyphens or underscores.';

function createAuthRoutes({ accounts, sessions, guard, secureCookies, onSignedIn = () => {}, onRevoked, onSignedOut, log }) {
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

  const cookieSecurity = (req) => secureCookies || Boolean(req.socket.encrypted);

  // Starts a session for the account and sets its cookie on the answer. Open sockets are not
  // signed in by it: the page reconnects, and its new handshake carries the cookie.
  async function signIn(req, res, account) {
    const { token, tokenHash } = await sessions.create(account.id);
    res.setHeader('Set-Cookie', serializeCookie(SESSION_COOKIE, token, {
      maxAgeSeconds: Math.floor(sessions.SESSION_TTL_MS / 1000),
      secure: cookieSecurity(req),
    }));
    onSignedIn(req, tokenHash, account);
  }

  // Password and recovery-code checks: admitted by the guard, hashed in the codename's lane.
  async function guarded(kind, codename, req, check) {
    const ticket = await guard.begin(kind, codenameKey(codename), clientAddress(req));
    let outcome;
    try {
      outcome = await guard.inCodenameLane(codenameKey(codename), check);
    } catch (err) {
      await ticket.neutral();
      throw err;
    }
    if (outcome === 'ok') await ticket.succeeded();
    else if (outcome === 'failed') await ticket.failed();
    else await ticket.neutral();
    return outcome;
  }

  const handlers = {
    async login(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const password = requireString(body, 'password');
      let account = null;
      const outcome = await guarded('login', codename, req, async () => {
        account = await accounts.find(codename);
        if (account && !account.password_hash) return 'legacy';
        return (await accounts.checkPassword(account, password)) ? 'ok' : 'failed';
      });
      if (outcome === 'legacy') {
        sendJson(res, 409, {
          ok: false,
          error: 'legacy_setup_required',
          codename: account.codename,
          message: 'This codename pre-dates passwords. Set a password to claim it.',
        });
        return;
      }
      if (outcome !== 'ok') {
        log.info(`auth: failed login from ${clientAddress(req)}`);
        sendJson(res, 401, { ok: false, error: 'invalid_credentials', message: 'Wrong codename or password.' });
        return;
      }
      await signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename });
    },

    async signup(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      if (!isValidCodename(codename)) throw new HttpError(400, 'invalid_codename', CODENAME_RULE);
      const password = requirePassword(body, 'password');
      await guard.admitSignup(clientAddress(req));
      const taken = () => sendJson(res, 409, {
        ok: false,
        error: 'codename_taken',
        message: 'That codename is taken. If it is yours, log in with its password.',
      });
      // A taken name is answered before any hashing; the insert still settles a race.
      if (await accounts.find(codename)) return taken();
      const created = await accounts.create(codename, password);
      if (!created) return taken();
      log.info(`auth: new account ${JSON.stringify(created.account.codename)}`);
      await signIn(req, res, created.account);
      sendJson(res, 200, { ok: true, codename: created.account.codename, recovery_code: created.recoveryCode });
    },

    async 'set-password'(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const password = requirePassword(body, 'password');
      const account = await accounts.find(codename);
      if (!account) throw new HttpError(404, 'unknown_codename', 'No account has this codename.');
      const alreadyClaimed = new HttpError(409, 'already_claimed',
        'This codename already has a password. Log in with it instead.');
      if (account.password_hash) throw alreadyClaimed;
      const recoveryCode = await guard.inCodenameLane(codenameKey(codename), () => accounts.replaceSecrets(account, password));
      if (!recoveryCode) throw alreadyClaimed;
      log.info(`auth: legacy codename ${JSON.stringify(account.codename)} claimed`);
      await signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename, recovery_code: recoveryCode });
    },

    async recover(req, res, body) {
      const codename = normalizeCodename(requireString(body, 'codename'));
      const code = requireString(body, 'recovery_code');
      const password = requirePassword(body, 'new_password');
      let account = null;
      let newCode = null;
      const outcome = await guarded('recover', codename, req, async () => {
        account = await accounts.find(codename);
        if (!(await accounts.checkRecoveryCode(account, code))) return 'failed';
        // Single use: the swap succeeds only if the secrets are still the ones just checked.
        newCode = await accounts.replaceSecrets(account, password);
        return newCode ? 'ok' : 'failed';
      });
      if (outcome !== 'ok') {
        log.info(`auth: failed recovery from ${clientAddress(req)}`);
        throw new HttpError(401, 'invalid_recovery_code', 'Wrong codename or recovery code.');
      }
      // Whoever held the old password is signed out everywhere, open sockets included.
      await sessions.revokeAccount(account.id);
      await onRevoked(account.id);
      log.info(`auth: account ${JSON.stringify(account.codename)} recovered`);
      await signIn(req, res, account);
      sendJson(res, 200, { ok: true, codename: account.codename, new_recovery_code: newCode });
    },

    // Ends this browser's session: the server forgets it, its cookies go, its sockets are closed.
    async logout(req, res) {
      const tokenHash = sessions.hashFromCookieHeader(req.headers.cookie);
      if (tokenHash) {
        await sessions.revoke(tokenHash);
        onSignedOut(tokenHash);
      }
      const secure = cookieSecurity(req);
      res.setHeader('Set-Cookie', [
        serializeCookie(SESSION_COOKIE, '', { maxAgeSeconds: 0, secure }),
        serializeCookie(BROWSER_COOKIE, '', { maxAgeSeconds: 0, secure }),
      ]);
      sendJson(res, 200, { ok: true });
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
      // logout takes no body; any JSON it is sent is ignored
      const body = name === 'logout' ? {} : await readJsonObject(req);
      await handler(req, res, body);
    } catch (err) {
      if (err instanceof ThrottledError) {
        sendJson(res, 429, { ok: false, error: 'too_many_attempts', message: err.message },
          { 'Retry-After': String(err.retryAfterSeconds) });
        return;
      }
      if (err instanceof QueueFullError) {
        sendJson(res, 429, { ok: false, error: 'busy', message: err.message },
          { 'Retry-After': String(err.retryAfterSeconds) });
        return;
      }
      if (!(err instanceof HttpError)) {
        // the store failed or something unforeseen: the page still gets an answer it can show
        log.error(`auth: ${name} failed: ${err.stack || err}`);
        if (res.headersSent) throw err;
        res.removeHeader('Set-Cookie');
        sendJson(res, 500, { ok: false, error: 'internal_error', message: 'The service could not complete this request. Try again.' });
        return;
      }
      sendJson(res, err.status, { ok: false, error: err.error, message: err.message }, err.headers);
    }
  };
}

module.exports = { createAuthRoutes };

'use strict';
// POST /api/waitlist: one e-mail address per person for release news. The page shows `error` as it
// stands, so refusals carry a sentence there and a code in `code`. A filled honeypot is answered
// like a success and stored nowhere, so automated fillers learn nothing.
const { HttpError, sendJson, readJsonObject, clientAddress } = require('./http-util');

const PLATFORMS = new Set(['mac', 'windows', 'linux', 'ios', 'android', 'web']);
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const EMAIL_MAX = 254;

const refuse = (status, code, sentence) => new HttpError(status, code, sentence);

function parseSignup(body) {
  if (typeof body.email !== 'string') throw refuse(400, 'invalid_email', 'Please enter a valid email.');
  const email = body.email.trim();
  if (email.length > EMAIL_MAX || !EMAIL_SHAPE.test(email)) {
    throw refuse(400, 'invalid_email', 'Please enter a valid email.');
  }
  const platform = body.platform === undefined || body.platform === null || body.platform === ''
    ? null
    : body.platform;
  if (platform !== null && (typeof platform !== 'string' || !PLATFORMS.has(platform))) {
    throw refuse(400, 'invalid_platform', 'Please choose one of the listed platforms.');
  }
  if (body.honeypot !== undefined && typeof body.honeypot !== 'string') {
    throw refuse(400, 'invalid_request', 'The request is malformed.');
  }
  return { email, platform, trapped: typeof body.honeypot === 'string' && body.honeypot !== '' };
}

// Addresses are compared without regard to case; the form first given is the one kept.
const emailKey = (email) => email.normalize('NFC').toLowerCase();

// `store`: the service's store (store.js), on either engine.
function createWaitlist({ store, clock, throttle }) {
  // Resolves with whether the address was on the list already. Two nodes adding the same address at
  // once both end well: the insert that loses the race finds the row the other one wrote.
  async function add({ email, platform }) {
    const key = emailKey(email);
    const now = clock();
    const inserted = await store.get(
      `INSERT INTO waitlist (email, email_key, platform, created_at, updated_at) VALUES (?, ?, ?, ?, ?)
       ON CONFLICT (email_key) DO NOTHING RETURNING id`,
      [email, key, platform, now, now],
    );
    if (inserted) return false;
    // A later sign-up that names a platform adds it; "any platform" never erases a choice.
    if (platform) {
      await store.run('UPDATE waitlist SET platform = ?, updated_at = ? WHERE email_key = ? AND platform IS DISTINCT FROM ?',
        [platform, now, key, platform]);
    }
    return true;
  }

  return {
    async handle(req, res) {
      if (req.method !== 'POST') {
        sendJson(res, 405, { ok: false, error: 'Use POST.', code: 'method_not_allowed' }, { Allow: 'POST' });
        return;
      }
      const address = clientAddress(req);
      const wait = await throttle.retryAfter(address);
      if (wait > 0) {
        sendJson(res, 429, { ok: false, error: 'Too many sign-ups from this address. Please try again later.', code: 'too_many_requests' },
          { 'Retry-After': String(Math.ceil(wait / 1000)) });
        return;
      }
      try {
        const signup = parseSignup(await readJsonObject(req));
        // Every accepted request counts, so the limit bounds how many addresses one host can add.
        await throttle.fail(address);
        const alreadyOnList = signup.trapped ? false : await add(signup);
        sendJson(res, 200, { ok: true, alreadyOnList });
      } catch (err) {
        if (!(err instanceof HttpError)) throw err;
        sendJson(res, err.status, { ok: false, error: err.message, code: err.error }, err.headers);
      }
    },
  };
}

module.exports = { createWaitlist, EMAIL_SHAPE, PLATFORMS };

'use strict';
// Codename accounts: scrypt password hashes with a per-account salt, one single-use recovery code
// (stored only as a hash), and legacy accounts that exist without a password until claimed.
const crypto = require('node:crypto');
const { promisify } = require('node:util');

const scrypt = promisify(crypto.scrypt);
const { createWorkQueue } = require('./work-queue');

const SCRYPT = { N: 1 << 15, r: 8, p: 1, keylen: 32 };
const PASSWORD_MIN = 8;
const PASSWORD_MAX = 1024;
// Crockford's base32: no I, L, O or U, so a code read aloud or retyped survives.
const RECOVERY_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const RECOVERY_LENGTH = 22;

// Codenames: after NFKC, 2–32 letters (with their combining marks), ASCII digits, ".", "-" or "_",
// and every letter from one writing system. Han goes with Hiragana and Katakana (Japanese) or with
// Hangul (Korean). Mixed scripts are refused: that is what makes "bоb" (Cyrillic о) a look-alike.
const CODENAME_SHAPE = /^[\p{L}\p{M}0-9_.-]{2,32}$/u;
const SCRIPTS = [
  'Latin', 'Greek', 'Cyrillic', 'Armenian', 'Georgian', 'Hebrew', 'Arabic', 'Devanagari', 'Bengali',
  'Thai', 'Hangul', 'Hiragana', 'Katakana', 'Han',
].map((name) => [name, new RegExp(`^\\p{Script=${name}}$`, 'u')]);
const SCRIPT_SETS = [['Han', 'Hiragana', 'Katakana'], ['Han', 'Hangul']];

function scriptOf(ch) {
  for (const [name, pattern] of SCRIPTS) if (pattern.test(ch)) return name;
  return null;
}

function normalizeCodename(input) {
  return typeof input === 'string' ? input.trim().normalize('NFKC') : '';
}
// The comparison key: NFKC, then full case folding (upper then lower maps ß to ss and final sigma
// to sigma, which lower-casing alone does not), then NFKC again.
function codenameKey(codename) {
  return codename.normalize('NFKC').toUpperCase().toLowerCase().normalize('NFKC');
}
// The key accounts were stored under before folding; still honoured for the few that could not
// move to the folded key because another account already held it.
function legacyCodenameKey(input) {
  return typeof input === 'string' ? input.trim().normalize('NFC').toLowerCase() : '';
}
function isValidCodename(codename) {
  if (typeof codename !== 'string' || codename !== codename.normalize('NFKC') || !CODENAME_SHAPE.test(codename)) return false;
  const scripts = new Set();
  for (const ch of codename) {
    if (!/\p{L}/u.test(ch)) continue;
    const script = scriptOf(ch);
    if (!script) return false;
    scripts.add(script);
  }
  if (scripts.size <= 1) return true;
  return SCRIPT_SETS.some((set) => [...scripts].every((s) => set.includes(s)));
}
// Counted on the form that is hashed, so that decomposed characters do not pad a short password.
function passwordProblem(password) {
  if (typeof password !== 'string' || [...password.normalize('NFC')].length < PASSWORD_MIN) {
    return `Password must be at least ${PASSWORD_MIN} characters.`;
  }
  if (password.length > PASSWORD_MAX) return `Password must be at most ${PASSWORD_MAX} characters.`;
  return null;
}

const scryptOptions = (N, r, p) => ({ N, r, p, maxmem: 256 * N * r });

async function hashPassword(password, cost = SCRYPT.N) {
  const salt = crypto.randomBytes(16);
  const { r, p, keylen } = SCRYPT;
  const key = await scrypt(password.normalize('NFC'), salt, keylen, scryptOptions(cost, r, p));
  return `scrypt$${cost}$${r}$${p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function verifyPassword(password, stored) {
  const parts = typeof stored === 'string' ? stored.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], 'base64');
  const expected = Buffer.from(parts[5], 'base64');
  const key = await scrypt(password.normalize('NFC'), salt, expected.length, scryptOptions(N, r, p));
  return crypto.timingSafeEqual(key, expected);
}

// Recovery codes carry 110 random bits, so a salted SHA-256 is as strong as a slow hash here.
function hashRecoveryCode(code) {
  const salt = crypto.randomBytes(16);
  const digest = crypto.createHash('sha256').update(salt).update(code).digest();
  return `sha256$${salt.toString('base64')}$${digest.toString('base64')}`;
}

function verifyRecoveryCode(code, stored) {
  const parts = typeof stored === 'string' ? stored.split('$') : [];
  if (parts.length !== 3 || parts[0] !== 'sha256') return false;
  const digest = crypto.createHash('sha256').update(Buffer.from(parts[1], 'base64')).update(code).digest();
  return crypto.timingSafeEqual(digest, Buffer.from(parts[2], 'base64'));
}

// A hash computed when the account does not exist, so that a miss costs as much as a hit.
const decoyHashes = new Map();
async function burnDecoy(password, cost) {
  if (!decoyHashes.has(cost)) decoyHashes.set(cost, await hashPassword('decoy password for timing', cost));
  await verifyPassword(typeof password === 'string' ? password : '', decoyHashes.get(cost));
}

function generateRecoveryCode() {
  let out = '';
  while (out.length < RECOVERY_LENGTH) {
    for (const byte of crypto.randomBytes(RECOVERY_LENGTH)) {
      // 256 is a multiple of 32, so taking the low five bits is unbiased
      out += RECOVERY_ALPHABET[byte & 31];
      if (out.length === RECOVERY_LENGTH) break;
    }
  }
  return out;
}

// Users retype codes: ignore case, spaces and dashes, and read the look-alike letters as digits.
function normalizeRecoveryCode(input) {
  if (typeof input !== 'string') return '';
  return input
    .toUpperCase()
    .replace(/[\s-]/g, '')
    .replace(/O/g, '0')
    .replace(/[IL]/g, '1');
}

// A second insert or re-key under a key another account holds, from either engine.
const isUniqueViolation = (err) => err && (err.code === 'SQLITE_CONSTRAINT_UNIQUE' || err.code === '23505');

// Every scrypt run goes through `hashQueue` (service-wide, bounded); a full queue rejects with the
// queue's QueueFullError before any work is done. Call `init()` once before serving.
function createAccounts(store, clock, { passwordCost = SCRYPT.N, hashQueue = createWorkQueue() } = {}) {
  const byKey = (key) => store.get('SELECT * FROM accounts WHERE codename_key = ?', [key]);
  const byId = async (id) => (await store.get('SELECT * FROM accounts WHERE id = ?', [id])) || null;
  // A taken key inserts nothing and returns no id.
  const insert = async (codename, passwordHash, recoveryHash) => {
    const now = clock();
    const { rows } = await store.run(
      `INSERT INTO accounts (codename, codename_key, password_hash, recovery_hash, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (codename_key) DO NOTHING RETURNING id`,
      [codename, codenameKey(codename), passwordHash, recoveryHash, now, now],
    );
    return rows.length ? byId(rows[0].id) : null;
  };
  const hash = (password) => hashQueue.run(() => hashPassword(password, passwordCost));
  const verify = (password, stored) => hashQueue.run(() => verifyPassword(password, stored));

  // Accounts made before codenames were folded move to the folded key; one whose folded key another
  // account already holds keeps its old key and is still found under it. In id order, so the older
  // account wins a clash, also when several nodes start at once.
  async function init() {
    const rows = await store.all('SELECT id, codename, codename_key FROM accounts ORDER BY id');
    for (const row of rows) {
      const key = codenameKey(row.codename);
      if (row.codename_key === key) continue;
      try {
        await store.run(
          `UPDATE accounts SET codename_key = ?
           WHERE id = ? AND NOT EXISTS (SELECT 1 FROM accounts WHERE codename_key = ?)`,
          [key, row.id, key],
        );
      } catch (err) {
        if (!isUniqueViolation(err)) throw err;
      }
    }
  }

  async function find(codename) {
    const old = await byKey(legacyCodenameKey(codename));
    if (old && old.codename_key !== codenameKey(old.codename)) return old;
    return (await byKey(codenameKey(normalizeCodename(codename)))) || null;
  }

  return {
    init,
    find,
    get: byId,
    // Returns the new account, or null when the codename is taken (in any form that folds alike).
    async create(codename, password) {
      const passwordHash = password == null ? null : await hash(password);
      const recoveryCode = password == null ? null : generateRecoveryCode();
      const recoveryHash = recoveryCode && hashRecoveryCode(recoveryCode);
      const account = await insert(codename, passwordHash, recoveryHash);
      return account ? { account, recoveryCode } : null;
    },
    async checkPassword(account, password) {
      if (!account || !account.password_hash) {
        await hashQueue.run(() => burnDecoy(password, passwordCost));
        return false;
      }
      return verify(password, account.password_hash);
    },
    async checkRecoveryCode(account, code) {
      const normalized = normalizeRecoveryCode(code);
      if (!account || !account.recovery_hash || normalized.length !== RECOVERY_LENGTH) return false;
      return verifyRecoveryCode(normalized, account.recovery_hash);
    },
    // Sets a new password and a new recovery code; the old code stops working. Returns the new code,
    // or null when the account changed since `account` was read (a concurrent claim or recovery):
    // the secrets are swapped only if they are still the ones read.
    async replaceSecrets(account, password) {
      const recoveryCode = generateRecoveryCode();
      const passwordHash = await hash(password);
      const recoveryHash = hashRecoveryCode(recoveryCode);
      const { changes } = await store.run(
        `UPDATE accounts SET password_hash = ?, recovery_hash = ?, updated_at = ?
         WHERE id = ? AND password_hash IS NOT DISTINCT FROM ? AND recovery_hash IS NOT DISTINCT FROM ?`,
        [passwordHash, recoveryHash, clock(), account.id, account.password_hash, account.recovery_hash],
      );
      return changes === 1 ? recoveryCode : null;
    },
    // Operator path: a codename without a password, claimable through set-password. An existing
    // account is left as it is.
    async createLegacy(codename) {
      const existing = await find(codename);
      if (existing) return { account: existing, created: false };
      const account = await insert(codename, null, null);
      // made meanwhile by someone else
      if (!account) return { account: await find(codename), created: false };
      return { account, created: true };
    },
  };
}

module.exports = {
  createAccounts,
  normalizeCodename,
  codenameKey,
  isValidCodename,
  passwordProblem,
  generateRecoveryCode,
  normalizeRecoveryCode,
  RECOVERY_LENGTH,
};

'use strict';
// Codename accounts: scrypt password hashes with a per-account salt, one single-use recovery code
// (stored only as a hash), and legacy accounts that exist without a password until claimed.
const crypto = require('node:crypto');
const { promisify } = require('node:util');

const scrypt = promisify(crypto.scrypt);

const SCRYPT = { N: 1 << 15, r: 8, p: 1, keylen: 32 };
const PASSWORD_MIN = 8;
const PASSWORD_MAX = 1024;
const CODENAME_PATTERN = /^[\p{L}\p{N}_.-]{2,32}$/u;
// Crockford's base32: no I, L, O or U, so a code read aloud or retyped survives.
const RECOVERY_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const RECOVERY_LENGTH = 22;

function normalizeCodename(input) {
  return typeof input === 'string' ? input.trim().normalize('NFC') : '';
}
function codenameKey(codename) {
  return codename.toLowerCase();
}
function isValidCodename(codename) {
  return CODENAME_PATTERN.test(codename);
}
function passwordProblem(password) {
  if (typeof password !== 'string' || [...password].length < PASSWORD_MIN) {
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

function createAccounts(db, clock, { passwordCost = SCRYPT.N } = {}) {
  const byKey = db.prepare('SELECT * FROM accounts WHERE codename_key = ?');
  const byId = db.prepare('SELECT * FROM accounts WHERE id = ?');
  const insert = db.prepare(
    `INSERT INTO accounts (codename, codename_key, password_hash, recovery_hash, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?)`,
  );
  // Claims and recoveries swap the secrets only if nobody changed them in the meantime.
  const setSecretsIf = db.prepare(
    `UPDATE accounts SET password_hash = ?, recovery_hash = ?, updated_at = ?
     WHERE id = ? AND password_hash IS ? AND recovery_hash IS ?`,
  );

  return {
    find(codename) {
      return byKey.get(codenameKey(normalizeCodename(codename))) || null;
    },
    get(id) {
      return byId.get(id) || null;
    },
    // Returns the new account, or null when the codename is taken (in any letter case).
    async create(codename, password) {
      const passwordHash = password == null ? null : await hashPassword(password, passwordCost);
      const recoveryCode = password == null ? null : generateRecoveryCode();
      const recoveryHash = recoveryCode && hashRecoveryCode(recoveryCode);
      const now = clock();
      try {
        const info = insert.run(codename, codenameKey(codename), passwordHash, recoveryHash, now, now);
        return { account: byId.get(info.lastInsertRowid), recoveryCode };
      } catch (err) {
        if (err.code === 'SQLITE_CONSTRAINT_UNIQUE') return null;
        throw err;
      }
    },
    async checkPassword(account, password) {
      if (!account || !account.password_hash) {
        await burnDecoy(password, passwordCost);
        return false;
      }
      return verifyPassword(password, account.password_hash);
    },
    checkRecoveryCode(account, code) {
      const normalized = normalizeRecoveryCode(code);
      if (!account || !account.recovery_hash || normalized.length !== RECOVERY_LENGTH) return false;
      return verifyRecoveryCode(normalized, account.recovery_hash);
    },
    // Sets a new password and a new recovery code; the old code stops working. Returns the new code,
    // or null when the account changed since `account` was read (a concurrent claim or recovery).
    async replaceSecrets(account, password) {
      const recoveryCode = generateRecoveryCode();
      const passwordHash = await hashPassword(password, passwordCost);
      const recoveryHash = hashRecoveryCode(recoveryCode);
      const info = setSecretsIf.run(passwordHash, recoveryHash, clock(), account.id,
        account.password_hash, account.recovery_hash);
      return info.changes === 1 ? recoveryCode : null;
    },
    // Operator path: a codename without a password, claimable through set-password. An existing
    // account is left as it is.
    createLegacy(codename) {
      const existing = byKey.get(codenameKey(codename));
      if (existing) return { account: existing, created: false };
      const now = clock();
      const info = insert.run(codename, codenameKey(codename), null, null, now, now);
      return { account: byId.get(info.lastInsertRowid), created: true };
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

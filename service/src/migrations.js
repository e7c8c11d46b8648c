'use strict';
// Schema versions in order; PRAGMA user_version records how many have been applied. Append only.
module.exports = [
  // 1: accounts, sessions, rooms, messages, counters
  `
  CREATE TABLE accounts (
    id            INTEGER PRIMARY KEY,
    codename      TEXT NOT NULL,
    codename_key  TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    recovery_hash TEXT,
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL
  );
  CREATE TABLE sessions (
    token_hash   TEXT PRIMARY KEY,
    account_id   INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at   INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    expires_at   INTEGER NOT NULL
  );
  CREATE INDEX sessions_account ON sessions(account_id);
  CREATE INDEX sessions_expiry ON sessions(expires_at);
  CREATE TABLE rooms (
    id            TEXT PRIMARY KEY,
    purge_minutes INTEGER NOT NULL,
    created_at    INTEGER NOT NULL,
    timer_start   INTEGER NOT NULL,
    expires_at    INTEGER NOT NULL
  );
  CREATE INDEX rooms_expiry ON rooms(expires_at);
  CREATE TABLE expired_rooms (
    id         TEXT PRIMARY KEY,
    expired_at INTEGER NOT NULL
  );
  CREATE INDEX expired_rooms_time ON expired_rooms(expired_at);
  CREATE TABLE messages (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    room_id           TEXT NOT NULL,
    sender_account_id INTEGER NOT NULL,
    sender            TEXT NOT NULL,
    text              TEXT NOT NULL,
    kind              TEXT,
    meta              TEXT,
    bytes             INTEGER NOT NULL,
    created_at        INTEGER NOT NULL
  );
  CREATE INDEX messages_room ON messages(room_id, id);
  CREATE INDEX messages_time ON messages(created_at);
  CREATE TABLE counters (
    name  TEXT PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0
  );
  `,
  // access passes: verified payments (each signature once) and the pass of each paying wallet
  `
  CREATE TABLE access_payments (
    signature   TEXT PRIMARY KEY,
    wallet      TEXT NOT NULL,
    lamports    INTEGER NOT NULL,
    verified_at INTEGER NOT NULL
  );
  CREATE TABLE access_passes (
    wallet            TEXT PRIMARY KEY,
    expires_at        INTEGER NOT NULL,
    holder_browser    TEXT,
    holder_account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
    updated_at        INTEGER NOT NULL
  );
  CREATE INDEX access_passes_holder ON access_passes(holder_account_id, expires_at);
  `,
];

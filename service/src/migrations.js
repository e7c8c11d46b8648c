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
  // 2: failed sign-in attempts and sign-ups, counted where every node of the service sees them
  `
  CREATE TABLE throttle_events (
    key TEXT NOT NULL,
    at  INTEGER NOT NULL
  );
  CREATE INDEX throttle_events_key ON throttle_events(key, at);
  CREATE INDEX throttle_events_time ON throttle_events(at);
  `,
  // 3: credits: the hash-chained ledger, room sessions, the top-up watcher's record, ledger state
  `
  CREATE TABLE credit_ledger (
    id                  INTEGER PRIMARY KEY,
    codename_key        TEXT NOT NULL,
    codename            TEXT NOT NULL,
    seq                 INTEGER NOT NULL,
    created_at          TEXT NOT NULL,
    reason              TEXT NOT NULL,
    delta_cents         INTEGER NOT NULL,
    balance_after_cents INTEGER NOT NULL,
    meta                TEXT,
    reference           TEXT,
    room_id             TEXT,
    idem_key            TEXT UNIQUE,
    prev_hash           TEXT NOT NULL,
    hash                TEXT NOT NULL,
    UNIQUE (codename_key, seq)
  );
  CREATE INDEX credit_ledger_room ON credit_ledger(codename_key, room_id) WHERE room_id IS NOT NULL;
  CREATE TRIGGER credit_ledger_no_update BEFORE UPDATE ON credit_ledger
    BEGIN SELECT RAISE(ABORT, 'the credit ledger is append-only'); END;
  CREATE TRIGGER credit_ledger_no_delete BEFORE DELETE ON credit_ledger
    BEGIN SELECT RAISE(ABORT, 'the credit ledger is append-only'); END;
  CREATE TABLE credit_room_sessions (
    id           INTEGER PRIMARY KEY,
    codename_key TEXT NOT NULL,
    room_id      TEXT NOT NULL,
    joined_at    INTEGER NOT NULL,
    left_at      INTEGER
  );
  CREATE INDEX credit_room_sessions_owner ON credit_room_sessions(codename_key, id);
  CREATE TABLE credit_topups_seen (
    signature TEXT PRIMARY KEY,
    outcome   TEXT NOT NULL,
    memo      TEXT,
    lamports  INTEGER,
    seen_at   INTEGER NOT NULL
  );
  CREATE TABLE credit_state (
    name  TEXT PRIMARY KEY,
    value TEXT
  );
  `,
  // 4: access passes: verified payments (each signature once) and the pass of each paying wallet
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
  // 5: operations: release waitlist, operator sign-ins, room presence for the console, its chain halt
  `
  CREATE TABLE waitlist (
    id         INTEGER PRIMARY KEY,
    email      TEXT NOT NULL,
    email_key  TEXT NOT NULL UNIQUE,
    platform   TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
  );
  CREATE TABLE operator_sessions (
    token_hash TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
  );
  CREATE TABLE room_presence (
    id         INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL,
    username   TEXT NOT NULL,
    room_id    TEXT NOT NULL,
    joined_at  INTEGER NOT NULL,
    left_at    INTEGER
  );
  CREATE INDEX room_presence_time ON room_presence(joined_at);
  CREATE INDEX room_presence_open ON room_presence(left_at) WHERE left_at IS NULL;
  CREATE TABLE operator_state (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
  );
  `,
  // 6: leases for work done once per period by one node of many; throttle events get a portable id
  `
  CREATE TABLE leases (
    name       TEXT PRIMARY KEY,
    period     INTEGER NOT NULL,
    holder     TEXT NOT NULL,
    held_until INTEGER NOT NULL,
    done       INTEGER NOT NULL DEFAULT 0
  );
  CREATE TABLE throttle_events_next (
    id  INTEGER PRIMARY KEY,
    key TEXT NOT NULL,
    at  INTEGER NOT NULL
  );
  INSERT INTO throttle_events_next (id, key, at) SELECT rowid, key, at FROM throttle_events;
  DROP TABLE throttle_events;
  ALTER TABLE throttle_events_next RENAME TO throttle_events;
  CREATE INDEX throttle_events_key ON throttle_events(key, at);
  CREATE INDEX throttle_events_time ON throttle_events(at);
  `,
];

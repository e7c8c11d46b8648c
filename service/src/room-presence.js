'use strict';
// Who was in which room, and when, for the operations console: a stay starts when an account's
// first socket enters a room and ends when its last socket leaves. It follows the Socket.IO
// adapter's room events, so the relay itself needs no hook; each stay is stored and announced.
const { EventEmitter } = require('node:events');

const ROOM_PREFIX = 'room:';
const KEEP_MS = 7 * 24 * 3600 * 1000;
const DAY_MS = 24 * 3600 * 1000;

const INSERT = 'INSERT INTO room_presence (account_id, username, room_id, joined_at) VALUES (?, ?, ?, ?) RETURNING id';
const CLOSE = 'UPDATE room_presence SET left_at = ? WHERE id = ?';
const CLOSE_ALL = 'UPDATE room_presence SET left_at = ? WHERE left_at IS NULL';
const DROP_OLD = 'DELETE FROM room_presence WHERE left_at IS NOT NULL AND left_at < ?';
const RECENT = `SELECT account_id, username, joined_at, left_at FROM room_presence
  WHERE left_at IS NULL OR left_at >= ? OR joined_at >= ?
  ORDER BY id`;

function createRoomPresence({ store, io, clock, log }) {
  const events = new EventEmitter();
  const stays = new Map(); // "roomId|accountId" -> { id: Promise of the row id, sockets, joinedAt, username, roomId }
  const socketStays = new Map(); // "socketId|roomId" -> stay key
  const pending = new Set(); // writes under way, awaited by close()

  const track = (what, promise) => {
    const p = promise.catch((err) => log.error(`presence: ${what} failed: ${err.stack || err}`));
    pending.add(p);
    p.finally(() => pending.delete(p));
    return p;
  };

  // Stays that were open when the service last stopped ended then, at the latest; new stays are
  // written after this, so that it cannot close them.
  const started = track('closing stays of the last run', store.run(CLOSE_ALL, [clock()]));

  const closeStay = (stay, leftAt) => track('leave', stay.id.then((id) => (id === null ? null : store.run(CLOSE, [leftAt, id]))));

  const nsp = io.of('/');
  nsp.adapter.on('join-room', (room, sid) => {
    if (typeof room !== 'string' || !room.startsWith(ROOM_PREFIX)) return;
    const identity = nsp.sockets.get(sid)?.data?.identity;
    if (!identity) return;
    const roomId = room.slice(ROOM_PREFIX.length);
    const key = `${roomId}|${identity.accountId}`;
    socketStays.set(`${sid}|${roomId}`, key);
    let stay = stays.get(key);
    if (stay) {
      stay.sockets += 1;
      return;
    }
    const joinedAt = clock();
    // The row's id arrives later; a leave before that waits for it.
    const id = started
      .then(() => store.run(INSERT, [identity.accountId, identity.codename, roomId, joinedAt]))
      .then((res) => Number(res.rows[0].id));
    stay = { id: track('join', id).then((v) => (typeof v === 'number' ? v : null)), sockets: 1, joinedAt, username: identity.codename, roomId };
    stays.set(key, stay);
    events.emit('session', { username: stay.username, room_id: roomId, joined_at: joinedAt, left_at: null });
  });

  nsp.adapter.on('leave-room', (room, sid) => {
    if (typeof room !== 'string' || !room.startsWith(ROOM_PREFIX)) return;
    const roomId = room.slice(ROOM_PREFIX.length);
    const key = socketStays.get(`${sid}|${roomId}`);
    if (!key) return;
    socketStays.delete(`${sid}|${roomId}`);
    const stay = stays.get(key);
    if (!stay) return;
    stay.sockets -= 1;
    if (stay.sockets > 0) return;
    stays.delete(key);
    const leftAt = Math.max(clock(), stay.joinedAt);
    closeStay(stay, leftAt);
    events.emit('session', { username: stay.username, room_id: roomId, joined_at: stay.joinedAt, left_at: leftAt });
  });

  return {
    events,

    // Rooms with someone in them and open connections right now.
    live() {
      let rooms = 0;
      for (const name of nsp.adapter.rooms.keys()) if (typeof name === 'string' && name.startsWith(ROOM_PREFIX)) rooms += 1;
      return { rooms: rooms, connections: nsp.sockets.size };
    },

    // Accounts seen in a room in the last 24 hours: Map accountId -> { username, lastActivity }.
    async activeToday() {
      const now = clock();
      const since = now - DAY_MS;
      const out = new Map();
      for (const row of await store.all(RECENT, [since, since])) {
        const last = row.left_at === null ? now : Math.max(row.left_at, row.joined_at);
        const seen = out.get(row.account_id);
        if (!seen || last >= seen.lastActivity) out.set(row.account_id, { username: row.username, lastActivity: last });
      }
      return out;
    },

    sweep() {
      return store.run(DROP_OLD, [clock() - KEEP_MS]);
    },

    // Resolves once every write begun so far is done.
    async flush() {
      while (pending.size) await Promise.all([...pending]);
    },

    // Ends the open stays; resolves once every write is done.
    async close() {
      const now = clock();
      for (const stay of stays.values()) closeStay(stay, now);
      stays.clear();
      socketStays.clear();
      await this.flush();
    },
  };
}

module.exports = { createRoomPresence };

'use strict';
// The room protocol over Socket.IO: joins, relay, pops and purge changes, each checked, limited
// and answered. A socket speaks for the account of its session cookie, or of the session its
// browser signed in to after the socket was opened.
const { codenameKey, normalizeCodename } = require('./accounts');
const { createSocketLimiter } = require('./ratelimit');
const { parseCookies, serializeCookie, newToken, BROWSER_COOKIE, TOKEN_SHAPE } = require('./sessions');
const { performance } = require('node:perf_hooks');
const validate = require('./validate');

const roomChannel = (roomId) => `room:${roomId}`;

function socketAddress(socket) {
  const addr = socket.handshake.address || '';
  return addr.startsWith('::ffff:') ? addr.slice(7) : addr;
}

function createRealtime({ io, sessions, rooms, messages, counters, clock, socketLimits, secureCookies, log, accessGate }) {
  // roomId -> Map(socketId -> { accountId, codename }), in join order
  const members = new Map();

  function users(roomId) {
    const seen = new Map();
    for (const m of (members.get(roomId) || new Map()).values()) {
      if (!seen.has(m.accountId)) seen.set(m.accountId, m.codename);
    }
    return [...seen.values()];
  }
  function isPresent(roomId, accountId) {
    for (const m of (members.get(roomId) || new Map()).values()) if (m.accountId === accountId) return true;
    return false;
  }

  function expiresAtEvent(room) {
    return { room: room.id, expiresAt: room.expires_at, nowServer: clock(), trialMinutes: room.purge_minutes };
  }

  function leaveRoom(socket) {
    const roomId = socket.data.roomId;
    if (!roomId) return;
    const identity = socket.data.identity;
    socket.data.roomId = null;
    socket.leave(roomChannel(roomId));
    const roomMembers = members.get(roomId);
    if (!roomMembers) return;
    roomMembers.delete(socket.id);
    if (roomMembers.size === 0) members.delete(roomId);
    if (!isPresent(roomId, identity.accountId)) {
      io.to(roomChannel(roomId)).emit('user_left', { username: identity.codename, users: users(roomId) });
    }
  }

  // Deletes the room and its messages and tells whoever is in it; they are no longer members.
  function expireRoom(roomId) {
    messages.flush();
    const ids = rooms.expire(roomId);
    const channel = roomChannel(roomId);
    if (ids.length) io.to(channel).emit('auto_purge', { messageIds: ids });
    io.to(channel).emit('room_expired', {
      room: roomId,
      reason: 'purge_timer',
      message: "The room's purge timer hit zero. Every message is gone.",
    });
    for (const socketId of (members.get(roomId) || new Map()).keys()) {
      const s = io.sockets.sockets.get(socketId);
      if (s) {
        s.data.roomId = null;
        s.leave(channel);
      }
    }
    members.delete(roomId);
    log.info(`rooms: ${roomId.slice(0, 8)}… expired (${ids.length} messages purged)`);
  }

  function sendError(socket, event, { error, message }) {
    socket.emit('dize_error', { event, error, message });
  }

  const handlers = {
    join_room(socket, payload) {
      const v = validate.joinRoom(payload);
      if (!v.value) return sendError(socket, 'join_room', v);
      const { roomId, username, purgeMinutes, resuming } = v.value;

      const identity = sessions.resolve(socket.data.sessionHash);
      if (!identity) {
        socket.emit('access_required', { reason: 'login_required', message: 'Sign in with your codename and password first.' });
        return;
      }
      if (codenameKey(normalizeCodename(username)) !== codenameKey(identity.codename)) {
        socket.emit('access_required', {
          reason: 'codename_mismatch',
          message: `This connection is signed in as ${identity.codename}, not ${username}. Log in as ${username} to use that codename.`,
        });
        return;
      }

      const denied = accessGate && accessGate.checkJoin({ identity, wallet: v.value.wallet, browserId: socket.data.browserId });
      if (denied) {
        leaveRoom(socket);
        socket.emit('access_required', denied);
        return;
      }

      const existing = rooms.get(roomId);
      if (existing && rooms.isDue(existing)) expireRoom(roomId);
      const entered = rooms.enter(roomId, purgeMinutes, resuming);
      if (entered.expiredBeforeJoin) {
        leaveRoom(socket);
        socket.emit('room_expired', {
          room: roomId,
          reason: 'expired_before_join',
          message: 'This room was purged before you came back. Start a new chat.',
        });
        return;
      }
      const room = entered.room;

      if (socket.data.roomId !== roomId || socket.data.identity?.accountId !== identity.accountId) leaveRoom(socket);
      socket.data.identity = identity;
      const alreadyPresent = isPresent(roomId, identity.accountId);
      if (socket.data.roomId !== roomId) {
        socket.data.roomId = roomId;
        socket.join(roomChannel(roomId));
        if (!members.has(roomId)) members.set(roomId, new Map());
        members.get(roomId).set(socket.id, identity);
      }
      counters.add('rooms_joined');
      const list = users(roomId);
      if (!alreadyPresent) {
        socket.to(roomChannel(roomId)).emit('user_joined', { username: identity.codename, users: list });
      }
      socket.emit('room_joined', { purgeMinutes: room.purge_minutes, users: list });
      socket.emit('dize_history', messages.history(roomId));
      // The join restarted the room's timer for everybody in it.
      io.to(roomChannel(roomId)).emit('room_expires_at', expiresAtEvent(room));
    },

    dize_message(socket, payload) {
      const v = validate.dizeMessage(payload);
      if (!v.value) return sendError(socket, 'dize_message', v);
      const roomId = socket.data.roomId;
      if (!roomId) return sendError(socket, 'dize_message', { error: 'not_in_room', message: 'Join a room before sending.' });
      const record = messages.add(roomId, socket.data.identity, v.value.text);
      io.to(roomChannel(roomId)).emit('new_message', record);
    },

    update_purge(socket, payload) {
      const v = validate.updatePurge(payload);
      if (!v.value) return sendError(socket, 'update_purge', v);
      const roomId = socket.data.roomId;
      if (!roomId) return sendError(socket, 'update_purge', { error: 'not_in_room', message: 'Join a room before changing its purge timer.' });
      const room = rooms.setPurge(roomId, v.value.purgeMinutes);
      if (!room) return sendError(socket, 'update_purge', { error: 'not_in_room', message: 'The room is gone.' });
      io.to(roomChannel(roomId)).emit('purge_updated', { purgeMinutes: room.purge_minutes });
      io.to(roomChannel(roomId)).emit('room_expires_at', expiresAtEvent(room));
    },

    pop_bubble(socket, payload) {
      const v = validate.popBubble(payload);
      if (!v.value) return socket.emit('pop_error', { messageId: v.echo, error: v.error });
      const { messageId } = v.value;
      const roomId = socket.data.roomId;
      if (!roomId) return socket.emit('pop_error', { messageId, error: 'not_in_room' });
      const outcome = messages.pop(roomId, messageId, socket.data.identity.accountId);
      if (outcome !== 'popped') return socket.emit('pop_error', { messageId, error: outcome });
      io.to(roomChannel(roomId)).emit('bubble_popped', { messageId, poppedBy: socket.data.identity.codename });
    },
  };

  // Gives every page a browser id on its socket handshake too, so that a login made over HTTP
  // afterwards can be matched to the socket that is already open.
  io.engine.on('initial_headers', (headers, req) => {
    const existing = parseCookies(req.headers.cookie)[BROWSER_COOKIE];
    if (existing && TOKEN_SHAPE.test(existing)) return;
    req.tvBrowserId = newToken();
    headers['Set-Cookie'] = serializeCookie(BROWSER_COOKIE, req.tvBrowserId, {
      secure: secureCookies || Boolean(req.socket.encrypted),
    });
  });

  io.on('connection', (socket) => {
    const cookies = parseCookies(socket.request.headers.cookie);
    const browserId = cookies[BROWSER_COOKIE] && TOKEN_SHAPE.test(cookies[BROWSER_COOKIE])
      ? cookies[BROWSER_COOKIE]
      : socket.request.tvBrowserId || null;
    socket.data.sessionHash = sessions.hashFromCookieHeader(socket.request.headers.cookie);
    socket.data.browserId = browserId;
    socket.data.address = socketAddress(socket);
    socket.data.roomId = null;
    socket.data.identity = null;
    // Buckets run on monotonic time: a wall-clock jump neither floods nor starves a socket.
    const limiter = createSocketLimiter(socketLimits, () => performance.now());

    for (const [event, handler] of Object.entries(handlers)) {
      socket.on(event, (payload) => {
        if (!limiter.allow(event)) {
          if (limiter.shouldNotify(event)) socket.emit('rate_limited', { event });
          return;
        }
        try {
          handler(socket, payload);
        } catch (err) {
          log.error(`realtime: ${event} failed: ${err.stack || err}`);
          sendError(socket, event, { error: 'internal_error', message: 'The service could not handle this request.' });
        }
      });
    }
    socket.on('disconnect', () => leaveRoom(socket));
  });

  return {
    expireRoom,
    announcePurged(roomId, ids) {
      io.to(roomChannel(roomId)).emit('auto_purge', { messageIds: ids });
    },
    // A login over HTTP: this browser's open sockets (same browser id and address) now speak for it.
    bindBrowser(browserId, address, sessionHash) {
      if (!browserId) return;
      for (const s of io.sockets.sockets.values()) {
        if (s.data.browserId === browserId && s.data.address === address) s.data.sessionHash = sessionHash;
      }
    },
    // Sessions of the account were revoked: its sockets lose their rooms and must sign in again.
    revokeAccount(accountId) {
      for (const s of io.sockets.sockets.values()) {
        if (s.data.sessionHash && !sessions.resolve(s.data.sessionHash)) s.data.sessionHash = null;
        if (s.data.identity?.accountId !== accountId) continue;
        if (s.data.roomId) {
          leaveRoom(s);
          s.emit('access_required', {
            reason: 'session_revoked',
            message: 'This codename was recovered with its recovery code. Sign in again.',
          });
        }
        s.data.identity = null;
      }
    },
  };
}

module.exports = { createRealtime };

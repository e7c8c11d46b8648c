'use strict';
// The room protocol over Socket.IO: joins, relay, pops and purge changes, each checked, limited
// and answered. A socket speaks for the account of the session cookie its handshake carried, and
// for nothing else: a page that logs in reconnects so that its new handshake carries the cookie.
const { codenameKey, normalizeCodename } = require('./accounts');
const { DEFAULT_CONNECTION_LIMITS } = require('./ratelimit');
const validate = require('./validate');
const { parseCookies, BROWSER_COOKIE, TOKEN_SHAPE } = require('./sessions');

const roomChannel = (roomId) => `room:${roomId}`;

function socketAddress(socket) {
  if (socket.request && typeof socket.request.dizeAddress === 'string') return socket.request.dizeAddress;
  const addr = socket.handshake.address || '';
  return addr.startsWith('::ffff:') ? addr.slice(7) : addr;
}

function createRealtime({
  io, sessions, rooms, messages, clock, eventLimits, connectionLimits = DEFAULT_CONNECTION_LIMITS, log, accessGate,
  clustered = false, // rooms span nodes through a Socket.IO adapter: member lists ask every node
}) {
  // roomId -> Map(socketId -> { accountId, codename }), in join order: this node's sockets
  const members = new Map();

  // Joins, purge changes, pops and expiry of one room run one after another, so that the room sees
  // their answers in the order they came (each waits for the store).
  const roomQueues = new Map();
  function inRoomOrder(roomId, step) {
    const run = (roomQueues.get(roomId) || Promise.resolve()).then(step);
    const tail = run.catch(() => {});
    roomQueues.set(roomId, tail);
    tail.then(() => {
      if (roomQueues.get(roomId) === tail) roomQueues.delete(roomId);
    });
    return run;
  }

  // The identities of the room's sockets on the other nodes, as the adapter reports them now.
  async function remoteMembers(roomId) {
    if (!clustered) return [];
    const local = members.get(roomId) || new Map();
    let sockets;
    try {
      sockets = await io.in(roomChannel(roomId)).fetchSockets();
    } catch (err) {
      // the other nodes cannot be asked (an outage): this node's members are what is known
      log.warn(`realtime: member list of the other nodes unavailable: ${err.message}`);
      return [];
    }
    return sockets.filter((s) => !local.has(s.id) && s.data?.identity).map((s) => ({ ...s.data.identity, joinedAt: s.data.joinedAt }));
  }

  // Codenames in the order their people joined, whichever node they are on.
  function users(roomId, remote = []) {
    const all = [...(members.get(roomId) || new Map()).values(), ...remote];
    if (remote.length) all.sort((a, b) => (a.joinedAt ?? 0) - (b.joinedAt ?? 0));
    const seen = new Map();
    for (const m of all) {
      if (!seen.has(m.accountId)) seen.set(m.accountId, m.codename);
    }
    return [...seen.values()];
  }
  function isPresent(roomId, accountId, remote = []) {
    for (const m of (members.get(roomId) || new Map()).values()) if (m.accountId === accountId) return true;
    return remote.some((m) => m.accountId === accountId);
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
    if (!clustered) {
      if (!isPresent(roomId, identity.accountId)) {
        io.to(roomChannel(roomId)).emit('user_left', { username: identity.codename, users: users(roomId) });
      }
      return;
    }
    remoteMembers(roomId).then((remote) => {
      if (!isPresent(roomId, identity.accountId, remote)) {
        io.to(roomChannel(roomId)).emit('user_left', { username: identity.codename, users: users(roomId, remote) });
      }
    }, (err) => log.warn(`realtime: member list of a room unavailable: ${err.message}`));
  }

  // Deletes the room and its messages, if it is still due, and tells whoever is in it; they are no
  // longer members. What was sent to the room before is stored and relayed first.
  function expireRoom(roomId) {
    return inRoomOrder(roomId, () => expireRoomNow(roomId));
  }
  const expireRoomNow = (roomId) => messages.settled(async () => {
    const ids = await rooms.expire(roomId);
    if (!ids) return;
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
  });

  function sendError(socket, event, { error, message }) {
    socket.emit('dize_error', { event, error, message });
  }

  // Stores a message of the socket's room and relays it once stored; when storing fails the sender
  // is told with `dize_error` ("storage_failed") and nobody sees the message.
  function relayMessage(socket, event, text, { kind = null, meta = null } = {}) {
    const roomId = socket.data.roomId;
    messages.store(roomId, socket.data.identity, text, { kind, meta }, (err, record) => {
      if (err) {
        sendError(socket, event, { error: 'storage_failed', message: 'The message could not be stored, so it was not sent. Try again.' });
        return;
      }
      io.to(roomChannel(roomId)).emit('new_message', record);
    });
  }

  async function join(socket, value, remote) {
    if (!socket.connected) return; // it left while the other nodes were asked
    const { roomId, username, purgeMinutes, resuming } = value;

    const identity = await sessions.resolve(socket.data.sessionHash);
    if (!socket.connected) return;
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

    const denied = accessGate && await accessGate.checkJoin({ identity, wallet: value.wallet, browserId: socket.data.browserId });
    if (denied) {
      leaveRoom(socket);
      socket.emit('access_required', denied);
      return;
    }

    await inRoomOrder(roomId, async () => {
      const existing = await rooms.get(roomId);
      if (existing && rooms.isDue(existing)) await expireRoomNow(roomId);
      const entered = await rooms.enter(roomId, purgeMinutes, resuming);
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
      // Whatever is still being stored reaches the room before this socket is in it, so the
      // history holds it and it does not arrive twice; what is stored later is relayed to it.
      await messages.settled(async () => {
        const history = await messages.readHistory(roomId);
        if (!socket.connected) return;
        if (socket.data.roomId !== roomId || socket.data.identity?.accountId !== identity.accountId) leaveRoom(socket);
        socket.data.identity = identity;
        const alreadyPresent = isPresent(roomId, identity.accountId, remote);
        if (socket.data.roomId !== roomId) {
          socket.data.roomId = roomId;
          socket.join(roomChannel(roomId));
          if (!members.has(roomId)) members.set(roomId, new Map());
          socket.data.joinedAt = clock();
          members.get(roomId).set(socket.id, { ...identity, joinedAt: socket.data.joinedAt });
        }
        const list = users(roomId, remote);
        if (!alreadyPresent) {
          socket.to(roomChannel(roomId)).emit('user_joined', { username: identity.codename, users: list });
        }
        socket.emit('room_joined', { purgeMinutes: room.purge_minutes, users: list });
        socket.emit('dize_history', history);
        // The join restarted the room's timer for everybody in it.
        io.to(roomChannel(roomId)).emit('room_expires_at', expiresAtEvent(room));
      });
    });
  }

  const handlers = {
    join_room(socket, payload) {
      const v = validate.joinRoom(payload);
      if (!v.value) return sendError(socket, 'join_room', v);
      if (!clustered) return join(socket, v.value, []);
      // The other nodes' members are asked first; everything after runs in one turn, as alone.
      return remoteMembers(v.value.roomId).then((remote) => join(socket, v.value, remote));
    },

    dize_message(socket, payload) {
      const v = validate.dizeMessage(payload);
      if (!v.value) return sendError(socket, 'dize_message', v);
      if (!socket.data.roomId) return sendError(socket, 'dize_message', { error: 'not_in_room', message: 'Join a room before sending.' });
      relayMessage(socket, 'dize_message', v.value.text);
    },

    update_purge(socket, payload) {
      const v = validate.updatePurge(payload);
      if (!v.value) return sendError(socket, 'update_purge', v);
      const roomId = socket.data.roomId;
      if (!roomId) return sendError(socket, 'update_purge', { error: 'not_in_room', message: 'Join a room before changing its purge timer.' });
      return inRoomOrder(roomId, async () => {
        const room = await rooms.setPurge(roomId, v.value.purgeMinutes);
        if (!room) return sendError(socket, 'update_purge', { error: 'not_in_room', message: 'The room is gone.' });
        io.to(roomChannel(roomId)).emit('purge_updated', { purgeMinutes: room.purge_minutes });
        io.to(roomChannel(roomId)).emit('room_expires_at', expiresAtEvent(room));
      });
    },

    pop_bubble(socket, payload) {
      const v = validate.popBubble(payload);
      if (!v.value) return socket.emit('pop_error', { messageId: v.echo, error: v.error });
      const { messageId } = v.value;
      const roomId = socket.data.roomId;
      if (!roomId) return socket.emit('pop_error', { messageId, error: 'not_in_room' });
      const { accountId, codename } = socket.data.identity;
      // the pending messages are relayed first, the one popped among them
      return inRoomOrder(roomId, async () => {
        const outcome = await messages.pop(roomId, messageId, accountId);
        if (outcome !== 'popped') return socket.emit('pop_error', { messageId, error: outcome });
        io.to(roomChannel(roomId)).emit('bubble_popped', { messageId, poppedBy: codename });
      });
    },
  };

  // Open sockets per address and per account, checked when a socket connects.
  const openPerAddress = new Map();
  const openPerAccount = new Map();
  const handshakesPerAddress = new Map();
  const bump = (map, key, by) => {
    if (key === null || key === undefined) return;
    const n = (map.get(key) || 0) + by;
    if (n > 0) map.set(key, n);
    else map.delete(key);
  };
  // With several nodes, each tells the others its open counts now and then (openCounts /
  // openElsewhere); a node that stops telling drops out of the sums after a while.
  const OTHERS_FRESH_MS = 5000;
  const others = new Map(); // node -> { at, address: Map, account: Map }
  const openAnywhere = (kind, key) => {
    let n = (kind === 'address' ? openPerAddress : openPerAccount).get(key) || 0;
    const now = performance.now();
    for (const [node, seen] of others) {
      if (now - seen.at > OTHERS_FRESH_MS) others.delete(node);
      else n += seen[kind].get(key) || 0;
    }
    return n;
  };
  io.use(async (socket, next) => {
    const address = socketAddress(socket);
    const sessionHash = sessions.hashFromCookieHeader(socket.request.headers.cookie);
    // Handshakes still reading their session count against their address, so that a burst of them
    // cannot pass the limit together.
    bump(handshakesPerAddress, address, 1);
    let session;
    try {
      session = await sessions.resolve(sessionHash);
    } catch (err) {
      log.error(`realtime: sign-in of a connection failed: ${err.stack || err}`);
      const refused = new Error('storage_failed');
      refused.data = { error: 'storage_failed', message: 'The service could not check your sign-in. Try again.' };
      next(refused);
      return;
    } finally {
      bump(handshakesPerAddress, address, -1);
    }
    const accountId = session ? session.accountId : null;
    if (openAnywhere('address', address) + (handshakesPerAddress.get(address) || 0) >= connectionLimits.perAddress
      || (accountId !== null && openAnywhere('account', accountId) >= connectionLimits.perAccount)) {
      const err = new Error('too_many_connections');
      err.data = { error: 'too_many_connections', message: 'Too many open connections. Close a tab and try again.' };
      next(err);
      return;
    }
    // The browser id names the holder of an access pass only; it never signs a socket in.
    const browserCookie = parseCookies(socket.request.headers.cookie)[BROWSER_COOKIE];
    const browserId = browserCookie && TOKEN_SHAPE.test(browserCookie) ? browserCookie : null;
    Object.assign(socket.data, { sessionHash, accountId, address, browserId, roomId: null, identity: null });
    next();
  });

  // Every handler, the core's and those that other modules add with `handle`, runs behind the
  // socket's, the account's and the address's limits, and a throw is answered, not fatal.
  const allHandlers = new Map(Object.entries(handlers));
  const HELD_EVENTS = new Set(['join_room', 'update_purge', 'pop_bubble']);
  // A join, purge change or pop holds the socket's later events back until it is done (it waits for
  // the store, and for the other nodes), so that a message sent right after a join still finds the
  // socket in its room and the room sees the socket's events in the order they came.
  function attach(socket, event, handler) {
    const run = (payload) => {
      if (!socket.data.limiter.allow(event)) {
        if (socket.data.limiter.shouldNotify(event)) socket.emit('rate_limited', { event });
        return;
      }
      const failed = (err) => {
        log.error(`realtime: ${event} failed: ${err.stack || err}`);
        sendError(socket, event, { error: 'internal_error', message: 'The service could not handle this request.' });
      };
      try {
        const result = handler(socket, payload);
        if (result && typeof result.catch === 'function') {
          const settled = result.catch(failed);
          if (HELD_EVENTS.has(event)) holdUntil(socket, settled);
        }
      } catch (err) {
        failed(err);
      }
    };
    socket.on(event, (payload) => {
      if (socket.data.held) holdUntil(socket, socket.data.held.then(() => run(payload)));
      else run(payload);
    });
  }
  function holdUntil(socket, promise) {
    socket.data.held = promise;
    promise.then(() => {
      if (socket.data.held === promise) socket.data.held = null;
    });
  }

  io.on('connection', (socket) => {
    // counted once connected, so that a handshake refused later on leaves no count behind
    bump(openPerAddress, socket.data.address, 1);
    bump(openPerAccount, socket.data.accountId, 1);
    socket.data.limiter = eventLimits.forSocket(() => ({
      accountId: socket.data.identity ? socket.data.identity.accountId : socket.data.accountId,
      address: socket.data.address,
    }));
    for (const [event, handler] of allHandlers) attach(socket, event, handler);
    if (clustered) socket.onAnyOutgoing(noteDelivered);
    socket.on('disconnect', () => {
      leaveRoom(socket);
      bump(openPerAddress, socket.data.address, -1);
      bump(openPerAccount, socket.data.accountId, -1);
    });
  });

  // While the adapter is away, what other nodes relay does not arrive here. Everything was stored
  // first, so once it is back this node hands its own sockets what was stored meanwhile and did not
  // reach them. "Meanwhile" starts a while before the outage was noticed (a publish can be lost on a
  // connection that is already dead), so the ids this node delivered lately are remembered, in two
  // generations that turn over every OUTAGE_LOOKBACK_MS.
  const OUTAGE_LOOKBACK_MS = 10000;
  let outage = null;
  let delivered = { current: new Set(), previous: new Set(), since: clock() };
  const noteId = (id) => {
    if (outage) {
      outage.delivered.add(id);
      return;
    }
    if (clock() - delivered.since > OUTAGE_LOOKBACK_MS) delivered = { current: new Set(), previous: delivered.current, since: clock() };
    delivered.current.add(id);
  };
  messages.onStored((records) => {
    if (clustered) for (const r of records) noteId(r.id);
  });
  const noteDelivered = (event, payload) => {
    if (event === 'new_message' && payload) noteId(payload.id);
  };
  const FILL_AFTER_MS = [1000, 5000];
  const fillTimers = new Set();
  async function fillGap(fromId) {
    const sent = (id) => delivered.current.has(id) || delivered.previous.has(id) || (outage && outage.delivered.has(id));
    let filled = 0;
    for (const roomId of [...members.keys()]) {
      for (let from = await fromId, page; (page = await messages.since(roomId, from, 500)).length; from = page.at(-1).id) {
        for (const record of page) {
          if (sent(record.id)) continue;
          io.local.to(roomChannel(roomId)).emit('new_message', record);
          filled += 1;
        }
      }
    }
    if (filled) log.info(`cluster: ${filled} message(s) relayed elsewhere during the outage handed to this node's sockets`);
  }

  const revokeFailed = (err) => log.error(`realtime: revoking sockets failed: ${err.stack || err}`);
  function signOutHere(sessionHash) {
    for (const s of [...io.sockets.sockets.values()]) {
      if (s.data.sessionHash === sessionHash) s.disconnect(true);
    }
  }
  // The account's sockets leave their rooms at once; those whose sessions are gone are then no
  // longer signed in at all.
  async function revokeHere(accountId) {
    const theirs = [...io.sockets.sockets.values()].filter((s) => s.data.accountId === accountId || s.data.identity?.accountId === accountId);
    for (const s of theirs) {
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
    try {
      for (const s of theirs) {
        if (s.data.sessionHash && !(await sessions.resolve(s.data.sessionHash))) s.data.sessionHash = null;
      }
    } catch (err) {
      log.error(`realtime: sessions of a revoked account could not be checked: ${err.stack || err}`);
    }
  }
  // What another node's logout or recovery means for this node's sockets.
  if (clustered) {
    io.on('dize:signout', (sessionHash) => typeof sessionHash === 'string' && signOutHere(sessionHash));
    io.on('dize:revoke', (accountId) => Number.isSafeInteger(accountId) && revokeHere(accountId).catch(revokeFailed));
  }


  return {
    clusterDown() {
      if (outage) return;
      outage = {
        // a promise: the outage is noted at once, the store answers when it can
        fromId: messages.newestIdBefore(clock() - OUTAGE_LOOKBACK_MS),
        delivered: new Set([...delivered.previous, ...delivered.current]),
      };
      outage.fromId.catch(() => {}); // reported by the gap fill that awaits it
    },
    // The gap is filled twice, a little after the adapter is back and again later: broadcasts the
    // driver had queued before the outage was noticed arrive first (and are then not sent twice),
    // and the messages of a node that found Redis again later than this one are caught too.
    clusterUp() {
      const o = outage;
      outage = null;
      if (!o) return;
      delivered = { current: o.delivered, previous: new Set(), since: clock() };
      for (const delayMs of FILL_AFTER_MS) {
        const timer = setTimeout(() => {
          fillTimers.delete(timer);
          fillGap(o.fromId).catch((err) => log.error(`cluster: gap fill failed: ${err.stack || err}`));
        }, delayMs);
        fillTimers.add(timer);
      }
    },
    // Shutting down: the sockets that leave now ask no other node (the adapter is going away).
    stopClustering() {
      clustered = false;
      for (const t of fillTimers) clearTimeout(t);
      fillTimers.clear();
    },
    // Feature modules add their own events before the first connection; they run behind the same
    // limiter and get `room` to reach the people of a room.
    addHandler(event, handler) {
      if (allHandlers.has(event)) throw new Error(`realtime: ${event} is handled already`);
      const room = {
        emit: (roomId, name, payload) => io.to(roomChannel(roomId)).emit(name, payload),
        // The room's people (one entry per account), on every node: a promise.
        members: async (roomId) => {
          const remote = await remoteMembers(roomId);
          const seen = new Map();
          for (const m of [...(members.get(roomId) || new Map()).values(), ...remote]) if (!seen.has(m.accountId)) seen.set(m.accountId, m);
          return [...seen.values()];
        },
      };
      this.handle(event, (socket, payload) => handler(socket, payload, room));
    },
    expireRoom,
    announcePurged(roomId, ids) {
      io.to(roomChannel(roomId)).emit('auto_purge', { messageIds: ids });
    },
    relayMessage,
    // Adds an event handler for every socket, behind the same limits; `limits` ({ socket, account,
    // address }, each { capacity, refillPerSecond }) are optional.
    handle(event, handler, limits) {
      if (limits) eventLimits.define(event, limits);
      allHandlers.set(event, handler);
      for (const s of io.sockets.sockets.values()) attach(s, event, handler);
    },
    // This node's open connections per address and account, for the other nodes.
    openCounts: () => ({ address: [...openPerAddress], account: [...openPerAccount] }),
    openElsewhere(node, counts) {
      const pairs = (list) => new Map((Array.isArray(list) ? list : []).filter((e) => Array.isArray(e) && Number.isSafeInteger(e[1]) && e[1] > 0));
      if (typeof node !== 'string' || !counts || typeof counts !== 'object') return;
      others.set(node, { at: performance.now(), address: pairs(counts.address), account: pairs(counts.account) });
    },
    // A session ended (logout): its sockets are closed, on every node.
    signOutSession(sessionHash) {
      signOutHere(sessionHash);
      if (clustered) io.serverSideEmit('dize:signout', sessionHash);
    },
    // Sessions of the account were revoked: its sockets lose their rooms and must sign in again,
    // on every node.
    revokeAccount(accountId) {
      const done = revokeHere(accountId);
      if (clustered) io.serverSideEmit('dize:revoke', accountId);
      return done;
    },
  };
}

module.exports = { createRealtime };

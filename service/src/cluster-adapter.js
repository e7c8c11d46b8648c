'use strict';
// Rooms that span nodes: Socket.IO's Redis adapter, so that an emit to a room on one node reaches
// the room's sockets on every node, and member lists (fetchSockets) ask every node. Publisher and
// subscriber are two connections: one that subscribes can publish nothing.

const { EventEmitter } = require('node:events');

// Resolves with { events, close }: `events` says 'down' when either connection is lost and 'up'
// once both are back.
async function attachRedisAdapter(io, url, log) {
  const { createClient } = require('redis');
  const { createAdapter } = require('@socket.io/redis-adapter');
  // No offline queue: a broadcast held through an outage would arrive after the gap was filled from
  // the store, a second time.
  const pub = createClient({
    url,
    disableOfflineQueue: true,
    socket: { reconnectStrategy: (tries) => Math.min(100 * 2 ** tries, 2000) },
  });
  const sub = pub.duplicate({ disableOfflineQueue: false });
  // An outage is logged once when it begins and once when it ends, not at every retry.
  const events = new EventEmitter();
  const lost = new Set();
  let down = false;
  let closing = false;
  for (const client of [pub, sub]) {
    const lose = (why) => {
      lost.add(client);
      if (down || closing) return;
      down = true;
      log.warn(`cluster: Redis unavailable (${why}); rooms reach this node's sockets only until it is back`);
      events.emit('down');
    };
    client.on('error', (err) => lose(err.message));
    client.on('end', () => lose('connection closed'));
    client.on('reconnecting', () => lose('reconnecting'));
    client.on('ready', () => {
      lost.delete(client);
      if (!down || lost.size || closing) return;
      down = false;
      log.info('cluster: Redis back');
      events.emit('up');
    });
  }
  // The adapter publishes without waiting for the answer: a publish that fails in an outage (or is
  // dropped at shutdown) would be an unhandled rejection that ends the process. What it carried was
  // stored before it was relayed, so it is let go here.
  // The same holds for its unsubscribing when it closes.
  const letGo = (client, name) => {
    const original = client[name].bind(client);
    client[name] = (...args) => original(...args).catch(() => undefined);
  };
  letGo(pub, 'publish');
  letGo(sub, 'unsubscribe');
  letGo(sub, 'pUnsubscribe');
  await Promise.all([pub.connect(), sub.connect()]);
  io.adapter(createAdapter(pub, sub, { key: 'dize' }));
  return {
    events,
    async close() {
      closing = true;
      // QUIT waits for an answer; a client that is reconnecting just stops trying
      await Promise.allSettled([pub, sub].map((c) => (c.isReady ? c.quit() : c.disconnect())));
    },
  };
}

module.exports = { attachRedisAdapter };

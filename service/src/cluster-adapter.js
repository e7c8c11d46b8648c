'use strict';
// Rooms that span nodes: Socket.IO's Redis adapter, so that an emit to a room on one node reaches
// the room's sockets on every node, and member lists (fetchSockets) ask every node. Publisher and
// subscriber are two connections: one that subscribes can publish nothing.

async function attachRedisAdapter(io, url, log) {
  const { createClient } = require('redis');
  const { createAdapter } = require('@socket.io/redis-adapter');
  const pub = createClient({ url, socket: { reconnectStrategy: (tries) => Math.min(100 * 2 ** tries, 2000) } });
  const sub = pub.duplicate();
  // An outage is logged once when it begins and once when it ends, not at every retry.
  let down = false;
  for (const client of [pub, sub]) {
    client.on('error', (err) => {
      if (!down) log.warn(`cluster: Redis unavailable (${err.message}); rooms reach this node's sockets only until it is back`);
      down = true;
    });
    client.on('ready', () => {
      if (down) log.info('cluster: Redis back');
      down = false;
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
    async close() {
      // QUIT waits for an answer; a client that is reconnecting just stops trying
      await Promise.allSettled([pub, sub].map((c) => (c.isReady ? c.quit() : c.disconnect())));
    },
  };
}

module.exports = { attachRedisAdapter };

'use strict';
// The access gate and room presence on both store engines, as two nodes over one store: a payment
// verified on two nodes at once grants one pass, and presence stays are stored and closed even when
// the leave comes before the store has answered the join.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');
const { ENGINES, freshStore } = require('./engines');
const { openStore } = require('../src/store');
const { createAccessGate } = require('../src/access-gate');
const { createRoomPresence } = require('../src/room-presence');
const { manualClock, quietLog } = require('./support');
const { Keypair, bs58 } = require('./support-solana');

const PRICE = 0.05 * 1e9;
const DAY = 24 * 3600 * 1000;

// A Solana RPC that confirms every signature as a transfer of the price from `payers[signature]`,
// and answers nobody until `waitFor` checks are under way at once.
function rpcDouble(operations, payers, waitFor) {
  let waiting = [];
  return {
    async call(method, params) {
      const signature = Array.isArray(params[0]) ? params[0][0] : params[0];
      if (method === 'getSignatureStatuses') {
        await new Promise((resolve) => {
          waiting.push(resolve);
          if (waiting.length >= waitFor) {
            for (const r of waiting) r();
            waiting = [];
          }
        });
        return { value: [{ confirmationStatus: 'confirmed', err: null }] };
      }
      const payer = payers[signature];
      return {
        meta: { err: null },
        transaction: {
          signatures: [signature],
          message: {
            accountKeys: [{ pubkey: payer, signer: true }],
            instructions: [{ program: 'system', parsed: { type: 'transfer', info: { source: payer, destination: operations, lamports: PRICE } } }],
          },
        },
      };
    },
  };
}

async function serve(gate) {
  const server = http.createServer((req, res) => gate.handle(req, res, 'verify'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    async verify(signature) {
      const res = await fetch(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json', cookie: `tv_browser=${crypto.randomBytes(32).toString('base64url')}` },
        body: JSON.stringify({ txSignature: signature }),
      });
      return { status: res.status, json: await res.json() };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

for (const engine of ENGINES) {
  test(`${engine.name}: two nodes verifying at once: one signature grants one pass, two payments both count`, { skip: engine.skip }, async () => {
    const first = await freshStore(engine);
    // On PostgreSQL the other node has its own connections; SQLite's one connection per process is
    // shared, as nodes in one process share it.
    const second = engine.name === 'postgres' ? await openStore(first.options) : null;
    const clock = manualClock();
    const operations = Keypair.generate().publicKey.toBase58();
    const wallet = Keypair.generate().publicKey.toBase58();
    const signatures = [0, 1].map(() => bs58.encode(crypto.randomBytes(64)));
    const payers = Object.fromEntries(signatures.map((s) => [s, wallet]));
    const settings = { raw: { operationsWallet: operations, accessGate: { mode: 'pay_per_use', priceSol: 0.05, durationHours: 24 } } };
    const sessions = { hashFromCookieHeader: () => null, resolve: async () => null };
    const rpc = rpcDouble(operations, payers, 2);
    const nodes = [];
    for (const store of [first.store, second || first.store]) {
      nodes.push(await serve(createAccessGate({ store, settings, rpc, sessions, clock, log: quietLog })));
    }
    try {
      // the same signature on both nodes: the stored signature decides, the other is told it was used
      const same = await Promise.all(nodes.map((n) => n.verify(signatures[0])));
      assert.deepEqual(same.map((r) => r.status).sort(), [200, 409]);
      assert.equal(same.find((r) => r.status === 409).json.error, 'This transaction signature was already used.');
      assert.equal(Date.parse(same.find((r) => r.status === 200).json.expiresAt), clock() + DAY);

      // a second payment for the same wallet on each node at once extends the pass by both
      const other = bs58.encode(crypto.randomBytes(64));
      payers[other] = wallet;
      const both = await Promise.all([nodes[0].verify(signatures[1]), nodes[1].verify(other)]);
      assert.deepEqual(both.map((r) => r.status), [200, 200]);
      assert.deepEqual(both.map((r) => Date.parse(r.json.expiresAt)).sort(), [clock() + 2 * DAY, clock() + 3 * DAY]);
      assert.deepEqual(await first.store.all('SELECT expires_at FROM access_passes'), [{ expires_at: clock() + 3 * DAY }]);
      assert.equal((await first.store.get('SELECT count(*) AS n FROM access_payments')).n, 3);

      // a store that fails while granting answers a clear error, and the payment can be verified again
      const failing = await serve(createAccessGate({
        store: { ...first.store, transaction: async () => { throw new Error('store unavailable'); } },
        settings, rpc: rpcDouble(operations, payers, 1), sessions, clock, log: quietLog,
      }));
      nodes.push(failing);
      const late = bs58.encode(crypto.randomBytes(64));
      payers[late] = wallet;
      assert.deepEqual((await failing.verify(late)), {
        status: 500, json: { ok: false, error: 'The service could not record this. Try again in a moment.', reason: 'storage_failed' },
      });
      const retried = createAccessGate({ store: first.store, settings, rpc: rpcDouble(operations, payers, 1), sessions, clock, log: quietLog });
      nodes.push(await serve(retried));
      assert.equal((await nodes.at(-1).verify(late)).status, 200);
    } finally {
      for (const n of nodes) await n.close();
      await second?.close();
      await first.store.close();
      first.cleanup();
    }
  });
}

// Just what presence reads of a Socket.IO server: the default namespace's adapter events and sockets.
function fakeIo() {
  const adapter = new EventEmitter();
  adapter.rooms = new Map();
  const nsp = { adapter, sockets: new Map() };
  return {
    of: () => nsp,
    enter(sid, accountId, codename, roomId) {
      nsp.sockets.set(sid, { data: { identity: { accountId, codename } } });
      adapter.emit('join-room', `room:${roomId}`, sid);
    },
    leave: (sid, roomId) => adapter.emit('leave-room', `room:${roomId}`, sid),
  };
}

for (const engine of ENGINES) {
  test(`${engine.name}: presence stores each stay, closes it on the last leave, and ends open ones at close and at the next start`, { skip: engine.skip }, async () => {
    const { store, cleanup } = await freshStore(engine);
    const clock = manualClock();
    const io = fakeIo();
    const rows = () => store.all('SELECT account_id, username, room_id, joined_at, left_at FROM room_presence ORDER BY id');
    try {
      const presence = createRoomPresence({ store, io, clock, log: quietLog });
      const t0 = clock();
      io.enter('s1', 1, 'ada', 'r1');
      io.leave('s1', 'r1'); // before the store has answered the insert
      io.enter('s2', 2, 'bob', 'r1');
      io.enter('s3', 2, 'bob', 'r1'); // a second tab: the same stay
      clock.advance(1000);
      io.leave('s2', 'r1');
      await presence.flush();
      assert.deepEqual([...(await presence.activeToday()).entries()].sort(), [
        [1, { username: 'ada', lastActivity: t0 }],
        [2, { username: 'bob', lastActivity: clock() }],
      ]);
      clock.advance(1000);
      await presence.close();
      assert.deepEqual(await rows(), [
        { account_id: 1, username: 'ada', room_id: 'r1', joined_at: t0, left_at: t0 },
        { account_id: 2, username: 'bob', room_id: 'r1', joined_at: t0, left_at: t0 + 2000 },
      ]);

      // a stay left open by a node that stopped without closing is ended by the next start
      await store.run('INSERT INTO room_presence (account_id, username, room_id, joined_at) VALUES (3, ?, ?, ?)', ['cy', 'r2', t0]);
      clock.advance(1000);
      const next = createRoomPresence({ store, io: fakeIo(), clock, log: quietLog });
      await next.close();
      assert.deepEqual((await rows()).at(-1).left_at, t0 + 3000);
    } finally {
      await store.close();
      cleanup();
    }
  });
}

'use strict';
// Behind a load balancer: the address a client counts as comes from X-Forwarded-For, but only when
// the connection itself comes from a trusted proxy.
const test = require('node:test');
const assert = require('node:assert/strict');
const { io: connectSocket } = require('socket.io-client');
const { forwardedAddress, parseTrustedProxies } = require('../src/http-util');
const { startTestServer } = require('./support');

test('the client address walks X-Forwarded-For from the right, past trusted proxies only', () => {
  const trusted = parseTrustedProxies('10.0.0.1, 10.0.0.2');
  const req = (remoteAddress, xff) => ({ socket: { remoteAddress }, headers: xff === undefined ? {} : { 'x-forwarded-for': xff } });
  const cases = [
    ['203.0.113.9', '198.51.100.1', '203.0.113.9', 'an untrusted peer cannot name another address'],
    ['10.0.0.1', undefined, '10.0.0.1', 'a proxy without the header is itself the client'],
    ['10.0.0.1', '198.51.100.1', '198.51.100.1', 'one proxy'],
    ['::ffff:10.0.0.1', '198.51.100.1', '198.51.100.1', 'IPv4-mapped proxy address'],
    ['10.0.0.1', '1.2.3.4, 198.51.100.1, 10.0.0.2', '198.51.100.1', 'a forged left part is ignored'],
    ['10.0.0.1', '10.0.0.2', '10.0.0.2', 'only proxies: the farthest one'],
  ];
  for (const [remote, xff, want, why] of cases) assert.equal(forwardedAddress(req(remote, xff), trusted), want, why);
  assert.throws(() => parseTrustedProxies('10.0.0.1, not-an-ip'), /DIZE_TRUSTED_PROXIES: "not-an-ip" is not an IP address/);
  assert.equal(parseTrustedProxies('').size, 0);
});

test('connections per address count the forwarded client when the balancer is trusted', async (t) => {
  const open = (server, xff) => new Promise((resolve, reject) => {
    const socket = connectSocket(server.url, {
      transports: ['websocket'], upgrade: false, reconnection: false, forceNew: true,
      extraHeaders: { 'x-forwarded-for': xff },
    });
    server.sockets.push(socket);
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
  const limits = { perAddress: 1, perAccount: 5 };
  const trusting = await startTestServer({ connectionLimits: limits, trustedProxies: parseTrustedProxies('127.0.0.1') });
  t.after(() => trusting.cleanup());
  await open(trusting, '198.51.100.1');
  await open(trusting, '198.51.100.2');
  await assert.rejects(open(trusting, '198.51.100.1'), { message: 'too_many_connections' });

  const plain = await startTestServer({ connectionLimits: limits });
  t.after(() => plain.cleanup());
  await open(plain, '198.51.100.1');
  await assert.rejects(open(plain, '198.51.100.2'), { message: 'too_many_connections' });
});

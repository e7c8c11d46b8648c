'use strict';
// The public lifetime totals and the health pulse.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, manualClock, joinedClient, request, ROOM_A } = require('./support');

test('lifetime totals are published as a minute-old snapshot, cached for 5 s', async (t) => {
  const clock = manualClock();
  const server = await startTestServer({ now: clock });
  t.after(() => server.cleanup());
  const get = async () => {
    const res = await fetch(`${server.url}/api/ecosystem/metrics`);
    return { res, body: await res.json() };
  };

  const first = await get();
  assert.equal(first.res.status, 200);
  assert.equal(first.res.headers.get('cache-control'), 'public, max-age=5');
  assert.equal(first.body.meta.served_at, new Date(clock()).toISOString());
  assert.equal(first.body.lifetime.rooms_joined_total, 0);
  assert.equal(first.body.lifetime.messages_relayed_total, 0);

  // Activity moves the counters, but the public figures wait for the next snapshot.
  const alice = await joinedClient(server, ROOM_A);
  await request(alice, 'dize_message', { text: 'x'.repeat(100) }, 'new_message');
  clock.advance(1000);
  const cached = await get();
  assert.deepEqual(cached.body, first.body, 'the same answer within 5 s');
  clock.advance(5000);
  const later = await get();
  assert.equal(later.body.lifetime.rooms_joined_total, 0, 'no new snapshot yet');
  assert.equal(later.body.meta.served_at, new Date(clock()).toISOString());

  await server.operations.metrics.flush();
  const flushed = await get();
  assert.equal(flushed.body.lifetime.rooms_joined_total, 1);
  assert.equal(flushed.body.lifetime.messages_relayed_total, 1);
  assert.equal(flushed.body.lifetime.bytes_relayed_total, (await server.counters()).bytes_relayed);
  assert.ok(flushed.body.lifetime.bytes_relayed_total >= 100);
  // Nothing per user, room or moment.
  for (const [name, value] of Object.entries(flushed.body.lifetime)) {
    assert.match(name, /_total$/);
    assert.equal(typeof value, 'number');
  }
  assert.deepEqual(Object.keys(flushed.body), ['lifetime', 'meta']);

  const post = await fetch(`${server.url}/api/ecosystem/metrics`, { method: 'POST' });
  assert.equal(post.status, 405);
});

test('the health pulse reports the database and the event loop', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  const res = await fetch(`${server.url}/healthz`);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  const body = await res.json();
  // Healthy unless this machine starved the service's event loop for half a second.
  assert.equal(body.ok, body.event_loop_lag_ms < 500);
  assert.equal(res.status, body.ok ? 200 : 503);
  assert.equal(typeof body.db_latency_ms, 'number');
  assert.ok(body.db_latency_ms >= 0);
  assert.equal(typeof body.event_loop_lag_ms, 'number');
  assert.deepEqual(Object.keys(body).sort(), ['db_latency_ms', 'event_loop_lag_ms', 'ok']);
  assert.equal((await fetch(`${server.url}/healthz`, { method: 'DELETE' })).status, 405);
});

'use strict';
// Credits against the real service: ledger chain, daily grant, room-time metering, exhaustion,
// Solana top-ups through an RPC double, and who may read a ledger.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const Database = require('better-sqlite3');
const {
  startTestServer, tempDir, manualClock, signUp, connect, waitFor, request, joinedClient, ROOM_A, ROOM_B,
} = require('./support');
const { sqliteOnly, openStoreOf } = require('./support');
const { startSolanaRpcDouble } = require('./support-solana');
const { startPriceDouble } = require('../../e2e/lib/price-double');

const REPO = path.resolve(__dirname, '..', '..');

// The chain rule written out again, independently of the service's code.
function expectedHash(row) {
  const body = JSON.stringify([row.seq, row.codename_key, row.created_at, row.reason, row.delta_cents,
    row.balance_after_cents, row.meta, row.reference]);
  return crypto.createHash('sha256').update(row.prev_hash + '\n' + body).digest('hex');
}

async function ledgerRows(server, codename) {
  const store = await openStoreOf(server);
  try {
    return await store.all('SELECT * FROM credit_ledger WHERE codename_key = ? ORDER BY seq', [codename.toLowerCase()]);
  } finally {
    await store.close();
  }
}

async function getJson(url, cookie) {
  const res = await fetch(url, { headers: cookie ? { cookie } : {} });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* CSV or plain text */ }
  return { status: res.status, json, text, headers: res.headers };
}

function nextPush(socket, match = () => true) {
  return waitFor(socket, 'credit_balance', { after: socket.received.length, match });
}

test('credits', async (t) => {
  const rpc = await startSolanaRpcDouble();
  const price = await startPriceDouble({ usd: 150 });
  const opsWallet = rpc.randomAddress();
  const settings = JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8'));
  const settingsDir = tempDir();
  const settingsFile = path.join(settingsDir, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({
    ...settings, solanaRpcUrl: rpc.url, priceServiceUrl: price.url, operationsWallet: opsWallet,
  }));
  const publicDir = tempDir();
  fs.writeFileSync(path.join(publicDir, 'index.html'), '<!doctype html><title>chat</title>');
  const clock = manualClock();
  const dataDir = tempDir();
  // Timers off: the tests call the meter and the watcher themselves.
  const options = { dataDir, publicDir, settingsFile, now: clock, meterIntervalMs: 0, topupPollMs: 0 };
  let server = await startTestServer(options);
  t.after(async () => {
    await server.cleanup();
    await rpc.close();
    await price.close();
    fs.rmSync(settingsDir, { recursive: true, force: true });
    fs.rmSync(publicDir, { recursive: true, force: true });
  });

  await t.test('pricing comes from the settings, without a session', async () => {
    const res = await getJson(`${server.url}/api/credits/pricing`);
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, {
      bubble_time_per_min: 0.5, photo: 5, free_daily_grant: 30, tvc_per_usd: 100, tolvar_token_mint: settings.tolvarTokenMint,
    });
  });

  await t.test('the daily grant arrives once per UTC day, on the first activity', async () => {
    const acct = await signUp(server);
    const socket = await connect(server, { cookie: acct.cookie });
    const first = await request(socket, 'get_credits', undefined, 'credit_balance');
    assert.equal(first.balance, 30);
    assert.equal(first.pricing.bubble_time_per_min, 0.5);
    const again = await request(socket, 'get_credits', undefined, 'credit_balance');
    assert.equal(again.balance, 30);
    // the grant itself was pushed as a credit
    assert.ok(socket.received.some((r) => r.event === 'credit_balance' && r.payload.credit?.reason === 'daily_grant'));

    clock.advance(24 * 3600 * 1000);
    const nextDay = await request(socket, 'get_credits', undefined, 'credit_balance', { match: (p) => p.balance === 60 });
    assert.equal(nextDay.balance, 60);
    const grants = (await ledgerRows(server, acct.codename)).filter((r) => r.reason === 'daily_grant');
    assert.equal(grants.length, 2);

    const stranger = await connect(server);
    assert.deepEqual(await request(stranger, 'get_credits', undefined, 'credit_error'), { error: 'Sign in to see your credits.' });
  });

  let alice;
  let aliceOther;
  await t.test('each minute in a room debits 0.5 TVC with the room, the time so far and the rate', async () => {
    alice = await joinedClient(server, ROOM_A);
    const joinedPush = await waitFor(alice, 'credit_balance', { match: (p) => p.balance === 30 });
    assert.equal(joinedPush.pricing.free_daily_grant, 30);
    assert.deepEqual(await waitFor(alice, 'joined_room'), { room: ROOM_A });
    // a second tab of the same person in the same room is not charged twice
    aliceOther = await joinedClient(server, ROOM_A, { account: alice.account });
    const bystander = await joinedClient(server, ROOM_B);

    clock.advance(60000);
    let push = nextPush(alice, (p) => p.debit);
    await server.credits.meter();
    let got = await push;
    assert.deepEqual(got.debit, {
      delta: -0.5, reason: 'bubble_time', meta: { room_id: ROOM_A, cumulative_room_sec: 60, rate_tvc_per_min: 0.5 },
    });
    assert.equal(got.balance, 29.5);

    // two and a half minutes: two are charged, the half carries over
    clock.advance(150000);
    push = nextPush(alice, (p) => p.debit);
    await server.credits.meter();
    got = await push;
    assert.deepEqual([got.debit.delta, got.debit.meta.cumulative_room_sec, got.balance], [-1, 180, 28.5]);
    clock.advance(30000);
    push = nextPush(alice, (p) => p.debit);
    await server.credits.meter();
    got = await push;
    assert.deepEqual([got.debit.delta, got.debit.meta.cumulative_room_sec, got.balance], [-0.5, 240, 28]);

    const rows = (await ledgerRows(server, alice.account.codename)).filter((r) => r.reason === 'bubble_time');
    assert.deepEqual(rows.map((r) => r.delta_cents), [-50, -100, -50], 'one debit per tick for both tabs together');
    assert.equal(bystander.received.filter((r) => r.event === 'credit_balance' && r.payload.debit?.meta?.room_id === ROOM_A).length, 0,
      'nobody else hears alice’s debits');
  });

  await t.test('every entry carries the hash of the one before it', async () => {
    const rows = await ledgerRows(server, alice.account.codename);
    assert.equal(rows.length, 4);
    assert.equal(rows[0].prev_hash, '0'.repeat(64));
    let balance = 0;
    rows.forEach((row, i) => {
      if (i > 0) assert.equal(row.prev_hash, rows[i - 1].hash);
      assert.equal(row.hash, expectedHash(row));
      balance += row.delta_cents;
      assert.equal(row.balance_after_cents, balance);
    });
    const verdict = await server.credits.verifyChain();
    assert.equal(verdict.ok, true);
    assert.equal(verdict.firstBadId, null);
  });

  await t.test('a debit the balance cannot pay is refused; the meter then says credits are exhausted and messages stop', async () => {
    const me = alice.account.codename;
    assert.deepEqual(await server.credits.debit(me, 'spend', 1000, null), { ok: false, balance: 28 });
    const drained = await server.credits.debit(me, 'spend', 27.75, { note: 'test' });
    assert.equal(drained.ok, true);
    assert.equal(drained.balance, 0.25);

    clock.advance(60000);
    const exhausted = waitFor(alice, 'credits_exhausted', { after: alice.received.length });
    await server.credits.meter();
    assert.deepEqual(await exhausted, { message: "You're out of credits. Buy more to keep chatting." });
    assert.equal(await server.credits.balance(me), 0.25, 'never negative, nothing owed');

    const before = alice.received.length;
    alice.emit('dize_message', { text: '{"ct":"x","iv":"y","n":0,"s":"a"}' });
    await waitFor(alice, 'credits_exhausted', { after: before });
    // a later request on the same socket is answered after the message would have been relayed
    await request(alice, 'get_credits', undefined, 'credit_balance');
    assert.equal(alice.received.slice(before).some((r) => r.event === 'new_message'), false);
  });

  await t.test('a memo payment to the operations wallet is credited once, at 100 TVC per dollar, across restarts', async () => {
    const me = alice.account.codename;
    const sig = rpc.payment({ to: opsWallet, lamports: 133333000, memo: `tvc:${me.toUpperCase()}` });
    rpc.payment({ to: rpc.randomAddress(), lamports: 5e9, memo: `tvc:${me}` }); // another wallet's payment
    rpc.payment({ to: opsWallet, lamports: 1e9, memo: null }); // no memo: cannot be attributed
    rpc.payment({ to: opsWallet, lamports: 1e9, memo: `tvc:${me}`, err: { InstructionError: [1, 'Custom'] } });

    const push = nextPush(alice, (p) => p.credit);
    const result = await server.topupWatcher.poll();
    assert.equal(result.credited, 1);
    const got = await push;
    // 0.133333 SOL × $150 × 100 TVC/$ = 1999.995, rounded down to the hundredth
    assert.deepEqual(got.credit, { delta: 1999.99, reason: 'topup_solana', reference: sig });
    assert.equal(got.balance, 2000.24);
    assert.equal((await server.topupWatcher.poll()).credited, 0);

    // a payment the node cannot show yet waits; a price outage postpones without losing it
    const late = rpc.payment({ to: opsWallet, lamports: 1e9, memo: `tvc:${me}`, visible: false });
    assert.equal((await server.topupWatcher.poll()).credited, 0);
    rpc.reveal(late);
    price.setFailing(true);
    await assert.rejects(server.topupWatcher.poll(), /price/);
    price.setFailing(false);
    price.setPrice(200);

    await server.stop();
    server = await startTestServer(options);
    assert.equal((await server.topupWatcher.poll()).credited, 1);
    assert.equal((await server.topupWatcher.poll()).credited, 0);
    const topups = (await ledgerRows(server, me)).filter((r) => r.reason === 'topup_solana');
    assert.deepEqual(topups.map((r) => [r.reference, r.delta_cents]), [[sig, 199999], [late, 2000000]]);
    assert.deepEqual(JSON.parse(topups[0].meta).sol_amount, 0.133333);
    assert.equal((await server.credits.verifyChain()).ok, true);
  });

  await t.test('a ledger answers only to its own signed-in codename', async () => {
    const me = alice.account;
    const other = await signUp(server);
    const base = `${server.url}/api/credits/history`;
    const cases = [
      { cookie: me.cookie, user: me.codename.toUpperCase(), status: 200 },
      { cookie: null, user: me.codename, status: 401, error: 'login_required' },
      { cookie: other.cookie, user: me.codename, status: 403, error: 'forbidden' },
      { cookie: me.cookie, user: me.codename, status: 400, limit: 'ten', error: 'invalid_limit' },
    ];
    for (const c of cases) {
      const res = await getJson(`${base}?user=${encodeURIComponent(c.user)}${c.limit ? `&limit=${c.limit}` : ''}`, c.cookie);
      assert.equal(res.status, c.status, JSON.stringify(c));
      if (c.error) assert.equal(res.json.error, c.error);
      if (c.status === 401 || c.status === 403) {
        const sessions = await getJson(`${server.url}/api/credits/sessions?user=${encodeURIComponent(c.user)}`, c.cookie);
        assert.equal(sessions.status, c.status, 'the session list is guarded alike');
      }
    }

    const mine = await getJson(`${base}?user=${me.codename}&limit=500`, me.cookie);
    const list = mine.json.transactions;
    assert.deepEqual(list.map((e) => e.reason),
      ['topup_solana', 'topup_solana', 'spend', 'bubble_time', 'bubble_time', 'bubble_time', 'daily_grant'], 'newest first');
    assert.deepEqual(Object.keys(list[0]).sort(), ['balance_after', 'created_at', 'delta', 'id', 'meta', 'reason', 'reference', 'username']);
    assert.equal(list[0].balance_after, mine.json.balance);
    assert.deepEqual((await getJson(`${base}?user=${me.codename}&limit=2`, me.cookie)).json.transactions.length, 2);

    const csv = await getJson(`${base}?user=${me.codename}&limit=5000&format=csv`, me.cookie);
    assert.equal(csv.status, 200);
    assert.match(csv.headers.get('content-type'), /^text\/csv/);
    assert.match(csv.headers.get('content-disposition'), new RegExp(`^attachment; filename="tvc-history-${me.codename}\\.csv"`));
    const lines = csv.text.trimEnd().split('\r\n');
    assert.equal(lines[0], 'created_at,reason,delta,balance_after,reference,meta');
    assert.equal(lines.length, 1 + list.length);
    assert.match(lines.at(-1), /^[^,]+,daily_grant,30\.00,30\.00,,"\{""day"":""\d{4}-\d\d-\d\d""\}"$/);

    const sessions = await getJson(`${server.url}/api/credits/sessions?user=${me.codename}`, me.cookie);
    assert.equal(sessions.status, 200);
    assert.ok(sessions.json.sessions.some((s) => s.room_id === ROOM_A && s.duration_sec >= 0));

    const post = await fetch(base, { method: 'POST', headers: { cookie: me.cookie } });
    assert.equal(post.status, 405);
  });

  await t.test('credits for other modules: once per idempotency key, pushed with the credit, heard by listeners', async () => {
    const me = alice.account.codename;
    const heard = [];
    const listener = (e) => heard.push(e);
    server.credits.events.on('entry', listener);
    const socket = await connect(server, { cookie: alice.account.cookie }); // the restart closed the old one
    await request(socket, 'get_credits', undefined, 'credit_balance');
    const push = nextPush(socket, (p) => p.credit?.reason === 'gift_recv');
    const first = await server.credits.credit(me, 'gift_recv', 2, { from: 'carol', gift: 'rose' }, 'gift:42');
    const again = await server.credits.credit(me, 'gift_recv', 2, { from: 'carol', gift: 'rose' }, 'gift:42');
    server.credits.events.off('entry', listener);
    assert.deepEqual([first.ok, first.duplicate, again.ok, again.duplicate], [true, false, true, true]);
    assert.equal(again.entry.id, first.entry.id);
    assert.equal(again.balance, first.balance);
    assert.equal((await push).credit.delta, 2);
    assert.deepEqual(heard.map((e) => [e.username, e.reason, e.delta, e.meta.gift]), [[me, 'gift_recv', 2, 'rose']]);
    await assert.rejects(server.credits.debit(me, 'photo_send', -5, null), TypeError);
  });

  await t.test('activity since a moment adds up each codename\'s entries for the console', async () => {
    const me = alice.account.codename;
    const entries = await server.credits.history(me, 1000);
    const sum = (list) => Math.round(list.reduce((a, e) => a + e.delta, 0) * 100) / 100;
    const mine = async (since) => (await server.credits.activitySince(since)).find((r) => r.username === me);
    assert.deepEqual(await mine(0), {
      username: me,
      earned: sum(entries.filter((e) => e.delta > 0)),
      spent: -sum(entries.filter((e) => e.delta < 0)),
      tx_count: entries.length,
      last_activity: entries[0].created_at,
    });
    assert.equal(await mine(Date.parse(entries[0].created_at) + 1), undefined, 'nothing after the last entry');
  });

  await t.test('a changed entry breaks the chain, halts writes until an operator clears it; the command finds it too', { skip: sqliteOnly('alters the SQLite file and runs the command on it') }, async () => {
    const me = alice.account.codename;
    const db = new Database(path.join(dataDir, 'dize.sqlite3'));
    const target = db.prepare("SELECT id FROM credit_ledger WHERE codename_key = ? AND reason = 'spend'").pluck().get(me.toLowerCase());
    db.exec('DROP TRIGGER credit_ledger_no_update');
    db.prepare('UPDATE credit_ledger SET delta_cents = delta_cents + 100 WHERE id = ?').run(target);
    db.close();

    const verdict = await server.credits.verifyChain();
    assert.equal(verdict.ok, false);
    assert.equal(verdict.firstBadId, target);
    assert.equal((await server.credits.chainStatus()).chain_broken, true);
    assert.deepEqual(await server.credits.debit(me, 'photo_send', 5, null), { ok: false, balance: await server.credits.balance(me), halted: true });

    const cli = spawnSync(process.execPath, [path.join(__dirname, '..', 'scripts', 'verify-ledger.js')], {
      env: { ...process.env, DIZE_DATA_DIR: dataDir }, encoding: 'utf8',
    });
    assert.equal(cli.status, 1);
    assert.match(cli.stdout, new RegExp(`BROKEN at entry ${target}`));

    assert.deepEqual(await server.credits.clearHalt(), { was_halted: true });
    assert.equal((await server.credits.debit(me, 'photo_send', 5, { room_id: ROOM_A, bytes: 2048 })).ok, true);
    assert.equal((await server.credits.verifyChain()).firstBadId, target, 'the known break is still reported');
    assert.equal(server.credits.isHalted(), false, 'but does not halt again');
  });
});

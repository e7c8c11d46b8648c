'use strict';
// The page's key derivation, sealing and opening against node:crypto, over a scripted relay.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { roomOracle, fixedKeyString, flipBase64Char } = require('./lib/oracle');
const { enterRoom, deliver: deliverWith, timeline } = require('./lib/page-flow');

const KEY = fixedKeyString();
const oracle = roomOracle(KEY);
const deliver = (page, relay, records) => deliverWith(page, relay, oracle, records);

describe('chat page against an independent oracle', () => {
  let relay;
  let person;
  let join;
  const delivered = {};

  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
    join = await enterRoom(person, relay, { key: KEY });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('room id, fingerprint, badge and share link come from the link key', async () => {
    const { page } = person;
    assert.deepEqual(join.payload, { roomId: oracle.roomId, username: 'Alice', purgeMinutes: 1440, wallet: null });
    assert.match(oracle.roomId, /^[0-9a-f]{64}$/);
    assert.equal(await page.textContent('#cp-fingerprint'), oracle.fingerprint);
    assert.equal(await page.textContent('#tsec-badge .tsec-fp'), oracle.fingerprint.slice(-8));
    assert.equal(await page.getAttribute('#tsec-badge', 'class').then((c) => c.includes('tsec-idle')), false);
    assert.equal(await page.inputValue('#share-link'), `${relay.url}/#${KEY}`);
    assert.equal(await page.textContent('#display-name'), 'Alice');
    const stored = await page.evaluate(() => [sessionStorage.getItem('tv_username'), sessionStorage.getItem('tv_room'),
      sessionStorage.getItem('tv_purge'), localStorage.getItem('tolvar_username')]);
    assert.deepEqual(stored, ['Alice', oracle.roomId, '1440', 'Alice']);
  });

  test('quick sends seal positions 0, 1, 2 of the canonical codename\'s chain, in order', async () => {
    const { page } = person;
    const texts = ['first', 'second <b>not bold</b>', 'third ✓ ünïcode'];
    const count = relay.events.filter((e) => e.name === 'dize_message').length;
    // Three submits in one turn: sealing must not interleave on the send chain.
    await page.evaluate((list) => {
      const input = document.getElementById('msg-input');
      const form = document.getElementById('dize-form');
      for (const t of list) { input.value = t; form.requestSubmit(); }
    }, texts);
    await relay.waitFor('dize_message', () => relay.events.filter((e) => e.name === 'dize_message').length >= count + 3);
    const sent = relay.events.filter((e) => e.name === 'dize_message').slice(count).map((e) => e.payload.text);
    sent.forEach((payload, i) => {
      const env = JSON.parse(payload);
      assert.deepEqual(Object.keys(env), ['ct', 'iv', 'n', 's']);
      assert.equal(env.n, i);
      assert.equal(env.s, 'Alice');
      assert.match(env.iv, /^[A-Za-z0-9+/]{16}$/);
      assert.equal(oracle.open(payload), texts[i]);
    });
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #3 / Recv: #0');
    assert.equal(await page.inputValue('#msg-input'), '');

    // The relay echoes them back: they open through the own-name receive chain, not the send chain.
    await deliver(page, relay, sent.map((text, i) => ({ id: `own${i}`, sender: 'Alice', text })));
    const own = (await timeline(page)).filter((b) => b.id.startsWith('msg-own'));
    assert.deepEqual(own.map((b) => [b.sender, b.text, b.cls.includes('bubble--sent')]),
      texts.map((t) => ['YOU', t, true]));
    assert.equal(await page.$$eval('#messages b', (n) => n.length), 0, 'markup in a text stays text');
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #3 / Recv: #3');
  });

  test('envelopes from the oracle open or fail exactly as the ratchet rules say', async () => {
    const { page } = person;
    const b1 = oracle.seal('bob', 1, 'one');
    const tampered = (sender, n, text, field) => {
      const env = JSON.parse(oracle.seal(sender, n, text));
      if (field === 'n') env.n += 1;
      else if (field === 's') env.s = 'Bob';
      else env[field] = flipBase64Char(env[field], field === 'ct' ? 5 : 2);
      return JSON.stringify(env);
    };
    const cases = [
      { id: 'b0', text: oracle.seal('bob', 0, 'zero'), opens: 'zero' },
      { id: 'b2', text: oracle.seal('bob', 2, 'two'), opens: 'two' },
      { id: 'b1', text: b1, opens: 'one' }, // served from the cache filled by 2
      { id: 'b1-again', text: b1, opens: null }, // duplicate: its key is gone
      { id: 'b3-bad-ct', text: tampered('bob', 3, 'three', 'ct'), opens: null }, // uses position 3 up
      { id: 'b3', text: oracle.seal('bob', 3, 'three'), opens: null },
      { id: 'b4', text: oracle.seal('bob', 4, 'four'), opens: 'four' }, // the chain was not disturbed
      { id: 'b1005', text: oracle.seal('bob', 1005, 'exactly 1000 ahead'), opens: 'exactly 1000 ahead' },
      { id: 'b2007', text: oracle.seal('bob', 2007, '1001 ahead'), opens: null },
      { id: 'b1006', text: oracle.seal('bob', 1006, 'next after the refused jump'), opens: 'next after the refused jump' },
      { id: 'b5', text: oracle.seal('bob', 5, 'first of the gap'), opens: 'first of the gap' },
      { id: 'b1004', text: oracle.seal('bob', 1004, 'last of the gap'), opens: 'last of the gap' },
      { id: 'b1007-bad-iv', text: tampered('bob', 1007, 'x', 'iv'), opens: null },
      { id: 'b1008-bad-n', text: tampered('bob', 1008, 'eight', 'n'), opens: null }, // moves to 1009
      { id: 'b1008', text: oracle.seal('bob', 1008, 'eight'), opens: 'eight' }, // cached by the forged n
      { id: 'b1010-bad-s', text: tampered('bob', 1010, 'x', 's'), opens: null },
      { id: 'legacy', text: oracle.sealLegacy('from an older client'), opens: 'from an older client' },
      { id: 'typed', kind: 'text', text: oracle.seal('bob', 1010, 'kind text'), opens: 'kind text' },
      { id: 'no-colon', text: 'neither-envelope-nor-legacy', opens: null },
      { id: 'empty-iv', text: ':abcd', opens: null },
      { id: 'bad-json', text: '{"ct":', opens: null },
      { id: 'markup-sender', sender: '<img src=x>', text: oracle.seal('<img src=x>', 0, 'hi'), opens: 'hi' },
    ];
    for (const c of cases) delivered[c.id] = c.text;
    const before = (await timeline(page)).length;
    await deliver(page, relay, cases.map((c) => ({ id: c.id, sender: c.sender || 'bob', text: c.text, kind: c.kind })));
    const drawn = (await timeline(page)).slice(before, -1);

    // One entry per record, in order: a bubble when it opens, the failure line when it does not.
    assert.equal(drawn.length, cases.length);
    cases.forEach((c, i) => {
      if (c.opens === null) {
        assert.deepEqual(drawn[i], { id: '', cls: 'system-message', sender: undefined,
          text: 'A message could not be decrypted (key mismatch or tampering).' }, c.id);
      } else {
        assert.equal(drawn[i].id, `msg-${c.id}`, c.id);
        assert.equal(drawn[i].text, c.opens, c.id);
        assert.ok(drawn[i].cls.includes('bubble--recv'), c.id);
      }
    });
    assert.equal(drawn.find((d) => d.id === 'msg-markup-sender').sender, '<img src=x>');
    assert.equal(await page.$$eval('#messages img', (n) => n.length), 0);
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #3 / Recv: #1011');
  });

  test('the verify popover shows each message\'s provenance and follows its placement rules', async () => {
    const { page } = person;
    const rows = async () => page.$$eval('.tsec-popover .tsec-pop-row', (r) => r.map((row) =>
      [row.children[0].textContent, row.children[1].textContent]));
    const placement = () => page.evaluate(() => {
      // Layout box, not the transformed one: the popover may still be easing in.
      const el = document.querySelector('.tsec-popover');
      return { pop: { top: parseFloat(el.style.top), left: parseFloat(el.style.left), width: el.offsetWidth, height: el.offsetHeight }, vw: innerWidth };
    });

    // Still bubbles, so the anchor measured here is where it was when the popover opened.
    await page.addStyleTag({ content: '.bubble, .bubble * { animation: none !important; transition: none !important; }' });
    await page.click('#msg-b2 .tsec-verify');
    const anchor = await page.$eval('#msg-b2 .tsec-verify', (b) => { const r = b.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, right: r.right }; });
    const shown = await rows();
    const sentLocal = await page.evaluate(() => new Date('2026-12-16T08:00:00.000Z').toLocaleString());
    assert.deepEqual(shown.slice(0, 6), [
      ['Sender', 'bob'], ['Decrypted', '✓ AES-256-GCM'], ['Ratchet step', '#2'],
      ['IV (96b)', `${JSON.parse(delivered.b2).iv.slice(0, 16)}…`],
      ['Room key tail', oracle.fingerprint.slice(-12)], ['Sent', sentLocal],
    ]);
    assert.match(shown[6][1], /^\d{2}:\d{2}:\d{2}/);
    assert.equal(await page.textContent('.tsec-pop-title'), '✓ Verified · Q-256-GCM');
    const { pop, vw } = await placement();
    const expectedTop = anchor.top - pop.height - 8 < 8 ? anchor.bottom + 8 : anchor.top - pop.height - 8;
    let expectedLeft = Math.max(8, anchor.right - pop.width);
    if (expectedLeft + pop.width > vw - 8) expectedLeft = vw - pop.width - 8;
    assert.ok(Math.abs(pop.top - expectedTop) < 1 && Math.abs(pop.left - expectedLeft) < 1, JSON.stringify({ pop, anchor }));

    // A second popover replaces the first; the legacy record has no ratchet step or IV.
    await page.click('#msg-legacy .tsec-verify');
    assert.equal(await page.$$eval('.tsec-popover', (p) => p.length), 1);
    const legacy = Object.fromEntries(await rows());
    assert.equal(legacy['Ratchet step'], '—');
    assert.equal(legacy['IV (96b)'], '—');

    await page.keyboard.press('Escape');
    await page.waitForSelector('.tsec-popover', { state: 'detached' });

    await page.click('#msg-markup-sender .tsec-verify');
    assert.equal(Object.fromEntries(await rows()).Sender, '<img src=x>');
    assert.equal(await page.$$eval('.tsec-popover img', (n) => n.length), 0);
    await page.click('#msg-own0 .tsec-verify');
    assert.equal(Object.fromEntries(await rows()).Sender, 'You');
    // A tap anywhere outside closes it: pick a spot the popover does not cover.
    const spot = await page.$eval('.tsec-popover', (p) => {
      const r = p.getBoundingClientRect();
      return { x: r.left > 100 ? 20 : innerWidth - 20, y: r.bottom < innerHeight - 60 ? innerHeight - 30 : 30 };
    });
    await page.mouse.click(spot.x, spot.y);
    await page.waitForSelector('.tsec-popover', { state: 'detached' });
  });
});

describe('skipped-key cache', () => {
  test('holds 5000 keys and lets the oldest go first', async () => {
    const relay = await startStubRelay();
    const person = await openPerson({ origin: relay.url });
    try {
      await enterRoom(person, relay, { typed: 'carol', canonical: 'carol', key: KEY });
      // Five jumps of 1000 fill the cache exactly; one more skipped key pushes out c1:0.
      const records = ['c1', 'c2', 'c3', 'c4', 'c5'].map((s) => ({ id: `${s}-1000`, sender: s, text: oracle.seal(s, 1000, s) }));
      records.push({ id: 'c6-1', sender: 'c6', text: oracle.seal('c6', 1, 'c6') });
      records.push({ id: 'c1-0', sender: 'c1', text: oracle.seal('c1', 0, 'evicted') });
      records.push({ id: 'c1-1', sender: 'c1', text: oracle.seal('c1', 1, 'still cached') });
      records.push({ id: 'c6-0', sender: 'c6', text: oracle.seal('c6', 0, 'newest cached') });
      await deliver(person.page, relay, records);
      const ids = await person.page.$$eval('#messages > .bubble', (b) => b.map((e) => e.id));
      assert.deepEqual(ids.slice(0, -1), ['msg-c1-1000', 'msg-c2-1000', 'msg-c3-1000', 'msg-c4-1000', 'msg-c5-1000', 'msg-c6-1', 'msg-c1-1', 'msg-c6-0']);
      assert.equal(await person.page.$$eval('#messages > .system-message', (s) => s.length), 1);
      assert.deepEqual(person.errors, []);
    } finally {
      await person.close();
      await relay.close();
    }
  });
});

'use strict';
// The chat screen over a scripted relay: room events, the timeline's pops and timers, the chrome and
// the bridge that feature modules use.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { roomOracle, fixedKeyString } = require('./lib/oracle');
const { freshLoad, enterRoom, deliver: deliverWith, timeline, waitForText } = require('./lib/page-flow');

const KEY = fixedKeyString(21);
const KEY_B = fixedKeyString(22);
const oracle = roomOracle(KEY);
const NOT_SENT_OFFLINE = 'Message not sent: no connection to the quantum relay. It stays in the box — send it again once reconnected.';
const UNDECRYPTABLE = 'A message could not be decrypted (key mismatch or tampering).';

async function systemMessages(page) {
  return page.$$eval('#messages > .system-message', (list) => list.map((m) => m.textContent));
}

async function lastSystemMessage(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages > .system-message')].some((m) => m.textContent === t), text)
    .catch(async () => { throw new Error(`no system message ${JSON.stringify(text)}; have ${JSON.stringify(await systemMessages(page))}`); });
}

describe('room events and chrome', () => {
  let relay;
  let person;
  let join;
  const deliver = (records) => deliverWith(person.page, relay, oracle, records);

  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('before login the badge is idle and a lost connection shows no banner', async () => {
    const { page } = person;
    await freshLoad(page, `${relay.url}/`);
    await page.waitForFunction(() => window.TV && window.TV.socket && window.TV.socket.connected);
    assert.equal(await page.getAttribute('#tsec-badge', 'class'), 'tsec-badge tsec-idle');
    assert.equal(await page.textContent('#tsec-badge .tsec-fp'), '— — —');
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #0 / Recv: #0');
    relay.io.disconnectSockets();
    await page.waitForFunction(() => !window.TV.socket.connected);
    assert.equal(await page.$('#reconnect-banner'), null);
  });

  test('the bridge carries exactly its members, live identity, and nothing that reaches a key', async () => {
    const { page } = person;
    join = await enterRoom(person, relay, { key: KEY });
    const shape = await page.evaluate((key) => {
      const found = [];
      const seen = new Set();
      (function walk(value, path, depth) {
        if (value === null || (typeof value !== 'object' && typeof value !== 'function') || seen.has(value) || depth > 2) {
          if (typeof value === 'string' && value.includes(key)) found.push(path);
          return;
        }
        seen.add(value);
        if (value instanceof CryptoKey) { found.push(path); return; }
        if (value === TV.socket || value === TV.messagesContainer) return;
        for (const k of Object.getOwnPropertyNames(value)) {
          let v;
          try { v = value[k]; } catch { continue; }
          walk(v, `${path}.${k}`, depth + 1);
        }
      }(window.TV, 'TV', 0));
      return {
        keys: Object.keys(window.TV),
        frozen: Object.isFrozen(window.TV),
        replaced: (() => { try { window.TV = {}; } catch { /* strict */ } return typeof window.TV.encryptText; })(),
        username: TV.username,
        roomId: TV.currentRoomId,
        container: TV.messagesContainer === document.getElementById('messages'),
        found,
      };
    }, KEY);
    assert.deepEqual(shape.keys, ['socket', 'username', 'currentRoomId', 'encryptText', 'decryptText', 'addBubbleToDOM',
      'addSystemMessage', 'scrollToBottom', 'renderIncomingMessage', 'appendToTimeline', 'messagesContainer', 'renderers', 'registerRenderer',
      'popBubble', 'spawnParticles', 'playPopSound']);
    assert.equal(shape.frozen, true);
    assert.equal(shape.replaced, 'function');
    assert.equal(shape.username, 'Alice');
    assert.equal(shape.roomId, oracle.roomId);
    assert.equal(shape.container, true);
    assert.deepEqual(shape.found, []);
  });

  test('renderers: context, replacement, and the text path when one fails', async () => {
    const { page } = person;
    await page.evaluate(() => {
      window.__seen = [];
      TV.registerRenderer('photo', () => { throw new Error('first renderer must be replaced'); });
      TV.registerRenderer('photo', async (record, ctx) => {
        window.__seen.push({ id: record.id, animate: ctx.animate, isSelf: ctx.isSelf, keys: Object.keys(ctx).sort() });
        // A renderer opens through the bridge with the handle it was given.
        const text = await TV.decryptText(record.text, ctx.encHKDF);
        const el = document.createElement('div');
        el.id = `msg-${record.id}`;
        el.className = 'bubble photo-test';
        el.textContent = text;
        TV.messagesContainer.appendChild(el);
      });
      TV.registerRenderer('gift', () => Promise.reject(new Error('no gifts here')));
    });
    await deliver([
      { id: 'p1', sender: 'Alice', kind: 'photo', text: oracle.seal('Alice', 0, 'a photo wrapper') },
      { id: 'g1', sender: 'bob', kind: 'gift', text: oracle.seal('bob', 0, 'gift as text') },
      { id: 'g2', sender: 'bob', kind: 'gift', text: 'not sealed' },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__seen), [
      { id: 'p1', animate: true, isSelf: true, keys: ['animate', 'encHKDF', 'isSelf'] },
    ]);
    assert.equal(await page.textContent('#msg-p1'), 'a photo wrapper');
    assert.equal(await page.textContent('#msg-g1 .text'), 'gift as text');
    assert.equal(await page.$('#msg-g2'), null);
    assert.deepEqual((await systemMessages(page)).slice(-1), ['A message could not be decrypted (key mismatch or tampering).']);
  });

  test('a renderer context holds no key, and the bridge opens only with the handle it carries', async () => {
    const { page } = person;
    // Anyone can put a renderer in place (the map is live): all it may take away is the opaque handle.
    await page.evaluate(() => {
      TV.renderers.stolen = (record, ctx) => {
        window.__ctx = ctx;
        const el = document.createElement('div');
        el.id = `msg-${record.id}`;
        TV.messagesContainer.appendChild(el);
      };
    });
    await deliver([{ id: 'st1', sender: 'bob', kind: 'stolen', text: 'x' }]);
    const probe = await page.evaluate(async ([payload, legacy]) => {
      const keys = [];
      const seen = new Set();
      (function walk(value, path, depth) {
        if (value === null || (typeof value !== 'object' && typeof value !== 'function') || seen.has(value) || depth > 4) return;
        seen.add(value);
        if (value instanceof CryptoKey) keys.push(path);
        for (const k of Reflect.ownKeys(value)) {
          let v;
          try { v = value[k]; } catch { continue; }
          walk(v, `${path}.${String(k)}`, depth + 1);
        }
        walk(Object.getPrototypeOf(value), `${path}.__proto__`, depth + 1);
      }(window.__ctx, 'ctx', 0));
      const handle = window.__ctx.encHKDF;
      const forged = Object.freeze(Object.create(null));
      const realKey = await crypto.subtle.importKey('raw', new Uint8Array(32), 'HKDF', false, ['deriveBits']);
      const refused = {};
      for (const [name, arg] of [['nothing', undefined], ['null', null], ['a plain object', {}], ['a look-alike token', forged],
        ['a CryptoKey', realKey], ['the context itself', window.__ctx]]) {
        refused[name] = await TV.decryptText(payload, arg);
      }
      try { handle.key = 1; } catch { /* frozen */ }
      return {
        keys,
        handleIsKey: handle instanceof CryptoKey,
        frozen: Object.isFrozen(handle) && Object.isFrozen(window.__ctx),
        changed: Reflect.ownKeys(handle).length > 0,
        refused,
        opened: await TV.decryptText(payload, handle),
        legacy: await TV.decryptText(legacy, handle),
      };
    }, [oracle.seal('carol', 0, 'through the handle'), oracle.sealLegacy('old form')]);
    assert.deepEqual(probe.keys, []);
    assert.equal(probe.handleIsKey, false);
    assert.equal(probe.frozen, true);
    assert.equal(probe.changed, false);
    assert.deepEqual(probe.refused, { nothing: null, null: null, 'a plain object': null, 'a look-alike token': null, 'a CryptoKey': null, 'the context itself': null });
    assert.equal(probe.opened, 'through the handle');
    assert.equal(probe.legacy, 'old form');
    await page.evaluate(() => { delete TV.renderers.stolen; delete window.__ctx; });
  });

  test('seals through the bridge use up send positions like chat messages', async () => {
    const { page } = person;
    const before = await page.textContent('#cp-ratchet');
    const sealed = await page.evaluate(() => TV.encryptText('module text'));
    const env = JSON.parse(sealed);
    assert.equal(oracle.open(sealed), 'module text');
    assert.equal(before, `Send: #${env.n} / Recv: #1`);
    assert.equal(await page.textContent('#cp-ratchet'), `Send: #${env.n + 1} / Recv: #1`);
  });

  test('a popped or purged message leaves no text behind: a replay of it cannot show it again', async () => {
    const { page } = person;
    const records = [
      { id: 'gone1', sender: 'dora', text: oracle.seal('dora', 0, 'popped by its sender') },
      { id: 'gone2', sender: 'dora', text: oracle.seal('dora', 1, 'purged by the timer') },
      { id: 'kept', sender: 'dora', text: oracle.seal('dora', 2, 'still here') },
    ];
    await deliver(records);
    relay.emit('bubble_popped', { messageId: 'gone1', poppedBy: 'dora' });
    relay.emit('auto_purge', { messageIds: ['gone2'] });
    await page.waitForSelector('#msg-gone1', { state: 'detached' });
    await page.waitForSelector('#msg-gone2', { state: 'detached' });
    // A history that still lists them (as a replay after a reconnection does) finds their keys used up.
    relay.emit('dize_history', records);
    await page.waitForFunction(() => document.getElementById('msg-kept') && document.querySelectorAll('#messages > *').length === 3);
    assert.deepEqual((await timeline(page)).map((e) => e.text), [UNDECRYPTABLE, UNDECRYPTABLE, 'still here']);
  });

  test('a long history keeps its order, failures and renderer output included, and ends scrolled down', async () => {
    const { page } = person;
    const history = [];
    for (let n = 0; n < 250; n++) {
      if (n === 120) history.push({ id: 'broken', sender: 'hist', text: 'no:payload' });
      if (n === 200) history.push({ id: 'ph', sender: 'Alice', kind: 'photo', text: oracle.seal('Alice', 5, 'photo in history') });
      history.push({ id: `h${n}`, sender: 'hist', text: oracle.seal('hist', n, `history ${n}`), timestamp: '2026-12-16T08:00:00Z' });
    }
    relay.emit('dize_history', history);
    await page.waitForFunction(() => document.querySelectorAll('#messages > *').length === 252 && document.getElementById('msg-h0'));
    const order = await page.$$eval('#messages > *', (nodes) => nodes.map((n) => n.id || n.textContent));
    const expected = history.map((r) => (r.id === 'broken' ? 'A message could not be decrypted (key mismatch or tampering).' : `msg-${r.id}`));
    assert.deepEqual(order, expected);
    assert.equal(await page.textContent('#msg-ph'), 'photo in history');
    assert.equal(await page.$eval('#msg-h0', (b) => b.classList.contains('bubble--materializing')), false, 'history is drawn without entry animation');
    await page.waitForFunction(() => { const m = document.getElementById('messages'); return m.scrollHeight - m.scrollTop - m.clientHeight < 2; });
  });

  test('participants, counts, purge displays and the system messages of room events', async () => {
    const { page } = person;
    relay.emit('room_joined', { users: [], purgeMinutes: 10080 });
    await waitForText(page, '#enc-purge', 'PURGE: 7 DAYS');
    assert.equal(await page.textContent('#cp-purge'), '7 DAYS');
    assert.equal(await page.inputValue('#cp-purge-select'), '10080');
    assert.equal(await page.textContent('#cp-participants'), 'You');
    assert.equal(await page.textContent('#user-count'), '0');
    assert.equal(await page.getAttribute('#user-count', 'title'), '0 user(s) entangled');

    relay.emit('user_joined', { username: '<i>eve</i>', users: ['Alice', '<i>eve</i>'] });
    await lastSystemMessage(page, '<i>eve</i> entangled with channel');
    assert.equal(await page.textContent('#cp-participants'), 'Alice, <i>eve</i>');
    assert.equal(await page.textContent('#user-count'), '2');
    relay.emit('user_left', { username: '<i>eve</i>', users: [] });
    await lastSystemMessage(page, '<i>eve</i> decoherent');
    assert.equal(await page.textContent('#cp-participants'), 'None');
    assert.equal(await page.$$eval('#messages i', (n) => n.length), 0);
    // A name the service left out is nobody's name.
    for (const username of [undefined, null, '', { name: 'x' }]) {
      const before = (await systemMessages(page)).length;
      relay.emit('user_joined', { username, users: ['Alice', 'x'] });
      relay.emit('user_left', { username, users: ['Alice'] });
      await page.waitForFunction((n) => document.querySelectorAll('#messages > .system-message').length === n + 2, before);
      assert.deepEqual((await systemMessages(page)).slice(-2), ['Someone entangled with channel', 'Someone decoherent']);
    }

    const purges = [[90, '1.5 HR'], [5, '5 MIN'], [1440, '1 DAY'], [360, '6 HR']];
    for (const [minutes, text] of purges) {
      relay.emit('purge_updated', { purgeMinutes: minutes });
      await lastSystemMessage(page, `Purge timer set to ${text}`);
      assert.equal(await page.textContent('#enc-purge'), `PURGE: ${text}`);
    }
    relay.emit('room_joined', { users: ['Alice'] });
    await waitForText(page, '#enc-purge', 'PURGE: 1 DAY');

    relay.emit('rate_limited', {});
    await lastSystemMessage(page, 'Slow down — action rate-limited. Try again in a moment.');
    relay.emit('rate_limited', { event: 'pop_bubble' });
    await lastSystemMessage(page, 'Slow down — pop_bubble rate-limited. Try again in a moment.');

    relay.emit('dize_error', { event: 'dize_message', error: 'too_long', message: 'Message too long.' });
    await lastSystemMessage(page, 'Message too long.');
  });

  test('the purge selector asks the service and waits for its answer', async () => {
    const { page } = person;
    await page.click('#crypto-panel-btn');
    const asked = relay.waitForNext('update_purge');
    await page.selectOption('#cp-purge-select', '30');
    assert.deepEqual((await asked).payload, { purgeMinutes: 30 });
    assert.equal(await page.textContent('#enc-purge'), 'PURGE: 1 DAY');
    await page.click('#crypto-panel-btn');
  });

  test('DETAILS and the badge toggle the crypto panel', async () => {
    const { page } = person;
    const shown = () => page.isVisible('#crypto-panel');
    assert.equal(await shown(), false);
    await page.click('#crypto-panel-btn');
    assert.equal(await shown(), true);
    await page.click('#tsec-badge');
    assert.equal(await shown(), false);
    await page.click('#tsec-badge');
    assert.equal(await shown(), true);
    await page.click('#crypto-panel-btn');
    assert.equal(await shown(), false);
  });

  test('the send form trims, ignores empty input, and clears after sending', async () => {
    const { page } = person;
    const count = () => relay.events.filter((e) => e.name === 'dize_message').length;
    const before = count();
    await page.fill('#msg-input', '   ');
    await page.press('#msg-input', 'Enter');
    const sent = relay.waitForNext('dize_message');
    await page.fill('#msg-input', '  spaced out  ');
    await page.click('#dize-form .send-btn');
    assert.equal(oracle.open((await sent).payload.text), 'spaced out');
    assert.equal(count(), before + 1);
    assert.equal(await page.inputValue('#msg-input'), '');
  });

  test('text typed while a message is being sealed stays in the box, and a second Enter sends nothing twice', async () => {
    const { page } = person;
    const from = relay.events.length;
    // Hold the next seal until the test lets it go.
    await page.evaluate(() => {
      const subtle = crypto.subtle;
      subtle.encrypt = function (...args) {
        delete subtle.encrypt;
        return new Promise((resolve) => { window.__releaseSeal = resolve; }).then(() => subtle.encrypt(...args));
      };
    });
    await page.fill('#msg-input', 'first part');
    const sent = relay.waitForNext('dize_message');
    await page.press('#msg-input', 'Enter');
    await page.waitForFunction(() => typeof window.__releaseSeal === 'function');
    await page.press('#msg-input', 'Enter');
    await page.type('#msg-input', ' and more');
    await page.evaluate(() => window.__releaseSeal());
    assert.equal(oracle.open((await sent).payload.text), 'first part');
    await page.waitForFunction(() => document.getElementById('msg-input').value === ' and more');
    await page.fill('#msg-input', 'then this');
    const next = relay.waitForNext('dize_message');
    await page.press('#msg-input', 'Enter');
    await next;
    const texts = relay.events.slice(from).filter((e) => e.name === 'dize_message').map((e) => oracle.open(e.payload.text));
    assert.deepEqual(texts, ['first part', 'then this']);
    assert.equal(await page.inputValue('#msg-input'), '');
  });

  test('share links: the chat selector, the public form without a tunnel, and the copy buttons', async () => {
    const { page } = person;
    assert.equal(await page.inputValue('#share-link-type'), 'local');
    await page.selectOption('#share-link-type', 'remote');
    assert.equal(await page.inputValue('#share-link'), 'No public tunnel detected');
    await page.click('#share-link-btn');
    await waitForText(page, '#share-link-btn', 'COPIED');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'No public tunnel detected');
    await page.selectOption('#share-link-type', 'local');
    assert.equal(await page.inputValue('#share-link'), `${relay.url}/#${KEY}`);
    await page.click('#copy-link-btn');
    await waitForText(page, '#copy-link-btn', 'COPIED!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${relay.url}/#${KEY}`);
    await waitForText(page, '#copy-link-btn', 'COPY', 5000);
  });

  test('a service-closed connection says so, and a tap on the banner reconnects and rejoins without a wallet', async () => {
    const { page } = person;
    relay.io.disconnectSockets();
    await page.waitForSelector('#reconnect-banner:not([hidden])');
    await lastSystemMessage(page, 'Server closed the connection. Tap the reconnect banner to retry.');
    const style = await page.$eval('#reconnect-banner', (b) => { const s = getComputedStyle(b); return [s.position, s.zIndex, s.top, s.color]; });
    assert.deepEqual(style, ['fixed', '99999', '0px', 'rgb(255, 255, 255)']);
    // Its font is the page's monospace one, as the stylesheet says.
    const font = await page.$eval('#reconnect-banner', (b) => {
      const probe = document.createElement('div');
      probe.style.fontFamily = 'var(--font-mono)';
      document.body.appendChild(probe);
      const mono = getComputedStyle(probe).fontFamily;
      probe.remove();
      const s = getComputedStyle(b);
      return { same: s.fontFamily === mono, family: s.fontFamily, size: s.fontSize, spacing: s.letterSpacing };
    });
    assert.deepEqual(font, { same: true, family: font.family, size: '13px', spacing: '1px' });
    assert.match(font.family, /JetBrains Mono/);
    const rejoined = relay.waitForNext('join_room');
    await page.click('#reconnect-banner');
    assert.deepEqual((await rejoined).payload, { roomId: oracle.roomId, username: 'Alice', purgeMinutes: 1440 });
    await page.waitForSelector('#reconnect-banner', { state: 'hidden' });
  });

  test('a reload while the relay is down shows the banner; a send that cannot go out says so and keeps its text', async () => {
    const { page } = person;
    await enterRoom(person, relay, { key: KEY });
    relay.setSocketsDown(true);
    try {
      await page.reload();
      await page.waitForSelector('#reconnect-banner:not([hidden])');
      assert.equal(await page.textContent('#reconnect-banner'), 'Reconnecting to quantum relay...');
      assert.equal(await page.isVisible('#main-layout'), true);
      await page.fill('#msg-input', 'typed while offline');
      await page.press('#msg-input', 'Enter');
      await lastSystemMessage(page, NOT_SENT_OFFLINE);
      assert.equal(await page.inputValue('#msg-input'), 'typed while offline');
    } finally {
      relay.setSocketsDown(false);
    }
    // The library keeps trying; once the relay answers, the room is back and the kept text goes out.
    const join = await relay.waitForNext('join_room', (p) => p.roomId === oracle.roomId);
    join.socket.emit('room_joined', { purgeMinutes: 1440, users: ['Alice'] });
    join.socket.emit('dize_history', []);
    await page.waitForSelector('#reconnect-banner', { state: 'hidden' });
    const sent = relay.waitForNext('dize_message');
    await page.press('#msg-input', 'Enter');
    assert.equal(oracle.open((await sent).payload.text), 'typed while offline');
    assert.deepEqual(person.errors, []);
  });

  test('access required: the gate\'s status line when present, else an alert', async () => {
    const { page } = person;
    const seen = [];
    person.answerNextDialog(true, seen);
    relay.emit('access_required', { reason: 'payment', message: 'Pay 1 TVC to enter.' });
    await page.waitForSelector('#login-screen:not([hidden])');
    assert.deepEqual(seen, [{ type: 'alert', message: 'Pay 1 TVC to enter.' }]);
    assert.equal(await page.isVisible('#main-layout'), false);

    await page.evaluate(() => {
      const s = document.createElement('div');
      s.id = 'sol-gate-status';
      document.body.appendChild(s);
    });
    relay.emit('access_required', { reason: 'wallet' });
    await waitForText(page, '#sol-gate-status', 'Access required. Pay to continue.');
    assert.equal(await page.getAttribute('#sol-gate-status', 'class'), 'sol-gate__status sol-gate__status--err');
  });

  test('a room purged before the rejoin goes back to the login screen quietly', async () => {
    const { page } = person;
    await enterRoom(person, relay, { key: KEY });
    relay.emit('room_expired', { room: oracle.roomId, reason: 'expired_before_join', message: 'gone' });
    await page.waitForSelector('#login-screen:not([hidden])');
    assert.equal(await page.isVisible('#bubble-popped-overlay'), false);
    assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('tv_room'), sessionStorage.getItem('tv_purge'), sessionStorage.getItem('tv_username')]), [null, null, 'Alice']);
  });

  test('pop particles stack where the stylesheet puts them', async () => {
    const { page } = person;
    const style = await page.evaluate(() => {
      TV.spawnParticles(40, 40);
      const s = getComputedStyle([...document.querySelectorAll('.pop-particle')].at(-1));
      return [s.position, s.zIndex, s.pointerEvents, s.borderRadius];
    });
    assert.deepEqual(style, ['fixed', '99995', 'none', '50%']);
  });

  test('a key step into another room starts that room\'s chains afresh, and the old room\'s handle opens nothing', async () => {
    const { page } = person;
    const other = roomOracle(KEY_B);
    await enterRoom(person, relay, { key: KEY });
    await page.evaluate(() => {
      TV.registerRenderer('grab', (record, ctx) => {
        window.__oldHandle = ctx.encHKDF;
        const el = document.createElement('div');
        el.id = `msg-${record.id}`;
        TV.messagesContainer.appendChild(el);
      });
    });
    await deliver([
      { id: 'a0', sender: 'bob', text: oracle.seal('bob', 0, 'room A 0') },
      { id: 'a1', sender: 'bob', text: oracle.seal('bob', 1, 'room A 1') },
      { id: 'a4', sender: 'bob', text: oracle.seal('bob', 4, 'room A 4') },
      { id: 'grab', sender: 'bob', kind: 'grab', text: '' },
    ]);
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #0 / Recv: #5');
    // Back on the login screen without a logout (the service asked for access), then into another link's room.
    relay.emit('access_required', { reason: 'wallet' });
    await page.waitForSelector('#login-screen:not([hidden])');
    await page.fill('#link-input', `${relay.url}/#${KEY_B}`);
    const joined = relay.waitForNext('join_room', (p) => p.roomId === other.roomId);
    await page.click('#join-btn');
    (await joined).socket.emit('room_joined', { purgeMinutes: 1440, users: ['Alice'] });
    await page.waitForSelector('#main-layout:not([hidden])');
    await deliverWith(page, relay, other, [
      { id: 'b0', sender: 'bob', text: other.seal('bob', 0, 'room B 0') },
      { id: 'b3', sender: 'bob', text: other.seal('bob', 3, 'room B 3') },
    ]);
    const drawn = (await timeline(page)).filter((e) => /^msg-b|^msg-a/.test(e.id) || e.cls === 'system-message');
    assert.deepEqual(drawn.slice(-2).map((e) => e.text), ['room B 0', 'room B 3']);
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #0 / Recv: #4');
    assert.equal(await page.evaluate((payload) => TV.decryptText(payload, window.__oldHandle), other.seal('bob', 4, 'x')), null);
    assert.deepEqual(person.errors, []);
  });

  const storedLists = [
    { name: 'text that is not JSON', raw: '[{"name":"Zed", oops', shown: [], keptAside: true },
    { name: 'a list with odd entries', raw: '[{"name":"ok","key":"short"},5,null,{"key":"x"},{"name":"fine","key":"' + KEY + '"}]', shown: ['ok', 'fine'], keptAside: false },
  ];
  for (const c of storedLists) {
    test(`a damaged contacts list (${c.name}) never stops the page`, async () => {
      const { page } = person;
      await freshLoad(page, `${relay.url}/#${KEY}`);
      await page.evaluate((raw) => localStorage.setItem('tolvar_friends', raw), c.raw);
      await page.reload();
      await page.fill('#username-input', 'alice');
      await page.fill('#password-input', 'correct horse battery');
      const joined = relay.waitForNext('join_room');
      await page.click('#join-btn');
      (await joined).socket.emit('room_joined', { purgeMinutes: 1440, users: ['Alice'] });
      await page.waitForSelector('#main-layout:not([hidden])');
      assert.deepEqual(await page.$$eval('#friend-list .friend-name', (n) => n.map((e) => e.textContent)), c.shown);
      assert.equal(await page.evaluate(() => localStorage.getItem('tolvar_friends_damaged')), c.keptAside ? c.raw : null);
      person.answerNextDialog('Nova');
      await page.click('#add-friend-btn');
      await page.waitForFunction((n) => document.querySelectorAll('#friend-list .friend-item').length === n, c.shown.length + 1);
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tolvar_friends')));
      assert.deepEqual(stored.map((e) => e.name), [...c.shown, 'Nova']);
      if (!c.keptAside) assert.deepEqual(stored.map((e) => e.key), [null, KEY, null]);
      assert.deepEqual(person.errors, []);
    });
  }

  test('logout forgets identity and chains but keeps the badge, the key and the share link', async () => {
    const { page } = person;
    await enterRoom(person, relay, { key: KEY });
    await page.click('#logout-btn');
    await page.waitForSelector('#login-screen:not([hidden])');
    assert.deepEqual(await page.evaluate(() => [TV.username, TV.currentRoomId, location.hash]), ['', '', `#${KEY}`]);
    assert.equal(await page.getAttribute('#tsec-badge', 'class'), 'tsec-badge');
    assert.equal(await page.inputValue('#share-link'), `${relay.url}/#${KEY}`);
    assert.equal(await page.inputValue('#username-input'), 'alice');
    await assert.rejects(page.evaluate(() => TV.encryptText('after logout')));
    assert.deepEqual(person.errors, []);
  });
});

describe('timeline timers, with page time held still', () => {
  let relay;
  let person;
  let join;
  const records = [7, 8, 9].map((id) => ({ id, sender: 'bob', text: oracle.seal('bob', id, `bubble ${id}`), timestamp: '2026-12-16T08:00:00Z' }));

  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
    await person.page.clock.install();
    await person.page.clock.pauseAt(new Date(Date.now() + 3600000));
    join = await enterRoom(person, relay, { key: KEY, purgeMinutes: 5, history: records });
    await person.page.waitForSelector('#msg-9');
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('auto purge pops the listed bubbles 50 ms apart, skipping missing ones, 20 particles each', async () => {
    const { page } = person;
    await page.evaluate(() => {
      window.__particles = 0;
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('pop-particle')) window.__particles++;
      }).observe(document.body, { childList: true });
    });
    const popping = () => page.$$eval('#messages > .bubble', (b) => b.filter((e) => e.classList.contains('bubble--popping')).map((e) => e.id));
    join.socket.emit('auto_purge', { messageIds: [7, 'missing', 8, 9] });
    await page.waitForFunction(() => !document.getElementById('msg-7') || document.getElementById('msg-7').classList.contains('bubble--popping'));
    assert.deepEqual((await popping()).filter((id) => id !== 'msg-7'), []);
    await page.clock.runFor(50);
    assert.deepEqual((await popping()).filter((id) => id !== 'msg-7'), []);
    await page.clock.runFor(50);
    assert.deepEqual((await popping()).filter((id) => id !== 'msg-7'), ['msg-8']);
    await page.clock.runFor(50);
    assert.ok((await popping()).includes('msg-9'));
    assert.equal(await page.evaluate(() => window.__particles), 60);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => !document.querySelector('#messages > .bubble'));
  });

  test('a double tap asks for one pop; the verify button is not a tap on the bubble', async () => {
    const { page } = person;
    await deliverWith(page, relay, oracle, [{ id: 77, sender: 'Alice', text: oracle.seal('Alice', 50, 'pop me') }]);
    // A click aimed at a bubble that is still growing in can land beside it.
    await page.waitForSelector('#msg-77:not(.bubble--materializing)');
    const pops = () => relay.events.filter((e) => e.name === 'pop_bubble');
    const before = pops().length;
    await page.click('#msg-77 .tsec-verify', { force: true });
    await page.click('#msg-77 .tsec-verify', { force: true });
    assert.equal(pops().length, before);
    await page.waitForSelector('.tsec-popover');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.tsec-popover', { state: 'detached' });
    const asked = relay.waitForNext('pop_bubble');
    await page.click('#msg-77', { force: true });
    assert.match(await page.$eval('#msg-77', (b) => b.style.boxShadow), /244, 114, 182/);
    await page.click('#msg-77', { force: true });
    assert.deepEqual((await asked).payload, { messageId: 77 });
    assert.equal(pops().length, before + 1);
    assert.equal(await page.$eval('#msg-77', (b) => b.style.boxShadow), '', 'disarmed after the second tap');
    // The service decides: nothing pops until it says so.
    assert.equal(await page.$eval('#msg-77', (b) => b.classList.contains('bubble--popping')), false);
    relay.emit('bubble_popped', { messageId: 77, poppedBy: 'Alice' });
    await page.waitForSelector('#msg-77.bubble--popping');
    await page.clock.runFor(1000);
    await page.waitForSelector('#msg-77', { state: 'detached' });
    relay.emit('bubble_popped', { messageId: 'not-drawn', poppedBy: 'Alice' });
  });

  test('two taps more than two seconds apart do not pop; the highlight goes after two seconds', async () => {
    const { page } = person;
    await deliverWith(page, relay, oracle, [{ id: 20, sender: 'Alice', text: oracle.seal('Alice', 51, 'slow taps') }]);
    await page.waitForSelector('#msg-20:not(.bubble--materializing)');
    const before = relay.events.filter((e) => e.name === 'pop_bubble').length;
    await page.click('#msg-20', { force: true });
    await page.clock.runFor(1999);
    assert.notEqual(await page.$eval('#msg-20', (b) => b.style.boxShadow), '');
    await page.clock.runFor(2);
    assert.equal(await page.$eval('#msg-20', (b) => b.style.boxShadow), '');
    await page.click('#msg-20', { force: true });
    assert.equal(relay.events.filter((e) => e.name === 'pop_bubble').length, before);
  });

  test('the badge pulse lasts 720 ms after the last seal or opening', async () => {
    const { page } = person;
    await page.clock.runFor(1000);
    assert.equal(await page.$eval('#tsec-badge', (b) => b.classList.contains('tsec-pulse')), false);
    await page.evaluate(() => TV.encryptText('pulse'));
    assert.equal(await page.$eval('#tsec-badge', (b) => b.classList.contains('tsec-pulse')), true);
    await page.clock.runFor(500);
    await page.evaluate(() => TV.encryptText('pulse again'));
    await page.clock.runFor(700);
    assert.equal(await page.$eval('#tsec-badge', (b) => b.classList.contains('tsec-pulse')), true, 'the second pulse extends the first');
    await page.clock.runFor(21);
    assert.equal(await page.$eval('#tsec-badge', (b) => b.classList.contains('tsec-pulse')), false);
  });

  test('the purge countdown runs from the join and restarts with each purge change', async () => {
    const { page } = person;
    // The join above announced 5 minutes; restart it so the count starts now. The display is blanked
    // first, so that waiting for its text waits for this join and not the earlier one.
    await page.evaluate(() => { document.getElementById('enc-purge').textContent = ''; });
    join.socket.emit('room_joined', { purgeMinutes: 5, users: ['Alice'] });
    await waitForText(page, '#enc-purge', 'PURGE: 5 MIN');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#cp-countdown'), '4m 59s');
    await page.clock.runFor(298000);
    assert.equal(await page.textContent('#cp-countdown'), '0m 1s');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#cp-countdown'), 'PURGING...');
    assert.equal(await page.textContent('#enc-purge'), 'PURGING...');
    join.socket.emit('purge_updated', { purgeMinutes: 1440 });
    await waitForText(page, '#enc-purge', 'PURGE: 1 DAY');
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#cp-countdown'), '23h 59m 59s');
    assert.deepEqual(person.errors, []);
  });
});

'use strict';
// Encrypted photos between two people in one Chromium, through the development service with a
// recording credit ledger; every photo is opened again here with the room key and node:crypto.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { io } = require('socket.io-client');
const { startService } = require('./lib/service');
const { roomOracle, fixedKeyString } = require('./lib/oracle');
const media = require('./lib/media');
const { fakeCredits } = require('../service/test/fake-credits');
const { DEFAULT_SOCKET_LIMITS } = require('../service/src/ratelimit');

const shots = process.env.E2E_SCREENSHOTS;

/** Every photo record the page receives from here on, as the service sent it. */
function recordPhotos(page) {
  return page.evaluate(() => {
    window.__photos = [];
    window.__texts = [];
    window.TV.socket.on('new_message', (r) => (r.kind === 'photo' ? window.__photos : window.__texts).push(r));
  });
}

async function nextPhoto(page, count) {
  await page.waitForFunction((n) => window.__photos.length >= n, count, { timeout: 20000 });
  return page.evaluate((n) => window.__photos[n - 1], count);
}

function systemMessages(page) {
  return page.$$eval('#messages > .system-message', (list) => list.map((m) => m.textContent));
}

async function waitForSystemMessage(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages > .system-message')].some((m) => m.textContent === t), text, { timeout: 15000 })
    .catch(async (err) => { throw new Error(`${err.message}\nsystem messages: ${JSON.stringify(await systemMessages(page))}`); });
}

/** The photo bubble of record `id` once its image is decoded: its look as data. */
async function photoBubble(page, id) {
  const sel = `#msg-${id}`;
  await page.waitForFunction((s) => {
    const img = document.querySelector(`${s} img.tvc-photo-img`);
    return img && img.complete && img.naturalWidth > 0;
  }, sel, { timeout: 15000 });
  return page.$eval(sel, (b) => {
    const img = b.querySelector('img');
    return {
      cls: b.className,
      children: [...b.children].map((c) => c.className),
      sender: b.querySelector('.sender').textContent,
      badge: b.querySelector('.enc-badge').textContent,
      natural: [img.naturalWidth, img.naturalHeight],
      attrs: [img.getAttribute('width'), img.getAttribute('height')],
      alt: img.alt,
      loading: img.loading,
      blob: img.src.startsWith('blob:'),
      bob: b.style.getPropertyValue('--bob-duration'),
    };
  });
}

describe('encrypted photos', () => {
  let service;
  let browser;
  let alice;
  let bob;
  let oracle;
  const credits = fakeCredits({ pricing: { photo: 5 }, startBalance: 1000 });
  let sent = 0;
  let mallory;

  /** A participant who speaks to the service directly, sealing photos with a room oracle of her choosing. */
  async function joinAsMallory() {
    const cookie = await media.signUp(service.url, 'mallory');
    const socket = io(service.url, { transports: ['websocket'], extraHeaders: { cookie } });
    await new Promise((resolve) => {
      socket.once('room_joined', resolve);
      socket.emit('join_room', { roomId: oracle.roomId, username: 'mallory', purgeMinutes: 1440, wallet: null });
    });
    return {
      send(sealer, n, { image, tamper = false, innerMime } = {}) {
        const key = crypto.randomBytes(32);
        const iv = crypto.randomBytes(12);
        const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
        const ct = Buffer.concat([cipher.update(image), cipher.final(), cipher.getAuthTag()]);
        if (tamper) ct[3] ^= 1;
        const inner = { k: key.toString('base64'), iv: iv.toString('base64'), w: image.length };
        if (innerMime) inner.mime = innerMime;
        const wrapper = sealer.seal('mallory', n, `__TVPHOTO__${JSON.stringify(inner)}`);
        socket.emit('dize_photo', { ciphertext: ct.toString('base64'), iv: '__wrapped__', mime: 'image/jpeg', width: 8, height: 8, size: image.length, wrapper });
      },
      close: () => socket.close(),
    };
  }

  before(async () => {
    // every photo of the room fits in what a join sends back; the tests send photos faster than
    // the per-socket bucket refills (its own test is in the service suite)
    service = await startService({
      featureCredits: credits,
      passwordCost: 1 << 12,
      settings: { historyMaxBytes: 32 << 20 },
      socketLimits: { ...DEFAULT_SOCKET_LIMITS, dize_photo: { capacity: 100, refillPerSecond: 10 } },
    });
    browser = await media.openBrowser();
    alice = await media.newPerson(browser);
    bob = await media.newPerson(browser);
    await media.signUp(service.url, 'Alice');
    await media.signUp(service.url, 'bob');
    const link = await media.enterRoom(alice.page, service.url, 'Alice');
    await media.enterRoom(bob.page, service.url, 'bob', link);
    oracle = roomOracle(link.split('#')[1]);
    await Promise.all([recordPhotos(alice.page), recordPhotos(bob.page)]);
  });
  after(async () => {
    mallory?.close(); // an open client socket would keep this file's process alive
    await browser?.close();
    await service?.close();
  });

  /** Sends one file from Alice and returns the record Bob received, opened by the oracle. */
  async function sendAndOpen(file) {
    await media.choosePhoto(alice.page, file);
    sent += 1;
    const record = await nextPhoto(bob.page, sent);
    return { record, opened: media.openPhotoRecord(oracle, record) };
  }

  test('a 4000 × 3000 JPEG arrives as a 1600 × 1200 JPEG that both people and the oracle open', async () => {
    const jpeg = await media.canvasImage(alice.page, 4000, 3000, 'image/jpeg');
    const { record, opened } = await sendAndOpen({ name: 'big.jpg', type: 'image/jpeg', base64: jpeg });

    assert.equal(record.kind, 'photo');
    assert.equal(record.sender, 'Alice');
    assert.equal(typeof record.meta, 'string');
    assert.deepEqual(Object.keys(opened.meta), ['wrapper', 'mime', 'width', 'height']);
    assert.deepEqual([opened.meta.mime, opened.meta.width, opened.meta.height], ['image/jpeg', 1600, 1200]);
    assert.deepEqual(opened.info, { type: 'image/jpeg', width: 1600, height: 1200 });
    // the wrapper: marker, then k, iv, w in this order; a 32-byte key, a 12-byte IV, the image length
    assert.deepEqual(Object.keys(opened.inner), ['k', 'iv', 'w']);
    assert.equal(Buffer.from(opened.inner.k, 'base64').length, 32);
    assert.equal(Buffer.from(opened.inner.iv, 'base64').length, 12);
    assert.equal(opened.inner.w, opened.image.length);
    assert.deepEqual(Object.keys(opened.envelope), ['ct', 'iv', 'n', 's']);
    assert.deepEqual([opened.envelope.s, opened.envelope.n], ['Alice', 0]);

    const mine = await photoBubble(alice.page, record.id);
    const theirs = await photoBubble(bob.page, record.id);
    assert.equal(mine.cls.split(' ').slice(0, 3).join(' '), 'bubble bubble--sent bubble--photo');
    assert.equal(theirs.cls.split(' ').slice(0, 3).join(' '), 'bubble bubble--recv bubble--photo');
    assert.deepEqual([mine.sender, theirs.sender], ['YOU', 'Alice']);
    assert.deepEqual(theirs.children, ['sender', 'tvc-photo-img', 'enc-badge']);
    assert.equal(theirs.badge, 'Q-256 📷');
    assert.deepEqual(theirs.natural, [1600, 1200]);
    assert.deepEqual(theirs.attrs, ['1600', '1200']);
    assert.deepEqual([theirs.alt, theirs.loading, theirs.blob], ['Encrypted photo', 'lazy', true]);
    const period = Number.parseFloat(theirs.bob);
    assert.ok(period >= 3.5 && period < 5.5, theirs.bob);
    assert.ok((await systemMessages(alice.page)).includes('Encrypting photo...'));

    // the photo was paid before it was relayed
    const debit = credits.calls.filter((c) => c.op === 'debit').at(-1);
    assert.deepEqual(debit, { op: 'debit', codename: 'Alice', reason: 'photo_send', amount: 5, meta: { room_id: oracle.roomId, bytes: opened.image.length } });
  });

  test('a photo takes exactly one step of the sender\'s chain: the next text carries the next counter', async () => {
    await alice.page.fill('#msg-input', 'after the photo');
    await alice.page.press('#msg-input', 'Enter');
    await bob.page.waitForFunction(() => window.__texts.length === 1);
    const text = await bob.page.evaluate(() => window.__texts[0].text);
    assert.equal(JSON.parse(text).n, 1);
    assert.equal(oracle.open(text), 'after the photo');
  });

  test('a PNG stays PNG at its size, WebP and GIF become JPEG, and extreme shapes keep a pixel', async () => {
    const cases = [
      ['flat.png', 'image/png', await media.canvasImage(alice.page, 1200, 800, 'image/png'), { type: 'image/png', width: 1200, height: 800 }],
      ['wide.webp', 'image/webp', await media.canvasImage(alice.page, 3200, 100, 'image/webp'), { type: 'image/jpeg', width: 1600, height: 50 }],
      ['line.gif', 'image/gif', media.gifImage(1601, 1), { type: 'image/jpeg', width: 1600, height: 1 }],
    ];
    let n = 1;
    for (const [name, type, base64, expected] of cases) {
      const { record, opened } = await sendAndOpen({ name, type, base64 });
      n += 1;
      assert.deepEqual(opened.info, expected, name);
      assert.deepEqual([opened.meta.mime, opened.meta.width, opened.meta.height], [expected.type, expected.width, expected.height], name);
      assert.equal(opened.envelope.n, n, `${name} sealed at the next position`);
      assert.deepEqual((await photoBubble(bob.page, record.id)).natural, [expected.width, expected.height], name);
    }
  });

  test('choosing the same file twice sends it twice', async () => {
    const file = { name: 'again.png', type: 'image/png', base64: await media.canvasImage(alice.page, 40, 30, 'image/png') };
    const first = await sendAndOpen(file);
    const second = await sendAndOpen(file);
    assert.notEqual(first.record.id, second.record.id);
    assert.equal(second.opened.envelope.n, first.opened.envelope.n + 1);
    assert.deepEqual(second.opened.image, first.opened.image);
  });

  test('a tap on the image opens the lightbox without arming; a double tap elsewhere pops for both', async () => {
    const id = await alice.page.evaluate(() => window.__photos[0].id);
    const { page } = alice;
    await page.click(`#msg-${id} img`, { force: true });
    await page.waitForSelector('.tvc-lightbox');
    const box = await page.$eval('.tvc-lightbox', (b) => ({
      img: b.querySelector('img').src === document.querySelector(`#msg-${b.dataset.id || ''}`)?.querySelector('img')?.src,
      src: b.querySelector('img').src,
      close: b.querySelector('button.tvc-close').textContent,
      bg: getComputedStyle(b).backgroundColor,
      position: getComputedStyle(b).position,
    }));
    assert.equal(box.src, await page.$eval(`#msg-${id} img`, (i) => i.src), 'the lightbox shows the bubble\'s own object URL');
    assert.equal(box.close, '×');
    assert.equal(box.bg, 'rgba(0, 0, 0, 0.94)');
    assert.equal(box.position, 'fixed');
    assert.equal(await page.$eval(`#msg-${id}`, (b) => b.style.boxShadow), '', 'the image tap did not arm the bubble');
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'photo-lightbox.png') });
    }
    await page.click('.tvc-lightbox', { position: { x: 10, y: 10 }, force: true });
    await page.waitForSelector('.tvc-lightbox', { state: 'detached' });

    if (shots) await bob.page.screenshot({ path: path.join(shots, 'photo-bubbles.png') });

    await page.click(`#msg-${id} .sender`, { force: true });
    assert.match(await page.$eval(`#msg-${id}`, (b) => b.style.boxShadow), /244, 114, 182/);
    await page.click(`#msg-${id} .enc-badge`, { force: true });
    await Promise.all([alice.page, bob.page].map((p) => p.waitForSelector(`#msg-${id}`, { state: 'detached' })));
  });

  test('a wrapper from another room gives "bad wrapper"; a record without one gives "no wrapper"', async () => {
    // Mallory is in the room but seals her first wrapper with another room's key.
    mallory = await joinAsMallory();
    mallory.send(roomOracle(fixedKeyString(99)), 0, { image: Buffer.from('not really a jpeg') });
    for (const p of [alice.page, bob.page]) await waitForSystemMessage(p, 'Could not decrypt photo (bad wrapper)');

    // Records that do not come from this service: meta as an object, or none at all.
    const page = bob.page;
    const before = await page.$$eval('#messages > .bubble--photo', (l) => l.length);
    await page.evaluate(async () => {
      await window.TV.renderIncomingMessage({ id: 'x1', kind: 'photo', sender: 'zed', text: 'AAAA', meta: { wrapper: 'x' } }, true);
      await window.TV.renderIncomingMessage({ id: 'x2', kind: 'photo', sender: 'zed', text: 'AAAA' }, true);
      await window.TV.renderIncomingMessage({ id: 'x3', kind: 'photo', sender: 'zed', text: 'AAAA', meta: '{not json' }, true);
    });
    const last = (await systemMessages(page)).slice(-3);
    assert.deepEqual(last, Array(3).fill('Could not decrypt photo (no wrapper)'));
    assert.equal(await page.$$eval('#messages > .bubble--photo', (l) => l.length), before, 'no bubble for a photo that does not open');
  });

  test('a tampered photo names the decryption failure; the wrapper\'s type wins, but only image types are shown', async () => {
    const png = Buffer.from(await media.canvasImage(bob.page, 8, 8, 'image/png'), 'base64');
    // position 1: the photo's ciphertext is changed after sealing, so its tag fails
    mallory.send(oracle, 1, { image: png, tamper: true });
    const isFailure = (t) => t.startsWith('Could not decrypt photo (') && !/\((bad|no) wrapper\)$/.test(t);
    await bob.page.waitForFunction(() => [...document.querySelectorAll('#messages > .system-message')]
      .some((m) => m.textContent.startsWith('Could not decrypt photo (') && !/\((bad|no) wrapper\)$/.test(m.textContent)), null, { timeout: 15000 });
    const failure = (await systemMessages(bob.page)).find(isFailure);
    assert.match(failure, /^Could not decrypt photo \(.+\)$/);

    // positions 2 and 3: the wrapper names a type of its own
    const shownType = async (n) => {
      const rec = await nextPhoto(bob.page, sent + n);
      await photoBubble(bob.page, rec.id);
      return bob.page.$eval(`#msg-${rec.id} img`, (img) => fetch(img.src).then((r) => r.blob()).then((b) => b.type));
    };
    mallory.send(oracle, 2, { image: png, innerMime: 'image/png' });
    assert.equal(await shownType(3), 'image/png');
    mallory.send(oracle, 3, { image: png, innerMime: 'text/html' });
    assert.equal(await shownType(4), 'image/jpeg');
    sent += 4;
    mallory.close();
  });

  test('after a reload the history draws every photo again', async () => {
    const ids = await bob.page.evaluate(() => [...document.querySelectorAll('#messages > .bubble--photo')].map((b) => b.id));
    await bob.page.reload();
    await bob.page.waitForFunction((n) => document.querySelectorAll('#messages > .bubble--photo img').length === n
      && [...document.querySelectorAll('#messages > .bubble--photo img')].every((i) => i.complete && i.naturalWidth > 0), ids.length, { timeout: 20000 });
    const again = await bob.page.evaluate(() => [...document.querySelectorAll('#messages > .bubble--photo')]
      .map((b) => [b.id, b.classList.contains('bubble--materializing') || b.classList.contains('bubble--arriving')]));
    assert.deepEqual(again, ids.map((id) => [id, false]));
    await recordPhotos(bob.page);
  });

  test('a refused photo shows the service\'s reason', async () => {
    credits.setBalance('Alice', 2);
    await media.choosePhoto(alice.page, { name: 'poor.png', type: 'image/png', base64: await media.canvasImage(alice.page, 20, 20, 'image/png') });
    await waitForSystemMessage(alice.page, 'Photo: not enough TVC (a photo costs 5 TVC, your balance is 2.00 TVC). Top up to keep sending.');
    credits.setBalance('Alice', 1000);
    assert.deepEqual([...alice.errors, ...bob.errors], []);
  });
});

'use strict';
// One photo and one gift between two MiniBrowsers of WebKitGTK, the desktop client's own engine,
// through the development service; the photo is opened again with the room key in node:crypto.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const webkit = require('./lib/webkit');
const { startService } = require('./lib/service');
const { roomOracle } = require('./lib/oracle');
const media = require('./lib/media');

const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';

const loginReady = (page) => page.waitFor(() => window.TV && window.TV.socket && window.TV.socket.connected
  && getComputedStyle(document.getElementById('crypto-status')).opacity === '1', { what: 'the login screen' });

async function fill(page, css, text) {
  const el = await page.find(css);
  await el.clear();
  await el.type(text);
}

async function enter(page, url, codename, link) {
  await page.goto(`${url}/`);
  await loginReady(page);
  await fill(page, '#username-input', codename);
  await fill(page, '#password-input', media.PASSWORD);
  if (link) await fill(page, '#link-input', link);
  await (await page.find('#join-btn')).click();
  await page.waitFor(() => !document.getElementById('main-layout').hidden && document.querySelector('#dize-form .tvc-gift-btn')
    && window.TVGifts.getCatalog(), { timeout: 15000, what: 'the chat screen with its modules' });
  return page.execute(() => document.getElementById('share-link').value);
}

describe('a photo and a gift in WebKitGTK', { skip: noDisplay }, () => {
  let service;
  let alice;
  let bob;
  let oracle;

  before(async () => {
    service = await startService({ passwordCost: 1 << 12 });
    [alice, bob] = await Promise.all([webkit.launch(), webkit.launch()]);
    await Promise.all([alice.setWindowSize(1100, 800), bob.setWindowSize(1100, 800)]);
    await media.signUp(service.url, 'Alice');
    await media.signUp(service.url, 'bob');
    const link = await enter(alice, service.url, 'Alice');
    await enter(bob, service.url, 'bob', link);
    oracle = roomOracle(link.split('#')[1]);
    await bob.execute(() => {
      window.__seen = [];
      window.__sparks = 0;
      window.TV.socket.on('new_message', (r) => window.__seen.push(r));
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('tvc-gift-spark')) window.__sparks++;
      }).observe(document.body, { childList: true });
    });
  });

  after(async () => {
    await Promise.all([alice?.close(), bob?.close()]);
    await service?.close();
  });

  test('a 2000 × 1500 JPEG drawn by WebKit arrives as 1600 × 1200 and opens for the peer and the oracle', async () => {
    // The file as the chooser would hand it over, made with WebKit's own canvas.
    await alice.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 2000;
      c.height = 1500;
      const g = c.getContext('2d');
      g.fillStyle = '#7b2ff7';
      g.fillRect(0, 0, 2000, 1500);
      g.fillStyle = '#00d4ff';
      g.fillRect(500, 400, 1000, 700);
      const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.9));
      const input = document.querySelector('#dize-form input[type=file]');
      const files = new DataTransfer();
      files.items.add(new File([blob], 'photo.jpg', { type: 'image/jpeg' }));
      input.files = files.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const record = await webkit.until(() => bob.execute(() => window.__seen.find((r) => r.kind === 'photo')),
      { timeout: 30000, what: 'the photo at the peer' });
    const opened = media.openPhotoRecord(oracle, record);
    assert.deepEqual(opened.info, { type: 'image/jpeg', width: 1600, height: 1200 });
    assert.deepEqual([opened.envelope.s, opened.envelope.n], ['Alice', 0]);

    const shown = await bob.waitFor((id) => {
      const img = document.querySelector(`#msg-${id} img.tvc-photo-img`);
      return img && img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight, img.closest('.bubble').className];
    }, { args: [record.id], timeout: 15000, what: 'the photo bubble' });
    assert.deepEqual(shown.slice(0, 2), [1600, 1200]);
    assert.match(shown[2], /^bubble bubble--recv bubble--photo/);
    await alice.waitFor((id) => document.querySelector(`#msg-${id} .sender`)?.textContent === 'YOU', { args: [record.id], what: 'the own echo' });

    // a tap on the image opens the lightbox, a tap on the lightbox closes it
    await (await bob.find(`#msg-${record.id} img`)).click();
    await bob.waitVisible('.tvc-lightbox');
    if (process.env.E2E_SCREENSHOTS) {
      fs.mkdirSync(process.env.E2E_SCREENSHOTS, { recursive: true });
      await bob.screenshot(path.join(process.env.E2E_SCREENSHOTS, 'webkit-lightbox.png'));
    }
    await bob.clickPoints([{ x: 20, y: 20 }]);
    await bob.waitFor(() => !document.querySelector('.tvc-lightbox'), { what: 'the lightbox to close' });
  });

  test('a gift chosen in the picker floats for both with its effect and 20 sparks', async () => {
    await (await alice.find('.tvc-gift-btn')).click();
    await alice.waitVisible('#tvc-gift-modal.open .tvc-gift-tile[data-kind="star"]');
    await (await alice.find('.tvc-gift-tile[data-kind="star"]')).click();
    const cls = await bob.waitFor(() => document.querySelector('.bubble--gift')?.className, { timeout: 15000, what: 'the gift bubble' });
    assert.equal(cls, 'bubble bubble--gift bubble--sparkle bubble--recv');
    assert.deepEqual(await bob.execute(() => [...document.querySelector('.bubble--gift').children].map((c) => c.textContent)),
      ['Alice sent', '⭐', 'Star · 5 TVC', 'GIFT']);
    await bob.waitFor(() => window.__sparks === 20, { what: '20 sparks' });
    await bob.waitFor(() => document.querySelectorAll('.tvc-gift-spark').length === 0, { timeout: 15000, what: 'the sparks to finish' });
    if (process.env.E2E_SCREENSHOTS) await bob.screenshot(path.join(process.env.E2E_SCREENSHOTS, 'webkit-gift.png'));
  });
});

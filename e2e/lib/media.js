'use strict';
// Shared pieces of the photo and gift page tests: people as contexts of one Chromium, entering a
// room through the login screen, choosing a file for the photo button, and reading image sizes.
const crypto = require('node:crypto');
const { chromium } = require('playwright-core');
const { CHROMIUM_PATH, ARGS } = require('./chromium');

const PASSWORD = 'entangled-42';

async function openBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    // only loopback is reachable: every other host fails at once
    args: [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
}

/** One person: a fresh context (own cookies and storage) with one page whose errors are collected. */
async function newPerson(browser, viewport = { width: 1100, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  return { context, page, errors };
}

async function signUp(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  if (!res.ok) throw new Error(`sign-up of ${codename}: ${res.status} ${await res.text()}`);
  return res.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

/** Logs an existing codename in through the login screen, into `link`'s room or a fresh one. */
async function enterRoom(page, url, codename, link) {
  await page.goto(`${url}/`);
  await page.fill('#username-input', codename);
  await page.fill('#password-input', PASSWORD);
  if (link) await page.fill('#link-input', link);
  await page.click('#join-btn');
  await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 });
  await page.waitForFunction(() => window.TV && document.querySelector('#dize-form .tvc-gift-btn'));
  return page.inputValue('#share-link');
}

/** Chooses a file for the photo button, as the file chooser would. */
async function choosePhoto(page, { name, type, base64 }) {
  await page.setInputFiles('#dize-form input[type=file]', { name, mimeType: type, buffer: Buffer.from(base64, 'base64') });
}

/** Makes an image of `width` × `height` in the page with a canvas, encoded as `type`; base64. */
function canvasImage(page, width, height, type) {
  return page.evaluate(async ([w, h, t]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, '#7b2ff7');
    grad.addColorStop(1, '#00d4ff');
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#f472b6';
    g.beginPath();
    g.arc(w / 2, h / 2, Math.min(w, h) / 3, 0, 2 * Math.PI);
    g.fill();
    const blob = await new Promise((resolve) => c.toBlob(resolve, t, 0.9));
    if (!blob || blob.type !== t) throw new Error(`the canvas cannot encode ${t}`);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }, [width, height, type]);
}

/**
 * A GIF of one colour, written here: 4-colour palette, LZW with a clear code every two pixels, so
 * the code width stays at 3 bits.
 */
function gifImage(width, height) {
  const header = Buffer.alloc(13);
  header.write('GIF89a', 0, 'latin1');
  header.writeUInt16LE(width, 6);
  header.writeUInt16LE(height, 8);
  header[10] = 0x81; // global colour table of 4 entries
  const palette = Buffer.from([0x7b, 0x2f, 0xf7, 0x00, 0xd4, 0xff, 0xf4, 0x72, 0xb6, 0, 0, 0]);
  const descriptor = Buffer.alloc(10);
  descriptor[0] = 0x2c;
  descriptor.writeUInt16LE(width, 5);
  descriptor.writeUInt16LE(height, 7);
  const codes = [];
  const pixels = width * height;
  for (let i = 0; i < pixels; i++) {
    if (i % 2 === 0) codes.push(4); // clear
    codes.push(i % 3 === 0 ? 1 : 0);
  }
  codes.push(5); // end of information
  const bytes = [];
  let acc = 0;
  let bits = 0;
  for (const code of codes) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      bytes.push(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) bytes.push(acc & 0xff);
  const blocks = [Buffer.from([2])];
  for (let i = 0; i < bytes.length; i += 255) {
    const chunk = bytes.slice(i, i + 255);
    blocks.push(Buffer.from([chunk.length, ...chunk]));
  }
  blocks.push(Buffer.from([0]));
  return Buffer.concat([header, palette, descriptor, ...blocks, Buffer.from([0x3b])]).toString('base64');
}

/** Type and pixel size of a PNG or JPEG, read from its own headers. */
function imageInfo(buf) {
  if (buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    return { type: 'image/png', width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
  }
  if (buf[0] === 0xff && buf[1] === 0xd8) {
    let at = 2;
    while (at < buf.length) {
      if (buf[at] !== 0xff) throw new Error(`JPEG marker expected at ${at}`);
      const marker = buf[at + 1];
      const length = buf.readUInt16BE(at + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { type: 'image/jpeg', height: buf.readUInt16BE(at + 5), width: buf.readUInt16BE(at + 7) };
      }
      at += 2 + length;
    }
  }
  throw new Error('neither PNG nor JPEG');
}

/** Opens a photo record with the room's keys in node:crypto: the wrapper, then the image. */
function openPhotoRecord(oracle, record) {
  const meta = JSON.parse(record.meta);
  const plain = oracle.open(meta.wrapper);
  if (!plain.startsWith('__TVPHOTO__')) throw new Error(`not a photo wrapper: ${plain.slice(0, 20)}`);
  const inner = JSON.parse(plain.slice('__TVPHOTO__'.length));
  const raw = Buffer.from(record.text, 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', Buffer.from(inner.k, 'base64'), Buffer.from(inner.iv, 'base64'));
  decipher.setAuthTag(raw.subarray(raw.length - 16));
  const image = Buffer.concat([decipher.update(raw.subarray(0, raw.length - 16)), decipher.final()]);
  return { meta, inner, envelope: JSON.parse(meta.wrapper), image, info: imageInfo(image) };
}

module.exports = { PASSWORD, openBrowser, newPerson, signUp, enterRoom, choosePhoto, canvasImage, gifImage, imageInfo, openPhotoRecord };

'use strict';
// The committed icons: a fresh render of the vector source reproduces every one of them byte for
// byte, names that stand for one image share their bytes, and each file has its stated size.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const read = (rel) => fs.readFileSync(path.join(ROOT, rel));

// size in pixels; the masked and touch icons are opaque squares (colour type 2), the rest keep
// transparent corners (colour type 6)
const PNGS = {
  'icons/32x32.png': 32,
  'icons/128x128.png': 128,
  'icons/128x128@2x.png': 256,
  'public/icons/icon-192.png': 192,
  'public/icons/android-chrome-192.png': 192,
  'public/icons/icon-512.png': 512,
  'public/icons/android-chrome-512.png': 512,
  'public/icons/desktop-512.png': 512,
  'public/icons/icon-512-maskable.png': [512, 2],
  'public/icons/apple-touch-icon.png': [180, 2],
  'public/icons/apple-icon-1024.png': 1024,
  'public/icons/desktop-1024.png': 1024,
  'public/icons/desktop-256.png': 256,
};
const OUTPUTS = [...Object.keys(PNGS), 'icons/icon.ico', 'icons/icon.icns', 'public/icon.svg'];

test('a fresh render reproduces every committed icon byte for byte', () => {
  const dest = fs.mkdtempSync(path.join(os.tmpdir(), 'icons-'));
  try {
    execFileSync(path.join(ROOT, 'icons/render.sh'), [dest], { stdio: 'pipe' });
    for (const rel of OUTPUTS) {
      assert.ok(read(rel).equals(fs.readFileSync(path.join(dest, rel))), `${rel} differs from its render; run icons/render.sh`);
    }
  } finally {
    fs.rmSync(dest, { recursive: true, force: true });
  }
});

test('names of one image share their bytes; distinct images differ', () => {
  const groups = [
    ['icon-192.png', 'android-chrome-192.png'],
    ['icon-512.png', 'android-chrome-512.png', 'desktop-512.png'],
    ['apple-icon-1024.png', 'desktop-1024.png'],
  ];
  for (const names of groups) {
    const [first, ...rest] = names.map((n) => read(`public/icons/${n}`));
    for (const [i, bytes] of rest.entries()) assert.ok(first.equals(bytes), `${names[0]} and ${names[i + 1]}`);
  }
  assert.ok(!read('public/icons/icon-512.png').equals(read('public/icons/icon-512-maskable.png')));
});

test('every PNG is an 8-bit square of its stated size, opaque only where the platform cuts the shape', () => {
  for (const [rel, entry] of Object.entries(PNGS)) {
    const [size, colourType] = Array.isArray(entry) ? entry : [entry, 6];
    const png = read(rel);
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', `${rel} is a PNG`);
    assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR', rel);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [size, size, 8, colourType], `${rel}: ${size} px, colour type ${colourType}`);
  }
});

test('the packaging bundles hold the usual sizes', () => {
  const ico = read('icons/icon.ico');
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1], 'ICO header');
  const widths = Array.from({ length: ico.readUInt16LE(4) }, (_, i) => ico[6 + 16 * i] || 256);
  assert.deepEqual(widths, [16, 24, 32, 48, 64, 128, 256]);

  const icns = read('icons/icon.icns');
  assert.equal(icns.subarray(0, 4).toString('latin1'), 'icns');
  assert.equal(icns.readUInt32BE(4), icns.length, 'ICNS length field');
  const types = [];
  for (let at = 8; at < icns.length; at += icns.readUInt32BE(at + 4)) types.push(icns.subarray(at, at + 4).toString('latin1'));
  // 16, 32, 128, 256, 512 and 1024 px (with the masks of the small legacy formats)
  for (const t of ['is32', 'il32', 'it32', 'ic08', 'ic09', 'ic10']) assert.ok(types.includes(t), `${t} in ${types}`);
});

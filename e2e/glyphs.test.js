'use strict';
// Every symbol the pages show has a glyph: each character of the site's texts renders with one of
// the installed fonts (the ones the program's package depends on), or the page draws it itself.
// A character no font has renders as the fonts' "missing glyph" box, the same for every such
// character, so it is found by comparing its rendering with that of a character nobody has.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { chromium } = require('playwright-core');
const { CHROMIUM_PATH, ARGS } = require('./lib/chromium');
const webkit = require('./lib/webkit');

const ROOT = path.resolve(__dirname, '..');
const PUBLIC = path.join(ROOT, 'public');

// Characters no common font has; the pages draw them (an image mask in the text colour).
const DRAWN = ['\u24D8', '\u29C9', '\u{1F154}'];

function siteTexts() {
  const files = [path.join(ROOT, 'config/settings.json')];
  (function walk(dir) {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (full !== path.join(PUBLIC, 'js/lib')) walk(full);
      } else if (/\.(html|js|css|json|svg)$/.test(entry.name)) {
        files.push(full);
      }
    }
  })(PUBLIC);
  const chars = new Map();
  for (const file of files) {
    for (const ch of fs.readFileSync(file, 'utf8')) {
      // Marks, joiners, selectors and spaces shape or space other characters; they have no box.
      if (ch.codePointAt(0) < 0x80 || /[\p{M}\p{Cf}\p{Z}\p{Cc}]/u.test(ch)) continue;
      if (!chars.has(ch)) chars.set(ch, path.relative(ROOT, file));
    }
  }
  return chars;
}

let browser;
test.before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: ARGS,
  });
});
test.after(() => browser && browser.close());

test('every character of the site\'s texts has a glyph in the installed fonts, or is drawn', async () => {
  const chars = siteTexts();
  assert.ok(chars.size > 20);
  const page = await browser.newPage();
  const missing = await page.evaluate((list) => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const render = (ch, family) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.font = `32px ${family}`;
      ctx.fillStyle = '#000';
      ctx.fillText(ch, 8, 44);
      return ctx.getImageData(0, 0, 64, 64).data.join(',');
    };
    const out = [];
    for (const family of ['sans-serif', 'monospace']) {
      // U+0378 is unassigned: no font has it, so it renders as the missing-glyph box.
      const box = render('\u0378', family);
      if (box === render('', family)) throw new Error('the missing-glyph box renders empty');
      for (const ch of list) if (render(ch, family) === box) out.push(`${ch} U+${ch.codePointAt(0).toString(16).toUpperCase()} (${family})`);
    }
    return out;
  }, [...chars.keys()]);
  if (process.env.GLYPH_SHOTS) console.log('missing:', missing);
  const notDrawn = missing.filter((m) => !DRAWN.some((ch) => m.startsWith(`${ch} `)));
  assert.deepEqual(notDrawn, [], `characters with no glyph: ${notDrawn.map((m) => `${m} from ${chars.get([...m][0])}`).join('; ')}`);
  await page.close();
});

// The drawn glyphs: the character stays the element's text (for what reads it) but is not what is
// painted; the drawing is, in the element's text colour.
const css = (rel) => fs.readFileSync(path.join(PUBLIC, rel), 'utf8');
const securityStyle = /<style[^>]*>([\s\S]*?)<\/style>/.exec(css('security.html'))[1];
const FIXTURE = `<!DOCTYPE html><html><head><style>body{margin:0;background:#0a0a0f;color:#e8e8f0;font:16px sans-serif}
.bubble{position:relative;width:200px;height:60px}</style>
<style>${css('js/tsec-panel.css')}</style><style>${css('js/wallet-ui.css')}</style><style>${securityStyle}</style></head><body>
<div class="bubble"><button class="tsec-verify" id="verify" aria-label="Verify message crypto">\u24D8</button></div>
<button class="wallet-option" style="display:flex"><span class="wallet-option-icon wallet-option-icon--drawn wallet-option-icon--circled-e" id="exodus">\u{1F154}</span><span>Exodus</span></button>
<p style="color:#e8e8f0;background:#0a0a0f">Every text bubble carries an <strong class="glyph-info" id="prose">\u24D8</strong>: it opens</p>
</body></html>`;

// Light pixels (the text colour, dimmed by the button's opacity) on the dark ground in `rect` of a
// PNG, and that region's pixels; decoded in the browser.
function lightPixels(page, png, rect) {
  return page.evaluate(async ([b64, r]) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const box = r || { x: 0, y: 0, width: bitmap.width, height: bitmap.height };
    const data = ctx.getImageData(box.x, box.y, box.width, box.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 60 && data[i + 1] > 60 && data[i + 2] > 60) n++;
    return { n, pixels: Array.from(data).join(',') };
  }, [png.toString('base64'), rect]);
}

test('the drawn glyphs paint a shape in the text colour, whatever the character renders as', async () => {
  const page = await browser.newPage({ viewport: { width: 400, height: 300 } });
  await page.setContent(FIXTURE);
  for (const id of ['verify', 'exodus', 'prose']) {
    const el = page.locator(`#${id}`);
    const drawn = await el.screenshot({ animations: 'disabled' });
    // The same element with a character that surely has a glyph: if the character were painted,
    // the two would differ.
    const original = await el.evaluate((node) => { const t = node.textContent; node.textContent = 'W'; return t; });
    const withOther = await el.screenshot({ animations: 'disabled' });
    await el.evaluate((node, t) => { node.textContent = t; }, original);
    assert.ok(drawn.equals(withOther), `${id}: the character itself is painted`);
    // And the drawing is there: light pixels (the text colour, dimmed by the button's opacity) on the dark ground.
    const bright = (await lightPixels(page, drawn)).n;
    assert.ok(bright >= 8, `${id}: no drawing (${bright} bright pixels)`);
    if (process.env.GLYPH_SHOTS) fs.writeFileSync(path.join(process.env.GLYPH_SHOTS, `${id}.png`), drawn);
  }
  await page.close();
});

test('WebKit, the program\'s engine, paints the verify button\'s drawn glyph too', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glyphs-'));
  const file = path.join(dir, 'fixture.html');
  fs.writeFileSync(file, FIXTURE);
  const session = await webkit.launch();
  const decoder = await browser.newPage();
  try {
    await session.goto(`file://${file}`);
    const rect = await session.execute(() => {
      const r = document.getElementById('verify').getBoundingClientRect();
      return { x: Math.floor(r.x), y: Math.floor(r.y), width: Math.ceil(r.width), height: Math.ceil(r.height) };
    });
    // two frames, so what the screenshot shows has been painted (the machine may be busy)
    const painted = () => session.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await session.evaluate(() => document.fonts.ready.then(() => undefined));
    await painted();
    const drawn = await lightPixels(decoder, await session.screenshot(), rect);
    await session.execute(() => { document.getElementById('verify').textContent = 'W'; });
    await painted();
    const other = await lightPixels(decoder, await session.screenshot(), rect);
    assert.equal(drawn.pixels, other.pixels, 'the character itself is painted');
    assert.ok(drawn.n >= 8, `no drawing (${drawn.n} light pixels)`);
  } finally {
    await decoder.close();
    await session.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

'use strict';
// The site's pages as the desktop client embeds them: the probe (tests/site/site_probe.cpp, built
// with the program) opens each page from the packed site under the local scheme and the program's
// content security policy in WebKitGTK, and reports what the page met.
const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');

const ROOT = process.env.TOLVAR_ROOT || path.resolve(__dirname, '..');
const PROBE = process.env.TOLVAR_SITE_PROBE || path.join(ROOT, 'build', 'tests', 'site', 'site-probe');
const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';

// The only refusal the pages may meet: a web-font stylesheet from the public font service.
const FONT_SERVICE = 'https://fonts.googleapis.com/';

function probe(paths, args = []) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env };
    if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
    execFile(PROBE, [...args, ...paths], { env, timeout: 240000, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`site-probe failed: ${err.message}\n${stderr}`));
      const reports = {};
      for (const line of stdout.split('\n')) {
        if (!line.startsWith('{')) continue;
        const r = JSON.parse(line);
        reports[r.path] = r;
      }
      resolve(reports);
    });
  });
}

describe('site pages in WebKitGTK under the embedded site policy', { skip: noDisplay }, () => {
  const PAGES = ['/about.html', '/security', '/download.html', '/waitlist.html?platform=LINUX', '/stats.html', '/admin/'];
  let reports;
  before(async () => {
    assert.ok(fs.existsSync(PROBE), `${PROBE} is missing: build first (cmake --build build)`);
    reports = await probe(PAGES, ['--settle', '1500']);
  });

  test('every page runs without a script error and meets no refusal but the web fonts', () => {
    for (const page of PAGES) {
      const r = reports[page];
      assert.ok(r, `no report for ${page}`);
      assert.deepEqual(r.errors, [], page);
      const refused = r.violations.filter((v) => !(v.directive === 'style-src-elem' && v.blocked.startsWith(FONT_SERVICE)));
      assert.deepEqual(refused, [], page);
      // The page's own style element carries the response's nonce and applies.
      assert.notEqual(r.facts.styledBody, 'rgba(0, 0, 0, 0)', `${page} is unstyled`);
    }
    // The about page asks the font service and is refused; its text falls back to the next fonts.
    assert.equal(reports['/about.html'].violations.length, 1);
    assert.match(reports['/about.html'].facts.bodyFont, /DejaVu Sans/);
  });

  test('what each page shows under the local origin', () => {
    const f = (page) => reports[page].facts;
    assert.equal(f('/about.html').title, 'Tolvar Dize — How It Works');
    assert.equal(f('/security').title, 'Tolvar Dize · Security & Cryptography');
    assert.equal(f('/security').url, 'tolvar://localhost/security');
    for (const page of ['/about.html', '/security', '/download.html', '/waitlist.html?platform=LINUX', '/stats.html']) {
      assert.equal(f(page).nav, true, `${page} shows the navigation on host localhost`);
    }
    assert.equal(f('/admin/').nav, false, 'the console carries no navigation');
    // The shell's engine reports a Linux user agent.
    assert.equal(f('/download.html').bootPlatform, 'platform detected ........... [LINUX]');
    assert.equal(f('/download.html').primaryCta, 'Download for Linux');
    assert.deepEqual(f('/download.html').highlighted, ['linux']);
    assert.deepEqual(f('/download.html').navActive, ['Downloads']);
    assert.equal(f('/waitlist.html?platform=LINUX').waitlistPlatform, 'linux');
    // No service behind the local origin: the pages keep their placeholders instead of failing.
    assert.equal(f('/stats.html').heroUnit, 'bytes of ciphertext that can never be subpoenaed');
    assert.match(f('/admin/').clock, /^\d\d:\d\d:\d\d$/);
    assert.match(f('/admin/').pulse, /^HEALTHZ UNREACHABLE × \d+$/);
  });
});

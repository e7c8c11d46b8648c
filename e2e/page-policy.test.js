'use strict';
// Every page of the site, served by the real service with its content security policy, loads in
// Chromium without a single violation of the policy, and the chat page still reaches its socket.
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startService, REPO } = require('./lib/service');

function pages(dir = path.join(REPO, 'public'), prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    if (entry.isDirectory()) out.push(...pages(path.join(dir, entry.name), `${prefix}/${entry.name}`));
    else if (entry.name.endsWith('.html')) out.push(`${prefix}/${entry.name}`);
  }
  return out.sort();
}

describe('pages under the service\'s content security policy', () => {
  let service;
  let person;
  before(async () => {
    service = await startService();
    person = await openPerson({ origin: service.url });
    await person.page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
      });
    });
  });
  after(async () => {
    await person?.close();
    await service?.close();
  });

  test('no page breaks the policy', async () => {
    const { page } = person;
    const reports = [];
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) reports.push(msg.text());
    });
    const list = pages();
    assert.ok(list.includes('/index.html') && list.includes('/desktop/splash.html'));
    for (const p of list) {
      const res = await page.goto(service.url + p, { waitUntil: 'load' });
      assert.match(res.headers()['content-security-policy'], /frame-ancestors 'none'/, p);
      const violations = await page.evaluate(() => window.__violations);
      assert.deepEqual(violations, [], p);
    }
    assert.deepEqual(reports, []);
    assert.deepEqual(person.errors, []);
  });

  test('the chat page connects its socket to its own origin under the policy', async () => {
    const { page } = person;
    await page.goto(service.url + '/');
    await page.waitForFunction(() => window.TV && TV.socket && TV.socket.connected);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });
});

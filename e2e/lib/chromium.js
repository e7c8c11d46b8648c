'use strict';
// Headless Chromium through playwright-core: one browser process and one fresh profile per person,
// so two people never share cookies, storage or a socket.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM_PATH = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
  '--autoplay-policy=no-user-gesture-required',
];

// Only loopback is reachable here; make every other host fail at once instead of timing out.
// `aliases` are extra host names that lead to loopback (a page seen from a "remote" host).
function hostRules(aliases) {
  return `--host-resolver-rules=${aliases.map((h) => `MAP ${h} 127.0.0.1, `).join('')}MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1`;
}

/**
 * Opens one person: a persistent context on a fresh user-data dir, with its first page.
 * Page errors are collected in `errors` so a test can assert the page never threw.
 */
async function openPerson({ viewport = { width: 1200, height: 800 }, origin, permissions = true, aliases = [] } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...ARGS, hostRules(aliases)],
    viewport,
    acceptDownloads: true,
  });
  if (permissions && origin) {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  }
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('dialog', (dialog) => {
    // Dialogs are answered by the test through person.answerDialogs; unexpected ones are recorded.
    const handler = person.dialogAnswers.shift();
    if (!handler) {
      errors.push(new Error(`unexpected ${dialog.type()} dialog: ${dialog.message()}`));
      dialog.dismiss().catch(() => {});
      return;
    }
    handler(dialog);
  });
  const person = {
    context,
    page,
    errors,
    dialogAnswers: [],
    /** Queues the answer to the next dialog: true accepts, false dismisses, a string fills a prompt. */
    answerNextDialog(answer, seen) {
      this.dialogAnswers.push((dialog) => {
        if (seen) seen.push({ type: dialog.type(), message: dialog.message() });
        if (answer === false) dialog.dismiss().catch(() => {});
        else dialog.accept(typeof answer === 'string' ? answer : undefined).catch(() => {});
      });
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
  return person;
}

module.exports = { openPerson, CHROMIUM_PATH, ARGS };

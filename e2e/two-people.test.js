'use strict';
// Two people in two Chromium profiles against the real development service, from sign-up to logout.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { openPerson } = require('./lib/chromium');
const { spawnService } = require('./lib/service');
const { roomOracle } = require('./lib/oracle');

const PASSWORD = 'entangled-42';
async function chatShown(page) {
  await page.waitForSelector('#main-layout:not([hidden])', { timeout: 15000 }).catch(async (err) => {
    const state = await page.evaluate(() => [document.getElementById('crypto-status').textContent, location.href, sessionStorage.getItem('tv_room')]);
    throw new Error(`${err.message}\npage state: ${JSON.stringify(state)}`);
  });
}

async function bubbles(page) {
  return page.$$eval('#messages > .bubble', (list) => list.map((b) => [b.querySelector('.sender').textContent, b.querySelector('.text').textContent]));
}

async function waitForBubbles(page, expected) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('#messages > .bubble:not(.bubble--popping)')].map((b) => b.querySelector('.text').textContent);
    return JSON.stringify(got) === JSON.stringify(want);
  }, expected, { timeout: 15000 }).catch(async (err) => {
    throw new Error(`${err.message}\nbubbles: ${JSON.stringify(await bubbles(page))}`);
  });
}

async function send(page, text) {
  await page.fill('#msg-input', text);
  await page.press('#msg-input', 'Enter');
}

async function systemMessages(page) {
  return page.$$eval('#messages > .system-message', (list) => list.map((m) => m.textContent));
}

async function createAccount(url, codename) {
  const res = await fetch(`${url}/api/auth/signup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codename, password: PASSWORD }),
  });
  assert.equal(res.status < 300, true, `sign-up of ${codename}: ${res.status}`);
}

describe('two people in one room through the development service', () => {
  let service;
  let alice;
  let bob;
  let aliceKey;
  const ids = {};

  before(async () => {
    service = await spawnService();
    alice = await openPerson({ origin: service.url });
    bob = await openPerson({ origin: service.url });
  });
  after(async () => {
    await alice?.close();
    await bob?.close();
    await service?.close();
  });

  test('a new codename signs up, saves its recovery code and enters a fresh room', async () => {
    const { page } = alice;
    await page.goto(`${service.url}/`);
    assert.equal(await page.textContent('#crypto-status'), 'Awaiting quantum entanglement...');
    await page.fill('#username-input', 'Alice');
    await page.fill('#password-input', PASSWORD);

    // Without the confirmation a new codename is not created.
    await page.click('#join-btn');
    await page.waitForFunction(() => document.getElementById('crypto-status').textContent.startsWith('Confirm-password required'));
    assert.equal(await page.textContent('#crypto-status'), 'Confirm-password required for new accounts. Re-type your password in the second box.');

    await page.fill('#password-confirm-input', PASSWORD);
    const dialogs = [];
    alice.answerNextDialog(true, dialogs);
    await page.click('#join-btn');
    await page.waitForSelector('#recovery-display-overlay:not([hidden])');
    assert.deepEqual(dialogs, [{ type: 'confirm', message: 'Codename "Alice" doesn\'t exist yet — create a new account with this password? (You\'ll see a one-time recovery code — save it!)' }]);

    const code = await page.inputValue('#recovery-display-code');
    assert.ok(code.length >= 16, code);
    assert.equal(await page.isDisabled('#recovery-continue-btn'), true);
    // The backdrop and Escape do not dismiss it.
    await page.mouse.click(3, 3);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#recovery-display-overlay'), true);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#recovery-download-btn')]);
    assert.equal(download.suggestedFilename(), 'tolvar-recovery-Alice.txt');
    const lines = fs.readFileSync(await download.path(), 'utf8').split('\n');
    assert.deepEqual(lines.slice(0, 4), ['Tolvar Dize — Recovery Code', '='.repeat(30), 'Codename: Alice', `Recovery code: ${code}`]);
    assert.match(lines[4], /^Created: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(lines.slice(5), ['', 'KEEP THIS FILE SAFE.', 'If you forget your password, the recovery code is the ONLY way back in.', 'If you also lose this code, the account is gone forever.', '']);
    assert.equal(await page.textContent('#recovery-copy-status'), '✓ File downloaded. Store it like a password — somewhere only you can find it.');

    await page.click('#recovery-copy-btn');
    await page.waitForFunction(() => document.getElementById('recovery-copy-status').textContent.startsWith('✓ Copied to clipboard'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);

    await page.check('#recovery-ack');
    await page.click('#recovery-continue-btn');
    await chatShown(page);
    assert.equal(await page.isVisible('#recovery-display-overlay'), false);
    assert.equal(await page.inputValue('#recovery-display-code'), '', 'the code does not stay in the page');

    aliceKey = await page.evaluate(() => location.hash.slice(1));
    assert.match(aliceKey, /^[A-Za-z0-9_-]{43}$/);
    const room = roomOracle(aliceKey);
    assert.equal(await page.textContent('#cp-fingerprint'), room.fingerprint);
    assert.equal(await page.inputValue('#share-link'), `${service.url}/#${aliceKey}`);
    assert.equal(await page.textContent('#display-name'), 'Alice');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), room.roomId);
    assert.equal(await page.textContent('#cp-participants'), 'Alice');
  });

  test('a returning user logs in with one tap through the invite link', async () => {
    await createAccount(service.url, 'Bob');
    const { page } = bob;
    await page.goto(`${service.url}/`);
    await page.fill('#username-input', 'bob'); // codenames are case-insensitive; the service's form wins
    await page.fill('#password-input', PASSWORD);
    await page.fill('#link-input', await alice.page.inputValue('#share-link'));
    await page.press('#link-input', 'Enter');
    await chatShown(page);
    assert.deepEqual(bob.dialogAnswers, []);
    assert.equal(await page.textContent('#display-name'), 'Bob');
    assert.equal(await page.textContent('#cp-fingerprint'), roomOracle(aliceKey).fingerprint);
    assert.equal(await page.evaluate(() => location.hash), `#${aliceKey}`);

    await alice.page.waitForFunction(() => [...document.querySelectorAll('.system-message')].some((m) => m.textContent === 'Bob entangled with channel'));
    assert.equal(await alice.page.textContent('#user-count'), '2');
    assert.equal(await alice.page.getAttribute('#user-count', 'title'), '2 user(s) entangled');
    assert.equal(await alice.page.textContent('#cp-participants'), 'Alice, Bob');
  });

  test('messages go both ways in order and markup stays text', async () => {
    await send(alice.page, 'hello <b>Bob</b>');
    await waitForBubbles(bob.page, ['hello <b>Bob</b>']);
    await send(bob.page, 'hi Alice');
    await waitForBubbles(alice.page, ['hello <b>Bob</b>', 'hi Alice']);
    await send(alice.page, 'third');
    const expected = ['hello <b>Bob</b>', 'hi Alice', 'third'];
    await waitForBubbles(alice.page, expected);
    await waitForBubbles(bob.page, expected);
    assert.deepEqual(await bubbles(alice.page), [['YOU', expected[0]], ['Bob', expected[1]], ['YOU', expected[2]]]);
    assert.deepEqual(await bubbles(bob.page), [['Alice', expected[0]], ['YOU', expected[1]], ['Alice', expected[2]]]);
    assert.equal(await bob.page.$$eval('#messages b', (b) => b.length), 0);
    Object.assign(ids, Object.fromEntries(await alice.page.$$eval('#messages > .bubble', (list) => list.map((b) => [b.querySelector('.text').textContent, b.id]))));
  });

  test('the verify popover names the sender, its ratchet step and the room key tail', async () => {
    const { page } = bob;
    await page.click(`#${ids.third} .tsec-verify`, { force: true });
    const rows = Object.fromEntries(await page.$$eval('.tsec-popover .tsec-pop-row', (r) => r.map((row) => [row.children[0].textContent, row.children[1].textContent])));
    assert.equal(rows.Sender, 'Alice');
    assert.equal(rows['Ratchet step'], '#1');
    assert.equal(rows['Room key tail'], roomOracle(aliceKey).fingerprint.slice(-12));
    assert.match(rows['IV (96b)'], /^[A-Za-z0-9+/]{16}…$/);
    await page.click('.tsec-pop-close');
    await page.waitForSelector('.tsec-popover', { state: 'detached' });
  });

  test('a double tap on an own bubble pops it for both', async () => {
    const sel = `#${ids.third}`;
    await alice.page.click(sel, { force: true });
    await alice.page.click(sel, { force: true });
    await Promise.all([alice, bob].map((p) => p.page.waitForSelector(sel, { state: 'detached' })));
    // The other person's bubble is armed and sent, but the service refuses: it stays.
    await bob.page.click(`#${ids['hello <b>Bob</b>']}`, { force: true });
    await bob.page.click(`#${ids['hello <b>Bob</b>']}`, { force: true });
    await send(bob.page, 'after the pop');
    await waitForBubbles(alice.page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop']);
  });

  test('a purge change reaches both with its system message', async () => {
    await alice.page.click('#crypto-panel-btn');
    await alice.page.selectOption('#cp-purge-select', '60');
    for (const p of [alice, bob]) {
      await p.page.waitForFunction(() => document.getElementById('enc-purge').textContent === 'PURGE: 1 HR');
      assert.ok((await systemMessages(p.page)).includes('Purge timer set to 1 HR'));
      assert.equal(await p.page.textContent('#cp-purge'), '1 HR');
    }
  });

  test('a reload resumes the room without the login screen, and the reloaded sender stays readable', async () => {
    const { page } = bob;
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.equal(await page.isVisible('#login-screen'), false);
    await waitForBubbles(page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop']);
    assert.equal(await page.textContent('#cp-fingerprint'), roomOracle(aliceKey).fingerprint);
    await send(page, 'back after reload');
    await waitForBubbles(alice.page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop', 'back after reload']);
    await waitForBubbles(page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop', 'back after reload']);
  });

  test('when the service dies the banner shows, and it rejoins once the service is back', async () => {
    await service.kill();
    for (const p of [alice, bob]) await p.page.waitForSelector('#reconnect-banner:not([hidden])');
    assert.equal(await alice.page.textContent('#reconnect-banner'), 'Reconnecting to quantum relay...');
    await service.start();
    for (const p of [alice, bob]) await p.page.waitForSelector('#reconnect-banner', { state: 'hidden', timeout: 20000 });
    await send(alice.page, 'still here');
    await waitForBubbles(bob.page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop', 'back after reload', 'still here']);
  });

  test('logout forgets the session, and logging in again re-enters the same room', async () => {
    const { page } = alice;
    const room = await page.evaluate(() => sessionStorage.getItem('tv_room'));
    await page.click('#logout-btn');
    await page.waitForSelector('#login-screen:not([hidden])');
    assert.equal(await page.isVisible('#main-layout'), false);
    assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('tv_room'), sessionStorage.getItem('tv_username'), localStorage.getItem('tolvar_username')]), [null, null, null]);
    assert.equal(await page.$$eval('#messages > *', (m) => m.length), 0);
    assert.equal(await page.textContent('#cp-ratchet'), 'Send: #0 / Recv: #0');
    assert.equal(await page.inputValue('#username-input'), 'Alice');

    await page.fill('#password-confirm-input', '');
    await page.click('#join-btn');
    await chatShown(page);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), room);
    await waitForBubbles(page, ['hello <b>Bob</b>', 'hi Alice', 'after the pop', 'back after reload', 'still here']);
  });

  test('a contact keeps its key across loads and its tap opens its own room', async () => {
    const { page } = alice;
    alice.answerNextDialog('Carol');
    await page.click('#add-friend-btn');
    await page.waitForSelector('#friend-list .friend-item');
    assert.equal(await page.textContent('#friend-list .friend-name'), 'Carol');
    await page.click('#friend-list .copy-friend-link');
    await page.waitForFunction(() => document.querySelector('#friend-list .copy-friend-link').textContent === 'COPIED!');
    const link = await page.evaluate(() => navigator.clipboard.readText());
    const match = link.match(/^(.*)#([A-Za-z0-9_-]{43})$/);
    assert.ok(match, link);
    assert.equal(match[1], `${service.url}/`);

    await page.reload();
    await chatShown(page);
    await page.waitForSelector('#friend-list .friend-item');
    await page.click('#friend-list .copy-friend-link');
    await page.waitForFunction(() => document.querySelector('#friend-list .copy-friend-link').textContent === 'COPIED!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    const contactRoom = roomOracle(match[2]);
    await Promise.all([page.waitForEvent('load'), page.click('#friend-list .friend-name')]);
    await chatShown(page);
    await page.waitForFunction((fp) => document.getElementById('cp-fingerprint').textContent === fp, contactRoom.fingerprint);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), contactRoom.roomId);
    assert.equal(await page.evaluate(() => location.hash), `#${match[2]}`);
    assert.deepEqual(alice.errors, []);
    assert.deepEqual(bob.errors, []);
  });
});

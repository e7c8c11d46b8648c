'use strict';
// The core of the two-person flow in WebKitGTK, the desktop client's own engine: two MiniBrowsers
// driven through WebKitWebDriver against the real development service.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const webkit = require('./lib/webkit');
const { startService } = require('./lib/service');
const { roomOracle } = require('./lib/oracle');

const PASSWORD = 'entangled-42';
const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';

/** Text of every bubble still standing, with its sender line. */
function bubbles(page) {
  return page.execute(() => [...document.querySelectorAll('#messages > .bubble:not(.bubble--popping)')]
    .map((b) => [b.querySelector('.sender').textContent, b.querySelector('.text').textContent]));
}

async function waitForBubbles(page, expected) {
  try {
    await page.waitFor((want) => JSON.stringify([...document.querySelectorAll('#messages > .bubble:not(.bubble--popping)')]
      .map((b) => b.querySelector('.text').textContent)) === JSON.stringify(want), { args: [expected], timeout: 15000, what: `bubbles ${JSON.stringify(expected)}` });
  } catch (err) {
    err.message += `\nbubbles: ${JSON.stringify(await bubbles(page))}`;
    throw err;
  }
}

// The login card's children fade in one after another; WebDriver will not type into a field
// that is still transparent.
const loginReady = (page) => page.waitFor(() => window.TV && window.TV.socket && window.TV.socket.connected
  && getComputedStyle(document.getElementById('crypto-status')).opacity === '1', { what: 'the login screen' });

const chatShown = (page) => page.waitFor(() => !document.getElementById('main-layout').hidden
  && document.getElementById('login-screen').offsetParent === null, { timeout: 15000, what: 'the chat screen' });

const textOf = (page, css) => page.execute((sel) => document.querySelector(sel).textContent, css);

async function fill(page, css, text) {
  const el = await page.find(css);
  await el.clear();
  await el.type(text);
}

async function send(page, text) {
  await fill(page, '#msg-input', text);
  await (await page.find('#msg-input')).type(webkit.Keys.ENTER);
}

/** The page's own record of every `new_message` it receives from here on, sealed text included. */
function recordIncoming(page) {
  return page.execute(() => {
    window.__seen = [];
    window.TV.socket.on('new_message', (r) => window.__seen.push(r));
  });
}

/** Counts pop particles as they are added to the page, however briefly they live. */
function countParticles(page) {
  return page.execute(() => {
    window.__particles = 0;
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('pop-particle')) window.__particles++;
    }).observe(document.body, { childList: true });
  });
}

async function roomValues(page) {
  return page.execute(() => ({
    hash: location.hash.slice(1),
    roomId: window.TV.currentRoomId,
    fingerprint: document.getElementById('cp-fingerprint').textContent,
    badgeTail: document.querySelector('#tsec-badge .tsec-fp').textContent,
    badgeIdle: document.getElementById('tsec-badge').classList.contains('tsec-idle'),
    share: document.getElementById('share-link').value,
  }));
}

describe('two people in WebKitGTK through the development service', { skip: noDisplay }, () => {
  let service;
  let alice;
  let bob;
  let shareLink;
  let oracle;

  before(async () => {
    service = await startService();
    [alice, bob] = await Promise.all([webkit.launch(), webkit.launch()]);
    await Promise.all([alice.setWindowSize(1200, 800), bob.setWindowSize(1200, 800)]);
  });

  after(async () => {
    await Promise.all([alice?.close(), bob?.close()]);
    await service?.close();
  });

  test('a new codename signs up through the recovery modal and enters a fresh room', async () => {
    await alice.goto(`${service.url}/`);
    await loginReady(alice);
    assert.equal(await textOf(alice, '#crypto-status'), 'Awaiting quantum entanglement...');
    assert.equal(await alice.execute(() => document.getElementById('tsec-badge').className), 'tsec-badge tsec-idle');

    await fill(alice, '#username-input', 'Alice');
    await fill(alice, '#password-input', PASSWORD);
    await fill(alice, '#password-confirm-input', PASSWORD);
    await (await alice.find('#join-btn')).click();
    assert.equal(await alice.waitForDialog(),
      'Codename "Alice" doesn\'t exist yet — create a new account with this password? (You\'ll see a one-time recovery code — save it!)');
    await alice.acceptAlert();

    await alice.waitVisible('#recovery-display-overlay');
    const code = await (await alice.find('#recovery-display-code')).property('value');
    assert.match(code, /\S{8,}/);
    const continueBtn = await alice.find('#recovery-continue-btn');
    assert.equal(await continueBtn.property('disabled'), true);
    // The backdrop does not close the modal.
    await alice.clickPoints([{ x: 20, y: 20 }]);
    assert.equal(await alice.execute(() => document.getElementById('recovery-display-overlay').hidden), false);
    await (await alice.find('#recovery-ack')).click();
    assert.equal(await continueBtn.property('disabled'), false);
    await continueBtn.click();
    await chatShown(alice);

    const v = await roomValues(alice);
    assert.equal(v.hash.length, 43);
    oracle = roomOracle(v.hash);
    assert.equal(v.roomId, oracle.roomId);
    assert.equal(v.fingerprint, oracle.fingerprint);
    assert.equal(v.badgeIdle, false);
    assert.equal(v.badgeTail, oracle.fingerprint.slice(-8));
    assert.equal(v.share, `${service.url}/#${v.hash}`);
    assert.equal(await textOf(alice, '#display-name'), 'Alice');
    shareLink = v.share;
  });

  test('a returning codename logs in with one tap through a pasted link and lands in the same room', async () => {
    const res = await fetch(`${service.url}/api/auth/signup`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ codename: 'bob', password: PASSWORD }),
    });
    assert.equal(res.ok, true);

    await bob.goto(`${service.url}/`);
    await loginReady(bob);
    // Codenames are case-insensitive; the service's form replaces what was typed.
    await fill(bob, '#username-input', 'BOB');
    await fill(bob, '#password-input', PASSWORD);
    await fill(bob, '#link-input', shareLink);
    await (await bob.find('#join-btn')).click();
    await chatShown(bob);
    await assert.rejects(bob.alertText(), { code: 'no such alert' });
    assert.equal(await textOf(bob, '#display-name'), 'bob');

    const v = await roomValues(bob);
    assert.equal(v.hash, shareLink.split('#')[1]);
    assert.equal(v.roomId, oracle.roomId);
    assert.equal(v.fingerprint, oracle.fingerprint);
    await alice.waitFor(() => document.getElementById('user-count').textContent === '2', { what: 'two users in the header' });
  });

  test('messages cross both ways in order, sealed at the positions the oracle expects, markup shown literally', async () => {
    await Promise.all([recordIncoming(alice), recordIncoming(bob)]);
    const first = 'hello <b>bob</b> & <img src=x onerror=alert(1)>';
    await send(alice, first);
    await waitForBubbles(bob, [first]);
    await send(bob, 'hi alice');
    await waitForBubbles(alice, [first, 'hi alice']);
    await send(alice, 'third, still in order');
    const expected = [first, 'hi alice', 'third, still in order'];
    await Promise.all([waitForBubbles(alice, expected), waitForBubbles(bob, expected)]);

    assert.deepEqual((await bubbles(alice)).map(([s]) => s), ['YOU', 'bob', 'YOU']);
    assert.deepEqual((await bubbles(bob)).map(([s]) => s), ['Alice', 'YOU', 'Alice']);
    assert.equal(await bob.execute(() => document.querySelectorAll('#messages b, #messages img').length), 0);

    // What WebKit sealed opens with keys computed by node:crypto, position by position.
    const seen = await alice.execute(() => window.__seen.map((r) => ({ sender: r.sender, text: r.text })));
    assert.equal(seen.length, 3);
    const envelopes = seen.map((r) => ({ sender: r.sender, env: JSON.parse(r.text), plain: oracle.open(r.text) }));
    assert.deepEqual(envelopes.map((e) => [e.sender, e.env.s, e.env.n, e.plain]), [
      ['Alice', 'Alice', 0, first],
      ['bob', 'bob', 0, 'hi alice'],
      ['Alice', 'Alice', 1, 'third, still in order'],
    ]);
    assert.deepEqual(Object.keys(envelopes[0].env), ['ct', 'iv', 'n', 's']);
    assert.equal(Buffer.from(envelopes[0].env.iv, 'base64').length, 12);
  });

  test('the verify popover of a received bubble shows its provenance', async () => {
    const verify = (await bob.findAll('#messages > .bubble .tsec-verify'))[0];
    await verify.click();
    await bob.waitVisible('.tsec-popover');
    const rows = await bob.execute(() => [...document.querySelectorAll('.tsec-popover .tsec-pop-row')]
      .map((r) => [r.firstElementChild.textContent, r.lastElementChild.textContent]));
    const byLabel = Object.fromEntries(rows);
    assert.equal(byLabel.Sender, 'Alice');
    assert.equal(byLabel.Decrypted, '✓ AES-256-GCM');
    assert.equal(byLabel['Ratchet step'], '#0');
    assert.match(byLabel['IV (96b)'], /^[A-Za-z0-9+/=]{16}…$/);
    assert.equal(byLabel['Room key tail'], oracle.fingerprint.slice(-12).toUpperCase());
    await (await bob.find('#msg-input')).type(webkit.Keys.ESCAPE);
    await bob.waitFor(() => !document.querySelector('.tsec-popover'), { what: 'the popover to close' });

    if (process.env.E2E_SCREENSHOTS) {
      fs.mkdirSync(process.env.E2E_SCREENSHOTS, { recursive: true });
      await alice.screenshot(path.join(process.env.E2E_SCREENSHOTS, 'webkit-chat.png'));
    }
  });

  test('a double tap pops the bubble for both people, with its burst of particles', async () => {
    await Promise.all([countParticles(alice), countParticles(bob)]);
    const target = await bob.execute(() => [...document.querySelectorAll('#messages > .bubble')]
      .find((b) => b.querySelector('.text').textContent === 'hi alice'));
    await target.click();
    // One tap only arms the bubble: nothing is popped yet.
    assert.equal(await bob.execute((b) => b.isConnected && !b.classList.contains('bubble--popping'), target), true);
    await target.click();

    const left = ['hello <b>bob</b> & <img src=x onerror=alert(1)>', 'third, still in order'];
    await Promise.all([waitForBubbles(alice, left), waitForBubbles(bob, left)]);
    await alice.waitFor(() => document.querySelectorAll('#messages > .bubble').length === 2, { what: 'the popped bubble to be removed' });
    assert.equal(await alice.execute(() => window.__particles), 20);
    assert.equal(await bob.execute(() => window.__particles), 20);
  });
});

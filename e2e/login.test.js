'use strict';
// The login screen: every outcome of the one-button flow, the room key taken from the address or a
// pasted link, the forgot-password flow, and what a reload does with a session it cannot resume.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPerson } = require('./lib/chromium');
const { startStubRelay } = require('./lib/stub-relay');
const { roomOracle, fixedKeyString } = require('./lib/oracle');
const { freshLoad, enterRoom, waitForText, PASSWORD } = require('./lib/page-flow');

const ALERT = 'rgb(244, 114, 182)';

describe('login flow', () => {
  let relay;
  let person;
  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  const ok = (codename) => ({ status: 200, body: { ok: true, codename } });
  const cases = [
    { name: 'short password', password: 'short', status: 'Password required (min 8 characters).', error: true, focus: 'password-input', calls: [] },
    { name: 'confirmation differs', confirm: 'something else', status: 'Passwords don’t match.', error: true, focus: 'password-confirm-input', calls: [] },
    {
      name: 'unknown codename without confirmation',
      auth: () => ({ status: 401, body: { ok: false, error: 'invalid_credentials' } }),
      status: 'Confirm-password required for new accounts. Re-type your password in the second box.', error: true,
      focus: 'password-confirm-input', calls: ['login'],
    },
    {
      name: 'sign-up declined',
      confirm: PASSWORD,
      auth: () => ({ status: 401, body: { ok: false, error: 'invalid_credentials' } }),
      dialogs: [false],
      status: 'Login failed — wrong password, or the codename is taken by another account.', error: true, calls: ['login'],
      expectDialogs: ['Codename "dana" doesn\'t exist yet — create a new account with this password? (You\'ll see a one-time recovery code — save it!)'],
    },
    {
      name: 'sign-up refused with a message',
      confirm: PASSWORD,
      auth: (b, endpoint) => (endpoint === 'login' ? { status: 401, body: { ok: false, error: 'invalid_credentials' } } : { status: 409, body: { ok: false, error: 'codename_taken', message: 'That codename is taken.' } }),
      dialogs: [true],
      status: 'That codename is taken.', error: true, calls: ['login', 'signup'],
    },
    {
      name: 'wrong password refused without a message',
      auth: () => ({ status: 403, body: { ok: false, error: 'locked' } }),
      status: 'Auth failed: locked', error: true, calls: ['login'],
    },
    {
      name: 'a success status whose ok is not true',
      auth: () => ({ status: 200, body: { ok: false } }),
      status: 'Auth failed: unknown', error: true, calls: ['login'],
    },
    {
      name: 'legacy codename, claim declined',
      auth: () => ({ status: 409, body: { ok: false, error: 'legacy_setup_required' } }),
      dialogs: [false],
      status: 'Cancelled.', error: false, calls: ['login'],
      expectDialogs: ['"dana" is a legacy codename that pre-dates passwords. Set this password now to claim it permanently? (You\'ll see a one-time recovery code — save it!)'],
    },
    {
      name: 'unreadable answer',
      auth: () => ({ status: 502, raw: 'Bad gateway' }),
      statusPrefix: 'Could not reach the auth service: ', error: true, calls: ['login'],
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const { page } = person;
      relay.setAuth(c.auth || (() => ok('dana')));
      await freshLoad(page, `${relay.url}/`);
      await page.fill('#username-input', '  dana ');
      await page.fill('#password-input', c.password || PASSWORD);
      await page.fill('#password-confirm-input', c.confirm || '');
      const seen = [];
      for (const answer of c.dialogs || []) person.answerNextDialog(answer, seen);
      const calls = relay.authCalls.length;
      await page.click('#join-btn');
      if (c.statusPrefix) {
        await page.waitForFunction((p) => document.getElementById('crypto-status').textContent.startsWith(p), c.statusPrefix);
      } else {
        await waitForText(page, '#crypto-status', c.status);
      }
      assert.equal(await page.$eval('#crypto-status', (s) => getComputedStyle(s).color) === ALERT, c.error);
      if (c.focus) assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
      assert.deepEqual(relay.authCalls.slice(calls).map((a) => a.endpoint), c.calls);
      if (c.calls.length) assert.equal(relay.authCalls[calls].body.codename, 'dana', 'the codename is trimmed');
      if (c.expectDialogs) assert.deepEqual(seen.map((d) => d.message), c.expectDialogs);
      assert.equal(await page.isVisible('#main-layout'), false);
      assert.deepEqual(person.dialogAnswers, []);
    });
  }

  test('an empty codename only puts the focus into its field', async () => {
    const { page } = person;
    await page.goto(`${relay.url}/`);
    await page.fill('#username-input', '   ');
    await page.fill('#password-input', PASSWORD);
    const calls = relay.authCalls.length;
    await page.click('#join-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'username-input');
    assert.equal(await page.textContent('#crypto-status'), 'Awaiting quantum entanglement...');
    assert.equal(relay.authCalls.length, calls);
  });

  test('a legacy codename is claimed even with an empty confirmation, and the code is shown once', async () => {
    const { page } = person;
    relay.setAuth((body, endpoint) => (endpoint === 'login'
      ? { status: 409, body: { ok: false, error: 'legacy_setup_required' } }
      : { status: 200, body: { ok: true, codename: 'Dana', recovery_code: 'abcdEFGH1234ijklMNOP56' } }));
    await page.goto(`${relay.url}/`);
    await page.fill('#username-input', 'dana');
    await page.fill('#password-input', PASSWORD);
    person.answerNextDialog(true);
    const joined = relay.waitForNext('join_room');
    await page.click('#join-btn');
    await page.waitForSelector('#recovery-display-overlay:not([hidden])');
    assert.equal(await page.inputValue('#recovery-display-code'), 'abcdEFGH1234ijklMNOP56');
    await waitForText(page, '#recovery-copy-status', '✓ Auto-copied to clipboard. Paste it (Cmd+V) into a password manager NOW.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'abcdEFGH1234ijklMNOP56');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'recovery-display-code');
    assert.deepEqual(relay.authCalls.slice(-2).map((a) => a.endpoint), ['login', 'set-password']);
    // Nothing joins before the user confirms having saved the code.
    await page.click('#recovery-continue-btn', { force: true });
    assert.equal(await page.isVisible('#recovery-display-overlay'), true);
    await page.check('#recovery-ack');
    assert.equal(await page.$eval('#recovery-continue-btn', (b) => [b.disabled, b.style.opacity, b.style.cursor].join()), 'false,1,pointer');
    await page.uncheck('#recovery-ack');
    assert.equal(await page.$eval('#recovery-continue-btn', (b) => [b.disabled, b.style.opacity, b.style.cursor].join()), 'true,0.4,not-allowed');
    await page.check('#recovery-ack');
    await page.click('#recovery-continue-btn');
    const join = await joined;
    assert.equal(join.payload.username, 'Dana');
    // The envelopes carry the canonical form too.
    join.socket.emit('room_joined', { purgeMinutes: 1440, users: ['Dana'] });
    await page.waitForSelector('#main-layout:not([hidden])');
    const sent = relay.waitForNext('dize_message');
    await page.fill('#msg-input', 'hello');
    await page.press('#msg-input', 'Enter');
    assert.equal(JSON.parse((await sent).payload.text).s, 'Dana');
    assert.equal(await page.textContent('#display-name'), 'Dana');
  });

  test('a recovery file name keeps only safe characters', async () => {
    const { page } = person;
    relay.setAuth(() => ({ status: 200, body: { ok: true, codename: 'a b/c', new_recovery_code: 'zzzzYYYYxxxxWWWWvvvvUU' } }));
    await page.goto(`${relay.url}/`);
    await page.click('#forgot-password-link');
    await page.fill('#recover-codename', 'a b/c');
    await page.fill('#recover-code', 'code');
    await page.fill('#recover-new-password', PASSWORD);
    await page.fill('#recover-new-confirm', PASSWORD);
    await page.click('#recover-submit-btn');
    await page.waitForSelector('#recovery-display-overlay:not([hidden])');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#recovery-download-btn')]);
    assert.equal(download.suggestedFilename(), 'tolvar-recovery-a_b_c.txt');
  });
});

describe('forgot-password flow', () => {
  let relay;
  let person;
  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('checks its fields in order, reports the service, and hands the new password to the login screen', async () => {
    const { page } = person;
    await page.goto(`${relay.url}/`);
    await page.fill('#username-input', ' erin ');
    await page.click('#forgot-password-link');
    await page.waitForSelector('#recover-overlay:not([hidden])');
    assert.equal(await page.inputValue('#recover-codename'), 'erin');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'recover-codename');

    const steps = [
      [{ 'recover-codename': '' }, 'Codename required.'],
      [{ 'recover-codename': 'erin' }, 'Recovery code required.'],
      [{ 'recover-code': ' CODE ', 'recover-new-password': 'short' }, 'New password must be at least 8 characters.'],
      [{ 'recover-new-password': 'new-password-1', 'recover-new-confirm': 'new-password-2' }, 'New passwords don’t match.'],
    ];
    for (const [fields, status] of steps) {
      for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
      await page.click('#recover-submit-btn');
      await waitForText(page, '#recover-status', status);
      assert.equal(await page.$eval('#recover-status', (s) => getComputedStyle(s).color), ALERT);
    }

    await page.fill('#recover-new-confirm', 'new-password-1');
    relay.setAuth(() => ({ status: 401, body: { ok: false, error: 'invalid_recovery' } }));
    await page.click('#recover-submit-btn');
    await waitForText(page, '#recover-status', 'invalid_recovery');
    assert.deepEqual(relay.authCalls.at(-1), { endpoint: 'recover', body: { codename: 'erin', recovery_code: 'CODE', new_password: 'new-password-1' } });

    // A success that carries no new code shows no empty code to save: the service's word, or ours.
    const codeless = [
      [{ ok: true, codename: 'Erin', message: 'Password changed; a new code will follow by mail.' }, 'Password changed; a new code will follow by mail.'],
      [{ ok: true, codename: 'Erin', new_recovery_code: '  ' }, 'Password changed, but no new recovery code came back. Your old code no longer works.'],
    ];
    for (const [body, status] of codeless) {
      relay.setAuth(() => ({ status: 200, body }));
      await page.click('#recover-submit-btn');
      await waitForText(page, '#recover-status', status);
      assert.equal(await page.isVisible('#recovery-display-overlay'), false);
      assert.equal(await page.isVisible('#recover-overlay'), true);
      assert.deepEqual([await page.inputValue('#username-input'), await page.inputValue('#password-input')], ['Erin', 'new-password-1']);
    }

    relay.setAuth(() => ({ status: 200, body: { ok: true, codename: 'Erin', new_recovery_code: 'NEWcodeNEWcodeNEWcode1' } }));
    await page.click('#recover-submit-btn');
    await page.waitForSelector('#recovery-display-overlay:not([hidden])');
    assert.equal(await page.inputValue('#recovery-display-code'), 'NEWcodeNEWcodeNEWcode1');
    await page.check('#recovery-ack');
    await page.click('#recovery-continue-btn');
    await page.waitForSelector('#recover-overlay', { state: 'hidden' });
    assert.equal(await page.inputValue('#username-input'), 'Erin');
    assert.equal(await page.inputValue('#password-input'), 'new-password-1');
    assert.equal(await page.textContent('#recover-status'), '');
    assert.equal(await page.isVisible('#main-layout'), false, 'the user logs in by pressing the button');

    // The close button and the backdrop close the modal.
    await page.click('#forgot-password-link');
    await page.click('#recover-close');
    await page.waitForSelector('#recover-overlay', { state: 'hidden' });
    await page.click('#forgot-password-link');
    await page.mouse.click(5, 5);
    await page.waitForSelector('#recover-overlay', { state: 'hidden' });
  });
});

describe('room key from the address and from a pasted link', () => {
  let relay;
  let person;
  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  async function login(page, { fragment = '', link = '' } = {}) {
    relay.setAuth((body) => ({ status: 200, body: { ok: true, codename: body.codename } }));
    await freshLoad(page, `${relay.url}/${fragment ? `#${fragment}` : ''}`);
    await page.fill('#username-input', 'frank');
    await page.fill('#password-input', PASSWORD);
    await page.fill('#link-input', link);
    await page.click('#join-btn');
  }

  test('a fragment of 20 characters is replaced in place by a new key', async () => {
    const { page } = person;
    await freshLoad(page, `${relay.url}/#${'a'.repeat(20)}`);
    const entries = await page.evaluate(() => history.length);
    const joined = relay.waitForNext('join_room');
    await page.fill('#username-input', 'frank');
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
    const join = await joined;
    const key = await page.evaluate(() => location.hash.slice(1));
    assert.match(key, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(join.payload.roomId, roomOracle(key).roomId);
    assert.equal(await page.evaluate(() => history.length), entries, 'replaced, not pushed');
  });

  test('a fragment of 22 characters is a working key; one of 21 cannot be decoded and joins nothing', async () => {
    const { page } = person;
    const short = fixedKeyString(5).slice(0, 22);
    const joined = relay.waitForNext('join_room');
    await login(page, { fragment: short });
    assert.equal((await joined).payload.roomId, roomOracle(short).roomId);

    const joins = relay.events.filter((e) => e.name === 'join_room').length;
    await login(page, { fragment: fixedKeyString(5).slice(0, 21) });
    await page.waitForFunction(() => document.getElementById('crypto-status').textContent.startsWith('Quantum decoherence: '));
    assert.equal(await page.$eval('#crypto-status', (s) => getComputedStyle(s).color), ALERT);
    assert.equal(await page.textContent('#cp-fingerprint'), '---');
    assert.equal(relay.events.filter((e) => e.name === 'join_room').length, joins);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), null);
  });

  test('a pasted link brings its key; a pasted fragment of 20 characters or fewer does not', async () => {
    const { page } = person;
    const key = fixedKeyString(9);
    let joined = relay.waitForNext('join_room');
    await login(page, { link: `https://elsewhere.example/some/path#${key}` });
    assert.equal((await joined).payload.roomId, roomOracle(key).roomId);
    assert.equal(await page.evaluate(() => location.hash), `#${key}`);

    const own = fixedKeyString(10);
    joined = relay.waitForNext('join_room');
    await login(page, { fragment: own, link: `https://elsewhere.example/#${'b'.repeat(20)}` });
    assert.equal((await joined).payload.roomId, roomOracle(own).roomId);
    assert.equal(await page.evaluate(() => location.hash), `#${own}`);
  });

  test('the tunnel address makes remote links, and its absence is said on the selector', async () => {
    const { page } = person;
    relay.setTunnel({ url: 'https://tunnel.example/' });
    const key = fixedKeyString(11);
    await freshLoad(page, `${relay.url}/#${key}`);
    await page.waitForLoadState('networkidle');
    await page.selectOption('#link-type-select', 'remote');
    const joined = relay.waitForNext('join_room');
    await page.fill('#username-input', 'frank');
    await page.fill('#password-input', PASSWORD);
    await page.click('#join-btn');
    await joined;
    await waitForText(page, '#crypto-status', 'Entangling with relay...');
    assert.equal(await page.inputValue('#share-link'), `https://tunnel.example/#${key}`);
    assert.equal(await page.textContent('#link-type-select option[value="remote"]'), 'Remote / Public (Internet)');

    relay.setTunnel({ url: null });
    await freshLoad(page, `${relay.url}/`);
    await waitForText(page, '#link-type-select option[value="remote"]', 'Remote / Public (no tunnel detected)');
  });

  test('a join that gets no answer reports a timeout after ten seconds, and a late answer still opens the room', async () => {
    const { page } = person;
    // Page time stands still unless the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 3600000));
    const joined = relay.waitForNext('join_room');
    await login(page, { fragment: fixedKeyString(12) });
    const join = await joined;
    await page.clock.runFor(9999);
    assert.equal(await page.textContent('#crypto-status'), 'Entangling with relay...');
    await page.clock.runFor(1);
    assert.equal(await page.textContent('#crypto-status'), 'Entanglement timeout. Check quantum relay.');
    join.socket.emit('room_joined', { purgeMinutes: 1440, users: ['frank'] });
    await page.waitForSelector('#main-layout:not([hidden])');
  });
});

describe('resuming a saved session after a reload', () => {
  let relay;
  let person;
  before(async () => {
    relay = await startStubRelay();
    person = await openPerson({ origin: relay.url });
  });
  after(async () => {
    await person?.close();
    await relay?.close();
  });

  test('rejoins the saved room with the saved values and no wallet, deriving the keys first', async () => {
    const { page } = person;
    const key = fixedKeyString(13);
    await enterRoom(person, relay, { typed: 'gina', canonical: 'gina', key, purgeMinutes: 5 });
    const rejoined = relay.waitForNext('join_room');
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.equal(await page.isVisible('#login-screen'), false);
    const join = await rejoined;
    assert.deepEqual(join.payload, { roomId: roomOracle(key).roomId, username: 'gina', purgeMinutes: 1440 });
    assert.equal(await page.textContent('#cp-fingerprint'), roomOracle(key).fingerprint);
  });

  const failures = [
    { name: 'without a key in the address', hash: '', status: 'Room key missing from the address. Paste your quantum link and connect again.' },
    { name: 'with a key that cannot be decoded', hash: `#${'A'.repeat(21)}`, statusPrefix: 'Quantum decoherence: ' },
  ];
  for (const f of failures) {
    test(`goes back to the login screen ${f.name}, and joins nothing`, async () => {
      const { page } = person;
      await enterRoom(person, relay, { typed: 'gina', canonical: 'gina', key: fixedKeyString(14) });
      const joins = relay.events.filter((e) => e.name === 'join_room').length;
      await page.evaluate((h) => { history.replaceState(null, '', location.pathname + h); }, f.hash);
      await page.reload();
      if (f.status) await waitForText(page, '#crypto-status', f.status);
      else await page.waitForFunction((p) => document.getElementById('crypto-status').textContent.startsWith(p), f.statusPrefix);
      assert.equal(await page.isVisible('#login-screen'), true);
      assert.equal(await page.isVisible('#main-layout'), false);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), null);
      assert.equal(relay.events.filter((e) => e.name === 'join_room').length, joins);
      assert.deepEqual(person.errors, []);
    });
  }

  test('a reload on another room\'s link joins that room, the one whose keys the page holds', async () => {
    const { page } = person;
    await enterRoom(person, relay, { typed: 'gina', canonical: 'gina', key: fixedKeyString(15) });
    const other = fixedKeyString(16);
    const rejoined = relay.waitForNext('join_room');
    await page.evaluate((k) => { location.hash = k; location.reload(); }, other);
    const join = await rejoined;
    assert.equal(join.payload.roomId, roomOracle(other).roomId);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tv_room')), roomOracle(other).roomId);
  });
});

describe('plain HTTP from a host that is not loopback', () => {
  test('goes to the HTTPS address before any login screen', async () => {
    const relay = await startStubRelay();
    const person = await openPerson({ aliases: ['chat.example'] });
    try {
      const port = new URL(relay.url).port;
      const upgraded = person.page.waitForRequest((r) => r.url().startsWith(`https://chat.example:${port}/`));
      await person.page.goto(`http://chat.example:${port}/?x=1#${fixedKeyString(30)}`).catch(() => {});
      // The same address with https: (a request never carries the fragment).
      assert.equal((await upgraded).url(), `https://chat.example:${port}/?x=1`);
      assert.equal(relay.authCalls.length, 0);
      assert.equal(relay.events.length, 0, 'no socket was opened');
    } finally {
      await person.close();
      await relay.close();
    }
  });
});

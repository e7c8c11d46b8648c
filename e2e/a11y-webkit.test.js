'use strict';
// The keyboard path in WebKitGTK, the desktop client's engine: sign up, join, send, open and close
// the verify popover, and pop the bubble, with keys only (Tab, Shift+Tab, Enter, Space, Escape, Delete).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const webkit = require('./lib/webkit');
const { startService } = require('./lib/service');

const PASSWORD = 'entangled-42';
const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';
const KEY = { Tab: '\uE004', Enter: '\uE007', Escape: '\uE00C', Delete: '\uE017', Shift: '\uE008', Space: ' ' };

describe('keyboard path in WebKitGTK', { skip: noDisplay }, () => {
  let service;
  let page;
  before(async () => {
    service = await startService({ passwordCost: 1 << 12 });
    page = await webkit.launch();
    await page.setWindowSize(1200, 800);
  });
  after(async () => {
    await page?.close();
    await service?.close();
  });

  /** Presses one key (with Shift held when asked) on whatever has the focus. */
  function press(name, shift = false) {
    const actions = [];
    if (shift) actions.push({ type: 'keyDown', value: KEY.Shift });
    actions.push({ type: 'keyDown', value: KEY[name] }, { type: 'keyUp', value: KEY[name] });
    if (shift) actions.push({ type: 'keyUp', value: KEY.Shift });
    return page.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] })
      .finally(() => page.cmd('DELETE', '/actions').catch(() => {}));
  }
  function typeText(text) {
    const actions = [];
    for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
    return page.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] })
      .finally(() => page.cmd('DELETE', '/actions').catch(() => {}));
  }
  const focused = (css) => page.execute((sel) => !!document.activeElement && document.activeElement.matches(sel), css);
  async function tabTo(css, back = false) {
    for (let i = 0; i < 60; i++) {
      if (await focused(css)) return;
      await press('Tab', back);
    }
    assert.fail(`${css} never took focus`);
  }
  const shown = (css, what) => page.waitFor((sel) => { const e = document.querySelector(sel); return !!e && e.getClientRects().length > 0; }, { args: [css], timeout: 15000, what });

  test('sign up, join, send, verify, close, pop', async () => {
    await page.goto(`${service.url}/`);
    await page.waitFor(() => window.TV && window.TV.socket && window.TV.socket.connected
      && getComputedStyle(document.getElementById('crypto-status')).opacity === '1', { what: 'the login screen' });
    await tabTo('#username-input');
    await typeText('Wkb');
    await tabTo('#password-input');
    await typeText(PASSWORD);
    await tabTo('#password-confirm-input');
    await typeText(PASSWORD);
    await tabTo('#join-btn');
    await press('Enter');
    await page.waitForDialog({ timeout: 15000 }); // "create a new account?"
    await page.acceptAlert();
    await shown('#recovery-display-overlay', 'the recovery modal');
    await page.waitFor(() => document.getElementById('recovery-display-overlay').contains(document.activeElement), { what: 'focus in the recovery modal' });
    await tabTo('#recovery-ack');
    await press('Space');
    await tabTo('#recovery-continue-btn');
    await press('Enter');
    await shown('#main-layout', 'the chat screen');

    await tabTo('#msg-input');
    await typeText('typed in WebKit');
    await press('Enter');
    const bubble = '#messages .bubble--sent';
    await shown(`${bubble} .tsec-verify`, 'the own bubble');
    await tabTo(`${bubble} .tsec-verify`, true);
    await press('Enter');
    await shown('.tsec-popover', 'the verify popover');
    await press('Escape');
    await page.waitFor(() => !document.querySelector('.tsec-popover'), { what: 'the popover closed' });

    await tabTo(bubble, true);
    await press('Delete');
    await page.waitFor(() => (document.querySelector('.sr-announcer') || {}).textContent === 'Bubble armed. Press Delete again within 2 seconds to pop it.', { what: 'the armed announcement' });
    await press('Delete');
    await page.waitFor((sel) => !document.querySelector(sel), { args: [bubble], timeout: 15000, what: 'the bubble popped' });
  });
});

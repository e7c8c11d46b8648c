'use strict';
// What the stylesheets promise, checked in WebKitGTK: hidden overlays stay hidden, the chat screen
// fills the viewport without scrolling the document, and the narrow-screen rules.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const webkit = require('./lib/webkit');
const { startService } = require('./lib/service');

const noDisplay = !process.env.DISPLAY && 'WebKit needs an X display (run under scripts/with-display.sh)';

/** Shows the chat screen without a login, with enough system lines to overflow the timeline. */
function showChatScreen() {
  document.getElementById('login-screen').hidden = true;
  document.getElementById('main-layout').hidden = false;
  const messages = document.getElementById('messages');
  for (let i = 0; i < 80; i++) {
    const line = document.createElement('div');
    line.className = 'system-message';
    line.textContent = `line ${i}`;
    messages.appendChild(line);
  }
}

function layoutFacts() {
  const rect = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { left: Math.round(r.left), right: Math.round(r.right), width: Math.round(r.width) };
  };
  const shown = (el) => getComputedStyle(el).display !== 'none';
  return {
    width: innerWidth,
    menuButton: shown(document.getElementById('toggle-sidebar')),
    sidebar: rect('sidebar'),
    fingerprintTail: shown(document.querySelector('#tsec-badge .tsec-fp')),
    documentScrolls: document.scrollingElement.scrollHeight > innerHeight,
    timelineScrolls: document.getElementById('messages').scrollHeight > document.getElementById('messages').clientHeight,
    formBottom: Math.round(document.getElementById('dize-form').getBoundingClientRect().bottom),
    height: innerHeight,
  };
}

describe('the chat page layout in WebKitGTK', { skip: noDisplay }, () => {
  let service;
  let page;

  before(async () => {
    service = await startService();
    page = await webkit.launch();
    await page.setWindowSize(1200, 800);
    await page.goto(`${service.url}/`);
    await page.waitFor(() => !!window.TV, { what: 'the page script' });
  });

  after(async () => {
    await page?.close();
    await service?.close();
  });

  test('an overlay that carries hidden stays invisible whatever its classes and inline style say', async () => {
    const overlays = ['recovery-display-overlay', 'recover-overlay', 'bubble-popped-overlay'];
    const states = await page.execute((ids) => ids.map((id) => {
      const el = document.getElementById(id);
      const atLoad = [el.hidden, getComputedStyle(el).display];
      el.classList.add('open');
      el.style.display = 'flex';
      const forced = getComputedStyle(el).display;
      el.style.display = '';
      el.classList.remove('open');
      return [id, ...atLoad, forced];
    }), overlays);
    assert.deepEqual(states, overlays.map((id) => [id, true, 'none', 'none']));

    // Without the attribute the purge overlay covers the whole window, above the chat screen.
    const purge = await page.execute(() => {
      const el = document.getElementById('bubble-popped-overlay');
      el.hidden = false;
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(innerWidth / 2, innerHeight - 5);
      const result = { covers: r.left === 0 && r.top === 0 && r.width === innerWidth && r.height === innerHeight, onTop: el.contains(top) };
      el.hidden = true;
      return result;
    });
    assert.deepEqual(purge, { covers: true, onTop: true });
  });

  test('the chat screen fills the window, only the timeline scrolls, and narrow windows fold the contacts away', async () => {
    await page.execute(showChatScreen);
    const wide = await page.execute(layoutFacts);
    assert.equal(wide.documentScrolls, false);
    assert.equal(wide.timelineScrolls, true);
    assert.equal(wide.formBottom, wide.height);
    assert.equal(wide.menuButton, false);
    assert.deepEqual(wide.sidebar, { left: 0, right: 250, width: 250 });
    assert.equal(wide.fingerprintTail, true);

    // The smallest window the MiniBrowser allows is a little under 540 px wide.
    await page.setWindowSize(500, 700);
    await page.waitFor(() => innerWidth < 540, { what: 'the narrow window' });
    // The sidebar slides out of the flow as the window narrows.
    await page.waitFor(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0, { what: 'the sidebar to leave' });
    const narrow = await page.execute(layoutFacts);
    assert.equal(narrow.documentScrolls, false);
    assert.equal(narrow.formBottom, narrow.height);
    assert.equal(narrow.menuButton, true);
    assert.equal(narrow.fingerprintTail, false);

    await (await page.find('#toggle-sidebar')).click();
    await page.waitFor(() => Math.round(document.getElementById('sidebar').getBoundingClientRect().left) === 0, { what: 'the sidebar to slide in' });
    await page.execute(() => document.getElementById('sidebar').classList.remove('open'));
    await page.waitFor(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0, { what: 'the sidebar to slide out' });
  });
});

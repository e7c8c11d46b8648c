'use strict';
// Steps shared by the page tests that run against the scripted relay.

const PASSWORD = 'correct horse battery';

/**
 * Loads `url` as a new document with no session of an earlier test: storage is cleared on a page of
 * the same origin first, and a change of fragment alone cannot keep the old document.
 */
async function freshLoad(page, url) {
  const origin = new URL(url).origin;
  await page.goto(`${origin}/__blank__`);
  await page.evaluate(() => { sessionStorage.clear(); localStorage.clear(); });
  await page.goto(url);
}

/** Logs in as `typed` (the relay answers with `canonical`) on a page opened at `#key`, and opens the room. */
async function enterRoom(person, relay, { typed = 'alice', canonical = 'Alice', key, purgeMinutes = 1440, users, history = [] } = {}) {
  const { page } = person;
  relay.setAuth((body) => ({ status: 200, body: { ok: true, codename: body.codename === typed ? canonical : body.codename } }));
  await freshLoad(page, key ? `${relay.url}/#${key}` : `${relay.url}/`);
  await page.fill('#username-input', typed);
  await page.fill('#password-input', PASSWORD);
  const joined = relay.waitForNext('join_room', (p) => p.username === canonical);
  await page.click('#join-btn');
  const join = await joined;
  join.socket.emit('room_joined', { purgeMinutes, users: users || [canonical] });
  join.socket.emit('dize_history', history);
  await page.waitForSelector('#main-layout:not([hidden])');
  return join;
}

/** Sends records as the relay would, then waits until the timeline has drawn a sentinel after them. */
async function deliver(page, relay, oracle, records) {
  const sentinelId = `sentinel-${Math.random().toString(36).slice(2)}`;
  for (const r of records) relay.emit('new_message', { timestamp: '2026-12-16T08:00:00.000Z', ...r });
  relay.emit('new_message', { id: sentinelId, sender: 'zed', text: oracle.sealLegacy('sentinel'), timestamp: Date.now() });
  await page.waitForSelector(`#msg-${sentinelId}`);
}

/** The timeline as data: bubbles with their sender and text, system messages with their text. */
async function timeline(page) {
  return page.$$eval('#messages > *', (nodes) => nodes.map((n) => ({
    id: n.id,
    cls: n.className,
    sender: n.querySelector('.sender')?.textContent,
    text: n.classList.contains('system-message') ? n.textContent : n.querySelector('.text')?.textContent,
  })));
}

/** Waits until an element's text is exactly `text`; on timeout, says what it was. */
async function waitForText(page, selector, text, timeout = 10000) {
  await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout })
    .catch(async (err) => {
      const actual = await page.evaluate((s) => document.querySelector(s)?.textContent, selector);
      throw new Error(`${selector}: expected ${JSON.stringify(text)}, got ${JSON.stringify(actual)} (${err.message.split('\n')[0]})`);
    });
}

module.exports = { freshLoad, enterRoom, deliver, timeline, waitForText, PASSWORD };

// One instance per session: a second launch brings the running program's window forward and ends.
// The windows carry the program's class and icon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { Program, until, windowByLabel, windowProperty, focusedWindow, isViewable } from './lib/program.mjs';

const run = promisify(execFile);
const identifier = JSON.parse(readFileSync(new URL('../../config/settings.json', import.meta.url))).identifier;

// Top-level windows titled like the program's, on the whole display.
async function windowsNamed(name) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]);
    return stdout.trim().split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
}

async function rootWindow() {
  const { stdout } = await run('xwininfo', ['-root']);
  return Number(/Window id: (0x[0-9a-f]+)/.exec(stdout)[1]);
}

test('a second launch after the hand-off focuses the first one\'s main window and exits', async (t) => {
  const first = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => first.stop());
  await first.waitForStep(/^handoff: done$/, 30000);
  const main = await windowByLabel(first.child.pid, 'main');
  assert.ok(await isViewable(main));

  // The windows' class is the application identifier; the icon comes in the packaged sizes.
  assert.equal(await windowProperty(main, 'WM_CLASS'), `WM_CLASS(STRING) = "${identifier}", "${identifier}"`);
  // xprop reads a long property only in part unless told its length.
  const { stdout: icon } = await run('xprop', ['-len', '4000000', '-id', String(main), '_NET_WM_ICON'], { maxBuffer: 8 << 20 });
  for (const size of ['32 x 32', '128 x 128', '256 x 256']) assert.ok(icon.includes(`Icon (${size})`), size);

  // Focus elsewhere, then launch again.
  await run('xdotool', ['windowfocus', '--sync', String(await rootWindow())]);
  assert.notEqual(await focusedWindow(), main);
  const second = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => second.stop());
  const exit = await second.exited;
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(!second.steps.some((s) => /^window created/.test(s.text)), 'the second launch opened a window');

  await first.waitForStep(/^bring to front: main$/, 10000);
  await until('main focused', async () => (await focusedWindow()) === main, 5000);
  assert.equal(await windowsNamed('Tolvar Dize'), 1);
  assert.equal(first.exitStatus, null);
});

test('a second launch during the splash brings the splash forward; the hand-off keeps its time', async (t) => {
  const first = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => first.stop());
  await first.waitForStep(/^window shown: splash$/, 30000);
  const splash = await windowByLabel(first.child.pid, 'splash');
  assert.equal(await windowProperty(splash, 'WM_CLASS'), `WM_CLASS(STRING) = "${identifier}", "${identifier}"`);

  const second = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => second.stop());
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  const front = await first.waitForStep(/^bring to front: splash$/, 10000);
  const start = first.step(/^handoff: start$/);
  assert.ok(front.t - start.t < 7.0, 'the second launch came after the hand-off');
  assert.equal(await windowsNamed('Tolvar Dize'), 1); // the splash; main is still hidden

  const shown = await first.waitForStep(/^window shown: main$/, 30000);
  assert.ok(shown.t - start.t >= 7.0);
  await first.waitForStep(/^window closed: splash$/, 5000);
  assert.equal(await windowsNamed('Tolvar Dize'), 1);
});

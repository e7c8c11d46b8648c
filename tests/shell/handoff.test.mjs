// The real program: the splash first, then the main window shown and focused 7 s after the
// hand-off starts, the splash gone 150 ms later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  Program, until, windowByLabel, windowInfo, isViewable, windowProperty, focusedWindow, closeByHand,
} from './lib/program.mjs';

async function windowsOf(program) {
  await program.waitForStep(/^window created: main /);
  const pid = program.child.pid;
  const splash = await until('the splash X window', () => windowByLabel(pid, 'splash'));
  const main = await until('the main X window', () => windowByLabel(pid, 'main'));
  return { splash, main };
}

// Both windows come from the same record apart from label, url and visibility; checked while each
// is on screen, since the hints reach the X server when a window is mapped.
async function assertRecord(id) {
  assert.match(await windowProperty(id, 'WM_NAME'), /= "Tolvar Dize"$/);
  assert.match(await windowProperty(id, 'WM_NORMAL_HINTS'), /minimum size: 720 by 540/);
  const { width, height } = await windowInfo(id);
  assert.deepEqual([width, height], [1200, 800]);
}

test('splash first, then main shown and focused at 7 s, splash closed 150 ms later', async (t) => {
  const program = new Program(process.env.TOLVAR_CHAT);
  t.after(() => program.stop());
  const { splash, main } = await windowsOf(program);

  await until('the splash on screen', () => isViewable(splash));
  await assertRecord(splash);
  assert.equal(program.step(/^window shown: main$/), undefined, 'main shown before the splash');
  assert.equal((await windowInfo(main)).mapState, 'IsUnMapped');

  const start = await program.waitForStep(/^handoff: start$/);
  const shown = await program.waitForStep(/^window shown: main$/, 30000);
  const reveal = shown.t - start.t;
  assert.ok(reveal >= 7.0 && reveal < 8.5, `main shown ${reveal.toFixed(3)} s after the hand-off started`);
  await until('main on screen', () => isViewable(main), 5000);
  await assertRecord(main);
  await program.waitForStep(/^window focused: main$/, 5000);
  await until('keyboard focus on main', async () => (await focusedWindow()) === main, 5000);

  const closed = await program.waitForStep(/^window closed: splash$/, 5000);
  const askedToShow = program.step(/^handoff: show main$/);
  const gap = closed.t - askedToShow.t;
  assert.ok(gap >= 0.15 && gap < 1.5, `splash closed ${gap.toFixed(3)} s after main was shown`);
  // The event loop performed the requests in the order they were posted.
  assert.deepEqual(
    program.steps.filter((s) => s.text.startsWith('window request: ')).map((s) => s.text),
    ['window request: show main', 'window request: set_focus main', 'window request: close splash']);
  await until('the splash gone', async () => (await windowInfo(splash)) === null, 5000);

  await program.waitForStep(/^handoff: done$/, 5000);
  assert.equal(program.exitStatus, null, 'the program ended with the splash');
  assert.ok(await isViewable(main));
});

test('closing the splash by hand before 7 s still shows the main window', async (t) => {
  const program = new Program(process.env.TOLVAR_CHAT);
  t.after(() => program.stop());
  const { splash, main } = await windowsOf(program);
  await until('the splash on screen', () => isViewable(splash));

  await closeByHand(splash);
  const closed = await program.waitForStep(/^window closed: splash$/, 5000);
  assert.equal(program.step(/^window shown: main$/), undefined, 'closed by hand after main was shown');
  assert.equal(program.exitStatus, null, 'closing the splash ended the program');

  const start = program.step(/^handoff: start$/);
  const shown = await program.waitForStep(/^window shown: main$/, 30000);
  assert.ok(shown.t - start.t >= 7.0 && shown.t > closed.t);
  await until('main on screen', () => isViewable(main), 5000);
  await program.waitForStep(/^handoff: done$/, 5000);
  // The late close of the splash was a no-op: nothing was posted for a window that is gone.
  assert.equal(program.step(/^window request: close splash$/), undefined);
  assert.equal(program.exitStatus, null);
  assert.ok(await isViewable(main));
});

test('a shell that cannot start stops with the run error and its text', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const result = spawnSync(process.env.TOLVAR_CHAT, [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^error while running Tolvar Dize: \S.*\n$/);
  assert.equal(result.stdout, '');
});

test('without a splash window the main window is shown at 7 s and nothing is closed', async (t) => {
  const program = new Program(process.env.TOLVAR_CHAT_NO_SPLASH);
  t.after(() => program.stop());
  await program.waitForStep(/^window created: main /);
  assert.equal(program.step(/^window created: splash/), undefined);
  const main = await until('the main X window', () => windowByLabel(program.child.pid, 'main'));

  const start = await program.waitForStep(/^handoff: start$/);
  const shown = await program.waitForStep(/^window shown: main$/, 30000);
  assert.ok(shown.t - start.t >= 7.0, `main shown ${(shown.t - start.t).toFixed(3)} s after the start`);
  await until('main on screen', () => isViewable(main), 5000);
  await program.waitForStep(/^handoff: done$/, 5000);
  assert.deepEqual(
    program.steps.filter((s) => s.text.startsWith('window request: ')).map((s) => s.text),
    ['window request: show main', 'window request: set_focus main']);
  assert.equal(program.step(/^handoff: close splash$/), undefined);
  assert.equal(program.exitStatus, null);
});

test('without a main window the program stops with "missing main window"', () => {
  const result = spawnSync(process.env.TOLVAR_CHAT_NO_MAIN, [], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /(^|\n)missing main window\n$/);
  assert.doesNotMatch(result.stderr, /error while running/);
});

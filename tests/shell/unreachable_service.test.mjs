// The main window's service origin does not answer: the hand-off does not wait for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Program, until, windowByLabel, isViewable } from './lib/program.mjs';

test('an unreachable service origin still gives a shown main window at 7 s', async (t) => {
  // Nothing listens on the test program's service origin in this test.
  const program = new Program(process.env.TOLVAR_CHAT_TEST);
  t.after(() => program.stop());
  const port = process.env.TOLVAR_TEST_PORT;

  await program.waitForStep(new RegExp(`^load failed: main http://127\\.0\\.0\\.1:${port}/ `), 30000);
  const main = await until('the main X window', () => windowByLabel(program.child.pid, 'main'));
  const start = program.step(/^handoff: start$/);
  const shown = await program.waitForStep(/^window shown: main$/, 30000);
  assert.ok(shown.t - start.t >= 7.0, 'main shown before 7 s');
  await until('main on screen', () => isViewable(main), 5000);
  await program.waitForStep(/^window closed: splash$/, 5000);
  assert.equal(program.exitStatus, null);
});

// One start-and-quit of the real program under Valgrind's leak check: start, hand-off, then the
// user closes the main window and the program ends by itself. Fails on any definite leak that the
// toolkit suppressions (toolkit.supp) do not cover. Usage:
//   node tests/leak/start_and_quit.mjs <program> <valgrind log file>
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Program, until, windowByLabel, closeByHand } from '../shell/lib/program.mjs';

const [binary, log] = process.argv.slice(2);
if (!binary || !log) {
  console.error('usage: start_and_quit.mjs <program> <valgrind log file>');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const program = new Program('valgrind', {
  args: [
    '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
    '--error-exitcode=99', '--num-callers=40', `--suppressions=${join(here, 'toolkit.supp')}`,
    '--gen-suppressions=all', `--log-file=${log}`, binary,
  ],
});
try {
  // Valgrind slows the program down many times over; the hand-off's 7 s are still 7 s.
  await program.waitForStep(/^handoff: done$/, 600000);
  const main = await until('the main X window', () => windowByLabel(program.child.pid, 'main'), 60000);
  await closeByHand(main);
  const { code, signal } = await program.exited;
  const report = readFileSync(log, 'utf8');
  const summary = (/definitely lost: .*$/m.exec(report) || ['(no leak summary)'])[0];
  console.log(`leak check: exit ${code ?? signal}; ${summary}`);
  if (code !== 0) {
    console.error(report.split('\n').filter((l) => !/^==\d+== (Warning|   )/.test(l)).join('\n'));
    process.exitCode = 1;
  }
} finally {
  await program.stop();
}

// Measures start -> splash load finished and -> first frame (medians over the runs), the PSS of the
// whole process tree on the splash and after the hand-off, and the stripped size of the program.
// Both programs log their steps with CLOCK_MONOTONIC timestamps, the clock process.hrtime reads.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { descendants } from '../../tests/shell/lib/program.mjs';

const [program, bare, runsArg] = process.argv.slice(2);
const runs = Number(runsArg) || 5;
const STEP = /t=(\d+\.\d+) (.*)$/;
const now = () => Number(process.hrtime.bigint()) / 1e9;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function treePssKiB(root) {
  let total = 0;
  for (const pid of [root, ...descendants(root)]) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

async function runOnce(binary, withHandoff) {
  const home = mkdtempSync(join(tmpdir(), 'tolvar-bench-'));
  const steps = [];
  const t0 = now();
  const child = spawn(binary, [], {
    env: { ...process.env, G_MESSAGES_DEBUG: 'tolvar-chat', HOME: home, XDG_DATA_HOME: join(home, 'd'),
           XDG_CACHE_HOME: join(home, 'c'), XDG_CONFIG_HOME: join(home, 'cf') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  for (const stream of [child.stdout, child.stderr]) {
    let pending = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      pending += chunk;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const m = STEP.exec(line);
        if (m && line.includes('tolvar-chat-DEBUG')) steps.push({ t: Number(m[1]), text: m[2] });
      }
    });
  }
  const waitFor = async (re, timeoutMs = 60000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const s = steps.find((x) => re.test(x.text));
      if (s) return s;
      if (Date.now() > deadline) throw new Error(`${binary}: no step ${re}`);
      await sleep(20);
    }
  };
  const loaded = await waitFor(/^load finished: splash/);
  const frame = await waitFor(/^first frame: splash/);
  // On the splash: once it has settled, and before any hand-off.
  const handoffStart = steps.find((s) => s.text === 'handoff: start');
  const settleUntil = handoffStart ? Math.min(frame.t + 1.0, handoffStart.t + 6.5) : frame.t + 1.0;
  await sleep(Math.max(0, (settleUntil - now()) * 1000));
  const splashPss = treePssKiB(child.pid);
  let afterPss;
  if (withHandoff) {
    const closed = await waitFor(/^window closed: splash$/, 30000);
    await sleep(Math.max(0, (closed.t + 2.0 - now()) * 1000));
  } else {
    // The bare window has nothing to hand off; measured at the same age as the program's.
    await sleep(Math.max(0, (t0 + 9.5 - now()) * 1000));
  }
  afterPss = treePssKiB(child.pid);
  const tree = [child.pid, ...descendants(child.pid)];
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  // WebKit's helper processes follow their parent out; wait for them before the next run.
  for (let i = 0; i < 200 && tree.some((pid) => existsSync(`/proc/${pid}`)); i++) await sleep(50);
  rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  return { load: loaded.t - t0, frame: frame.t - t0, splashPss, afterPss };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

const results = { program: [], bare: [] };
for (let i = 0; i < runs; i++) {
  // Alternate so drift on the machine touches both alike.
  results.bare.push(await runOnce(bare, false));
  results.program.push(await runOnce(program, true));
}

const summary = {};
for (const [name, rs] of Object.entries(results)) {
  summary[name] = {
    load: median(rs.map((r) => r.load)), frame: median(rs.map((r) => r.frame)),
    splashPss: median(rs.map((r) => r.splashPss)), afterPss: median(rs.map((r) => r.afterPss)),
  };
}
const ms = (s) => `${(s * 1000).toFixed(0)} ms`;
const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;
const ratio = (a, b) => `${(a / b).toFixed(3)}x`;
const p = summary.program, b = summary.bare;
console.log(`startup (medians of ${runs} runs each, alternating)`);
console.log(`  start -> splash load finished: program ${ms(p.load)}, bare window ${ms(b.load)}, ratio ${ratio(p.load, b.load)} (goal <= 1.10x)`);
console.log(`  start -> splash first frame:   program ${ms(p.frame)}, bare window ${ms(b.frame)}, ratio ${ratio(p.frame, b.frame)} (goal <= 1.10x)`);
console.log(`  PSS on the splash (process tree): program ${mib(p.splashPss)}, bare window ${mib(b.splashPss)}, ratio ${ratio(p.splashPss, b.splashPss)} (goal <= 1.10x)`);
console.log(`  PSS after the hand-off:           program ${mib(p.afterPss)}, bare window ${mib(b.afterPss)}, ratio ${ratio(p.afterPss, b.afterPss)} (goal <= 1.10x)`);

const stripped = join(tmpdir(), `tolvar-chat-stripped-${process.pid}`);
execFileSync('strip', ['-o', stripped, program]);
const size = statSync(stripped).size;
rmSync(stripped);
console.log(`  stripped size of ${program}: ${(size / 1048576).toFixed(2)} MiB (${size} bytes; goal <= 3 MB)`);
console.log('  runs:', JSON.stringify(results));

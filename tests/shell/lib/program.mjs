// Runs the real program on the test display and follows its timeline through the debug log, and
// reads the state of its X windows.
import { spawn, execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const STEP = /tolvar-chat-DEBUG: \S+ t=(\d+\.\d+) (.*)$/;

// Every process the given one started, directly or not, found through the parent ids in /proc.
export function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const all = [root];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return all.slice(1);
}

// Makes a stand-in for the desktop's browser the default for http(s) in `home`: every address
// handed to it is appended to `home`/browser.log. Returns the log's path.
export function installFakeBrowser(home) {
  const script = join(home, 'fake-browser.sh');
  const log = join(home, 'browser.log');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  writeFileSync(join(home, 'data', 'applications', 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${script} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n' +
    'x-scheme-handler/https=fake-browser.desktop\n');
  return log;
}

export class Program {
  // `prepare(home)` runs before the program starts, to lay out its home folder; `args` are passed
  // to `binary` (a wrapper such as valgrind takes the program as an argument).
  constructor(binary, { prepare, args = [] } = {}) {
    this.home = mkdtempSync(join(tmpdir(), 'tolvar-shell-test-'));
    if (prepare) prepare(this.home);
    this.steps = [];
    this.output = '';
    this.waiters = new Set();
    this.child = spawn(binary, args, {
      env: {
        ...process.env,
        G_MESSAGES_DEBUG: 'tolvar-chat',
        HOME: this.home,
        XDG_DATA_HOME: join(this.home, 'data'),
        XDG_CACHE_HOME: join(this.home, 'cache'),
        XDG_CONFIG_HOME: join(this.home, 'config'),
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.exitStatus = null;
    this.exited.then((status) => { this.exitStatus = status; this.notify(); });
    // GLib writes debug messages to standard output, warnings to standard error.
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let pending = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        this.output += chunk;
        pending += chunk;
        const lines = pending.split('\n');
        pending = lines.pop();
        for (const line of lines) {
          const m = STEP.exec(line);
          if (m) this.steps.push({ t: Number(m[1]), text: m[2] });
        }
        this.notify();
      });
    }
  }

  notify() { for (const w of this.waiters) w(); }

  step(pattern) { return this.steps.find((s) => pattern.test(s.text)); }

  // Resolves with the first log step matching `pattern`; rejects after `timeoutMs`.
  waitForStep(pattern, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.step(pattern);
        if (found) { done(); resolve(found); return; }
        if (this.exitStatus) { done(); reject(new Error(`program exited (${JSON.stringify(this.exitStatus)}) before ${pattern}\n${this.output}`)); }
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${pattern}\n${this.output}`)); }, timeoutMs);
      const done = () => { clearTimeout(timer); this.waiters.delete(check); };
      this.waiters.add(check);
      check();
    });
  }

  async stop() {
    if (!this.exitStatus) {
      const helpers = descendants(this.child.pid);
      this.child.kill('SIGTERM');
      await this.exited;
      // WebKit's helper processes follow their parent out; wait for them to be gone.
      for (let i = 0; i < 200 && helpers.some((pid) => existsSync(`/proc/${pid}`)); i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    // WebKit's helper processes may still be writing their caches for a moment.
    rmSync(this.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

// Polls `probe` until it returns a truthy value; rejects with `what` after `timeoutMs`.
export async function until(what, probe, timeoutMs = 15000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// X windows of the program, by label (the shell writes it as the window role).
export async function windowByLabel(pid, label) {
  let ids;
  try {
    const { stdout } = await run('xdotool', ['search', '--pid', String(pid), '--name', '.*']);
    ids = stdout.trim().split('\n').filter(Boolean).map(Number);
  } catch {
    return null; // xdotool exits 1 when nothing matches
  }
  for (const id of ids) {
    const role = await windowProperty(id, 'WM_WINDOW_ROLE').catch(() => '');
    if (role.endsWith(`= "${label}"`)) return id;
  }
  return null;
}

export async function windowInfo(id) {
  try {
    const { stdout } = await run('xwininfo', ['-id', String(id)]);
    const field = (name) => (new RegExp(`${name}:\\s+(.*)`).exec(stdout) || [])[1];
    return { mapState: field('Map State'), width: Number(field('Width')), height: Number(field('Height')) };
  } catch {
    return null; // the window no longer exists
  }
}

export async function isViewable(id) {
  const info = id && (await windowInfo(id));
  return !!info && info.mapState === 'IsViewable';
}

export async function windowProperty(id, name) {
  const { stdout } = await run('xprop', ['-id', String(id), name]);
  return stdout.trim();
}

export async function focusedWindow() {
  const { stdout } = await run('xdotool', ['getwindowfocus']);
  return Number(stdout.trim());
}

export async function closeByHand(id) {
  await run(process.env.X_CLOSE_WINDOW, [String(id)]);
}

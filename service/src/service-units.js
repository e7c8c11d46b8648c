'use strict';
// The host's system units as the operations console sees them: states from `systemctl is-active`,
// restarts through `systemctl restart`. Only units named in the settings are ever passed to
// systemctl, as arguments of execFile (no shell). Hosts without systemd report every unit as
// "unknown" and refuse restarts.
const fs = require('node:fs');
const { execFile } = require('node:child_process');

const DEFAULT_UNITS = ['tolvar.service', 'tvc-litestream.service', 'tvc-watchdog.service', 'cloudflared.service'];
const UNIT_SHAPE = /^[A-Za-z0-9:_.@-]{1,200}\.(service|socket|timer|target)$/;
const STATES = new Set(['active', 'inactive', 'failed', 'activating', 'deactivating', 'reloading', 'maintenance', 'refreshing']);

function run(file, args, timeoutMs) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: timeoutMs, maxBuffer: 64 * 1024, env: { PATH: process.env.PATH, LANG: 'C' } },
      (err, stdout, stderr) => resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr, err }));
  });
}

function createServiceUnits({
  units = DEFAULT_UNITS,
  systemctl = 'systemctl',
  hasSystemd = fs.existsSync('/run/systemd/system'),
  clock = Date.now,
  cacheMs = 2000,
  timeoutMs = 5000,
} = {}) {
  const list = units.filter((u) => typeof u === 'string' && UNIT_SHAPE.test(u));
  if (list.length !== units.length) throw new Error('settings: operatorUnits must be systemd unit names such as "tolvar.service"');
  let cached = null; // { at, value } — several consoles polling share one systemctl call
  let pending = null;
  let restarting = false;

  async function readStates() {
    const services = {};
    if (!hasSystemd) {
      for (const u of list) services[u] = 'unknown';
      return services;
    }
    const { stdout } = await run(systemctl, ['is-active', '--', ...list], timeoutMs);
    const lines = String(stdout).split('\n');
    list.forEach((u, i) => {
      const state = (lines[i] || '').trim();
      services[u] = STATES.has(state) ? state : 'unknown';
    });
    return services;
  }

  return {
    units: list,
    systemd: hasSystemd,
    has: (unit) => list.includes(unit),

    async states() {
      const now = clock();
      if (cached && now - cached.at < cacheMs && now >= cached.at) return cached.value;
      pending ||= readStates().then((services) => {
        cached = { at: clock(), value: { services, at: new Date(clock()).toISOString() } };
        return cached.value;
      }).finally(() => { pending = null; });
      return pending;
    },

    // { ok: true } or { ok: false, status, error, message }
    async restart(unit) {
      if (!list.includes(unit)) return { ok: false, status: 404, error: 'unknown_unit', message: `No unit named ${unit} is managed here.` };
      if (!hasSystemd) {
        return { ok: false, status: 503, error: 'systemd_unavailable', message: 'This host has no systemd; restart the service by hand.' };
      }
      if (restarting) return { ok: false, status: 409, error: 'restart_in_progress', message: 'Another restart is still running.' };
      restarting = true;
      try {
        // --no-block: the answer must not wait for the unit, which may be this very service.
        const result = await run(systemctl, ['restart', '--no-block', '--', unit], timeoutMs);
        cached = null;
        if (result.code === 0) return { ok: true };
        const reason = String(result.stderr || '').trim().split('\n')[0] || `systemctl exited with ${result.code}`;
        return { ok: false, status: 502, error: reason.slice(0, 300), message: reason.slice(0, 300) };
      } finally {
        restarting = false;
      }
    },
  };
}

module.exports = { createServiceUnits, DEFAULT_UNITS };

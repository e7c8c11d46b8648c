'use strict';
// The update endpoint: GET /api/updater/{target}/{current_version} answers the release manifest
// that scripts/release.mjs wrote for the target when it offers a newer version, 204 otherwise.
// The signed packages it names are served from the same folder under /updates/{file}.
const fs = require('node:fs');
const path = require('node:path');
const { sendJson } = require('./http-util');

const TARGET = /^[a-z0-9][a-z0-9_-]{0,31}$/;
const FILE = /^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$/;
const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;
const MAX_MANIFEST_BYTES = 1 << 20;

function parseVersion(text) {
  const m = typeof text === 'string' ? SEMVER.exec(text) : null;
  if (!m) return null;
  return { core: [BigInt(m[1]), BigInt(m[2]), BigInt(m[3])], pre: m[4] ? m[4].split('.') : [] };
}

// Semantic-version order (build metadata ignored): negative, zero or positive.
function compareVersions(a, b) {
  for (let i = 0; i < 3; i++) if (a.core[i] !== b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  if (!a.pre.length || !b.pre.length) return b.pre.length - a.pre.length;
  for (let i = 0; i < Math.min(a.pre.length, b.pre.length); i++) {
    const x = a.pre[i];
    const y = b.pre[i];
    if (x === y) continue;
    const xn = /^\d+$/.test(x);
    const yn = /^\d+$/.test(y);
    if (xn && yn) return BigInt(x) < BigInt(y) ? -1 : 1;
    if (xn !== yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return a.pre.length - b.pre.length;
}

function createUpdater({ releasesDir, log }) {
  function onlyGet(req, res) {
    if (req.method === 'GET' || req.method === 'HEAD') return true;
    sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
    return false;
  }

  async function readManifest(target) {
    const file = path.join(releasesDir, `${target}.json`);
    let text;
    try {
      const stat = await fs.promises.stat(file);
      if (!stat.isFile() || stat.size > MAX_MANIFEST_BYTES) return null;
      text = await fs.promises.readFile(file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return null;
      throw err;
    }
    const manifest = JSON.parse(text);
    if (!manifest || typeof manifest !== 'object' || !parseVersion(manifest.version)) {
      throw new Error(`release manifest ${file} has no semantic version`);
    }
    return manifest;
  }

  async function handleCheck(req, res, rest) {
    const parts = rest.split('/');
    if (parts.length !== 2) {
      sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such endpoint.' });
      return;
    }
    const [target, currentText] = parts.map((p) => {
      try {
        return decodeURIComponent(p);
      } catch {
        return '';
      }
    });
    const current = parseVersion(currentText);
    if (!TARGET.test(target) || !current) {
      sendJson(res, 400, { ok: false, error: 'invalid_request', message: 'Ask for /api/updater/{target}/{current_version} with a semantic version.' });
      return;
    }
    if (!onlyGet(req, res)) return;
    let manifest;
    try {
      manifest = await readManifest(target);
    } catch (err) {
      log.error(`updater: ${err.message}`);
      sendJson(res, 500, { ok: false, error: 'release_unreadable', message: 'The release information cannot be read.' });
      return;
    }
    if (!manifest || compareVersions(parseVersion(manifest.version), current) <= 0) {
      res.writeHead(204, { 'Cache-Control': 'no-store' });
      res.end();
      return;
    }
    sendJson(res, 200, manifest);
  }

  async function handleFile(req, res, name) {
    if (!onlyGet(req, res)) return;
    const file = path.join(releasesDir, name);
    let stat = null;
    if (FILE.test(name) && !name.endsWith('.json')) {
      stat = await fs.promises.stat(file).catch(() => null);
    }
    if (!stat || !stat.isFile()) {
      sendJson(res, 404, { ok: false, error: 'not_found', message: 'No such release file.' });
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': stat.size,
      'Content-Disposition': `attachment; filename="${name}"`,
      'Cache-Control': 'no-cache',
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    await new Promise((resolve) => {
      const stream = fs.createReadStream(file);
      stream.on('error', (err) => {
        log.error(`updater: reading ${name} failed: ${err.message}`);
        res.destroy();
        resolve();
      });
      stream.on('end', resolve);
      res.on('close', () => {
        stream.destroy();
        resolve();
      });
      stream.pipe(res);
    });
  }

  // Answers the request when the path is the updater's; false otherwise.
  async function handle(req, res, pathname) {
    if (pathname.startsWith('/api/updater/')) {
      await handleCheck(req, res, pathname.slice('/api/updater/'.length));
      return true;
    }
    if (pathname.startsWith('/updates/')) {
      await handleFile(req, res, pathname.slice('/updates/'.length));
      return true;
    }
    return false;
  }

  return { handle };
}

module.exports = { createUpdater, compareVersions, parseVersion, TARGET };

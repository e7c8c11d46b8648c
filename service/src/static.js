'use strict';
// Serves public/ with the deployment settings filled into every text file (except the vendored
// bundles under js/lib/), the same way the shell's packer fills the copy it embeds.
const fs = require('node:fs/promises');
const path = require('node:path');
const crypto = require('node:crypto');
const { isUtf8 } = require('node:buffer');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.xml': 'application/xml; charset=utf-8',
  '.svg': 'image/svg+xml; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.icns': 'image/icns',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.otf': 'font/otf',
  '.wasm': 'application/wasm',
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
  '.ogg': 'audio/ogg',
  '.mp4': 'video/mp4',
  '.webm': 'video/webm',
  '.pdf': 'application/pdf',
};
const TOKEN_OPEN = '{{dize:';
const TOKEN_CLOSE = '}}';

class UnknownTokenError extends Error {}

// Same rules as the shell's packer: every UTF-8 file without NUL bytes is text, a token runs to the
// first "}}", and a key that is not a setting (or a token left open) is an error.
function isText(bytes) {
  return !bytes.includes(0) && isUtf8(bytes);
}

function fillTokens(text, tokens, where) {
  let out = '';
  let at = 0;
  for (let open; (open = text.indexOf(TOKEN_OPEN, at)) !== -1;) {
    const keyStart = open + TOKEN_OPEN.length;
    const close = text.indexOf(TOKEN_CLOSE, keyStart);
    if (close === -1) {
      throw new UnknownTokenError(`unterminated settings token "${text.slice(open, open + 40)}" in ${where}`);
    }
    const key = text.slice(keyStart, close);
    if (!tokens.has(key)) throw new UnknownTokenError(`unknown settings key "${key}" in ${where}`);
    out += text.slice(at, open) + tokens.get(key);
    at = close + TOKEN_CLOSE.length;
  }
  return out + text.slice(at);
}

// Maps a URL path to a file under root, or null when the path is unusable. Decoding happens once,
// and the result must stay inside root whatever the segments say. Dotfiles and dot-folders (.env,
// .git) are never served.
function resolveCandidates(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0') || decoded.includes('\\')) return null;
  const segments = decoded.split('/').filter((s) => s !== '');
  if (segments.some((s) => s.startsWith('.'))) return null;
  const base = path.resolve(root, ...segments);
  if (base !== root && !base.startsWith(root + path.sep)) return null;
  if (decoded.endsWith('/') || segments.length === 0) return [path.join(base, 'index.html')];
  if (path.extname(base) === '') return [base, base + '.html', path.join(base, 'index.html')];
  return [base];
}

// The first candidate that is a regular file whose real path (symbolic links resolved) is still
// inside the real root.
async function firstFile(realRoot, candidates) {
  for (const file of candidates) {
    try {
      const real = await fs.realpath(file);
      if (real !== realRoot && !real.startsWith(realRoot + path.sep)) continue;
      const st = await fs.stat(real);
      if (st.isFile()) return { file, real };
    } catch {
      // try the next form
    }
  }
  return null;
}

const HTML = new Set(['.html', '.htm']);

function createStaticHandler({ publicDir, tokens, log, policy }) {
  const root = path.resolve(publicDir);
  const libDir = path.join(root, 'js', 'lib') + path.sep;
  let realRoot = null;

  return async function serveStatic(req, res, urlPath) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('Method not allowed\n');
      return;
    }
    realRoot ||= await fs.realpath(root);
    const candidates = resolveCandidates(root, urlPath);
    const found = candidates && (await firstFile(realRoot, candidates));
    if (!found) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-cache' });
      res.end('Not found\n');
      return;
    }
    const { file, real } = found;
    const ext = path.extname(file).toLowerCase();
    let body = await fs.readFile(real);
    if (!file.startsWith(libDir) && isText(body)) {
      try {
        body = Buffer.from(fillTokens(body.toString('utf8'), tokens, '/' + path.relative(root, file)));
      } catch (err) {
        if (!(err instanceof UnknownTokenError)) throw err;
        // The detail (key, path, a piece of the file) is for the operator's log only.
        log.error(`static: ${err.message}`);
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end('Internal error\n');
        return;
      }
    }
    const etag = '"' + crypto.createHash('sha256').update(body).digest('base64url').slice(0, 27) + '"';
    const headers = {
      'Content-Type': CONTENT_TYPES[ext] || 'application/octet-stream',
      'Cache-Control': HTML.has(ext) ? 'no-cache' : 'public, max-age=300',
      ETag: etag,
      'X-Content-Type-Options': 'nosniff',
    };
    if (HTML.has(ext) && policy) {
      headers['Content-Security-Policy'] = policy.forPage(body.toString('utf8'));
      headers['X-Frame-Options'] = 'DENY';
    }
    if (req.headers['if-none-match'] === etag) {
      res.writeHead(304, headers);
      res.end();
      return;
    }
    headers['Content-Length'] = body.length;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  };
}

module.exports = { createStaticHandler, fillTokens, resolveCandidates, UnknownTokenError };

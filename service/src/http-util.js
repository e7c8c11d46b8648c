'use strict';

const MAX_JSON_BODY = 16 * 1024;

class HttpError extends Error {
  constructor(status, error, message) {
    super(message);
    this.status = status;
    this.error = error;
  }
}

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(text);
}

// Reads a small JSON object body. Requiring the JSON content type also keeps plain cross-site form
// posts out, since a page can only send it to another origin after a CORS preflight.
async function readJsonObject(req) {
  const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') {
    throw new HttpError(415, 'unsupported_media_type', 'Send the request as application/json.');
  }
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_JSON_BODY) throw new HttpError(413, 'payload_too_large', 'The request body is too large.');
    chunks.push(chunk);
  }
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    throw new HttpError(400, 'invalid_json', 'The request body is not valid JSON.');
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) {
    throw new HttpError(400, 'invalid_request', 'The request body must be a JSON object.');
  }
  return body;
}

const plainAddress = (addr) => (addr.startsWith('::ffff:') ? addr.slice(7) : addr);

// The address a request counts against. Behind a load balancer every request arrives from the
// balancer, so the composition root resolves the real one once (see forwardedAddress) and keeps it
// on the request.
function clientAddress(req) {
  if (typeof req.dizeAddress === 'string') return req.dizeAddress;
  return plainAddress((req.socket && req.socket.remoteAddress) || '');
}

// Only a connection from a trusted proxy may name another address, and only the entries its
// proxies appended count: walking X-Forwarded-For from the right, the first address that is not a
// trusted proxy is the client (anything left of it was written by the client and may be forged).
function forwardedAddress(req, trustedProxies) {
  let addr = plainAddress((req.socket && req.socket.remoteAddress) || '');
  if (!trustedProxies.size || !trustedProxies.has(addr)) return addr;
  const header = req.headers['x-forwarded-for'];
  const hops = (Array.isArray(header) ? header.join(',') : header || '').split(',').map((h) => plainAddress(h.trim())).filter(Boolean);
  while (hops.length) {
    addr = hops.pop();
    if (!trustedProxies.has(addr)) return addr;
  }
  return addr;
}

function parseTrustedProxies(text) {
  const list = String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
  for (const item of list) {
    if (!require('node:net').isIP(item)) throw new Error(`DIZE_TRUSTED_PROXIES: ${JSON.stringify(item)} is not an IP address`);
  }
  return new Set(list.map(plainAddress));
}

module.exports = { HttpError, sendJson, readJsonObject, clientAddress, forwardedAddress, parseTrustedProxies };

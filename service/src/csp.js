'use strict';
// Content security policy of the pages the service serves. Inline scripts are allowed by the
// SHA-256 of their text, computed from the page as it is served (settings filled in), so a page
// gains or changes an inline script without a list to keep in step. Inline styles: 'unsafe-inline'
// in style-src only (pages carry a style element and style attributes; styles cannot run code).
const crypto = require('node:crypto');

// The text of every script element, in document order. A small scanner, not a parser: it skips
// comments and reads a script's text up to the first "</script", as the HTML tokenizer does.
function scriptElements(html) {
  const lower = html.toLowerCase();
  const out = [];
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      i = end < 0 ? html.length : end + 3;
      continue;
    }
    if (!lower.startsWith('<script', lt) || !/[\s/>]/.test(html[lt + 7] || '')) {
      i = lt + 1;
      continue;
    }
    let j = lt + 7;
    let quote = null;
    for (; j < html.length; j++) {
      const c = html[j];
      if (quote) {
        if (c === quote) quote = null;
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === '>') {
        break;
      }
    }
    const tag = html.slice(lt, j + 1);
    const close = lower.indexOf('</script', j + 1);
    const end = close < 0 ? html.length : close;
    out.push({ text: html.slice(j + 1, end), hasSrc: /\ssrc\s*=/i.test(tag) });
    i = close < 0 ? html.length : close + 8;
  }
  return out;
}

const sha256 = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;

// Hashes of the scripts a page may run inline. The browser hashes the text after its line endings
// are normalised to LF, so that form is hashed too when it differs.
function inlineScriptHashes(html) {
  const hashes = new Set();
  for (const { text, hasSrc } of scriptElements(html)) {
    if (hasSrc && text === '') continue;
    hashes.add(sha256(text));
    const lf = text.replace(/\r\n?/g, '\n');
    if (lf !== text) hashes.add(sha256(lf));
  }
  return [...hashes];
}

// The outside services the pages fetch from themselves (the Solana RPC endpoint, the price
// service), as connect-src sources. A Solana RPC URL also brings the WebSocket the library derives
// from it for confirmations: the same host on the next port when a port is given.
function outsideSources(urls, { sockets = false } = {}) {
  const out = [];
  for (const raw of urls) {
    let url;
    try {
      url = new URL(raw);
    } catch {
      continue;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') continue;
    if (url.hostname.startsWith('[')) continue;
    out.push(url.origin);
    if (!sockets) continue;
    const ws = url.protocol === 'https:' ? 'wss:' : 'ws:';
    out.push(`${ws}//${url.host}`);
    if (url.port) out.push(`${ws}//${url.hostname}:${Number(url.port) + 1}`);
  }
  return out;
}

// `origins`: the origins the page may be loaded from and talk to; each brings its ws/wss twin.
// `outside`: URLs of outside services the pages call; `outsideRpc`: those that also bring their
// confirmation WebSocket (see outsideSources).
function createContentSecurityPolicy({ origins, outside = [], outsideRpc = [] }) {
  const outsideConnect = [...outsideSources(outside), ...outsideSources(outsideRpc, { sockets: true })];
  return {
    forPage(html) {
      // blob: lets a page read back the object URLs it made itself (opened photos)
      const connect = new Set(["'self'", 'blob:']);
      for (const origin of origins()) {
        // source expressions cannot name an IPv6 literal; a page on [::1] still has 'self'
        if (origin.includes('//[')) continue;
        connect.add(origin);
        connect.add(origin.replace(/^http/, 'ws'));
      }
      for (const source of outsideConnect) connect.add(source);
      return [
        "default-src 'self'",
        ['script-src', "'self'", ...inlineScriptHashes(html)].join(' '),
        "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
        "font-src 'self' data: https://fonts.gstatic.com",
        "img-src 'self' https: data: blob:",
        "media-src 'self' data: blob:",
        `connect-src ${[...connect].join(' ')}`,
        "worker-src 'self'",
        "manifest-src 'self'",
        "object-src 'none'",
        "base-uri 'none'",
        "form-action 'self'",
        "frame-ancestors 'none'",
      ].join('; ');
    },
  };
}

module.exports = { createContentSecurityPolicy, outsideSources, inlineScriptHashes, scriptElements };

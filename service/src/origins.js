'use strict';
// The origins the service answers state-changing requests and sockets from: the configured service
// origin, the tunnel's origin (`publicBaseUrl`), and, while it listens on loopback, the loopback
// names of the port it listens on (a page opened as 127.0.0.1 or localhost in development).
const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

function originOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

function isLoopbackHost(host) {
  return LOOPBACK_HOSTS.has(host) || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function createOriginPolicy(settings) {
  const allowed = new Set();
  for (const url of [settings.serviceOrigin.href, settings.publicBaseUrl]) {
    const origin = url && originOf(url);
    if (origin) allowed.add(origin);
  }

  return {
    // Called once the port is known.
    addListening(host, port) {
      if (!isLoopbackHost(host) && host !== '0.0.0.0' && host !== '::') return;
      if (!isLoopbackHost(settings.serviceOrigin.hostname) && !isLoopbackHost(host)) return;
      for (const name of ['localhost', '127.0.0.1', '[::1]']) allowed.add(`http://${name}:${port}`);
    },
    // A request without an Origin header comes from a non-browser client and is let through; a
    // browser always sends one on WebSockets and on cross-origin or non-GET fetches.
    allows(originHeader) {
      if (originHeader === undefined) return true;
      return typeof originHeader === 'string' && allowed.has(originHeader.toLowerCase());
    },
    list: () => [...allowed],
  };
}

const STATE_CHANGING = new Set(['POST', 'PUT', 'PATCH', 'DELETE']);
function isStateChanging(method) {
  return STATE_CHANGING.has(method);
}

module.exports = { createOriginPolicy, isStateChanging, isLoopbackHost };

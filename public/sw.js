/* Offline worker: a versioned cache of the chat client's files, so that the client opens quickly
 * and without a network. The realtime channel and the service's JSON endpoints always go to the
 * network. A new cache name is how a new version drops the old files. */
(function () {
  'use strict';

  var CACHE_NAME = 'tolvar-v3.2.0-auth';
  var PRECACHE = [
    '/', '/index.html', '/style.css', '/icon.svg', '/manifest.json', '/client.js',
    '/js/wallet.js', '/js/wallet-ui.css', '/js/tvc-features.css', '/js/tvc-polish.css',
    '/js/tvc-credits.js', '/js/tvc-photos.js', '/js/tvc-gifts.js', '/js/tvc-deposits.js', '/js/tvc-swap.js'
  ];

  self.addEventListener('install', function (event) {
    event.waitUntil(
      caches.open(CACHE_NAME)
        .then(function (cache) { return cache.addAll(PRECACHE); })
        // One missing file drops the whole batch; the worker installs all the same.
        .catch(function () {})
        .then(function () { return self.skipWaiting(); })
    );
  });

  self.addEventListener('activate', function (event) {
    event.waitUntil(
      caches.keys()
        .then(function (names) {
          return Promise.all(names.map(function (name) {
            return name === CACHE_NAME ? null : caches.delete(name);
          }));
        })
        .then(function () { return self.clients.claim(); })
    );
  });

  // Answers the service marks as never to be stored (live figures such as the health pulse) stay
  // out of the cache, whatever the rule below would do.
  function storable(response) {
    return !/(^|,)\s*no-store\s*(,|$)/i.test(response.headers.get('Cache-Control') || '');
  }

  function store(request, response) {
    if (!storable(response)) return;
    caches.open(CACHE_NAME)
      .then(function (cache) { return cache.put(request, response); })
      .catch(function () {});
  }

  function isNavigation(request) {
    return request.mode === 'navigate' || (request.headers.get('accept') || '').indexOf('text/html') !== -1;
  }

  function networkFirst(request) {
    return fetch(request).then(function (response) {
      store(request, response.clone());
      return response;
    }, function () {
      return caches.match(request)
        .then(function (hit) { return hit || caches.match('/index.html'); })
        .then(function (hit) { return hit || Response.error(); });
    });
  }

  function cacheFirst(request) {
    return caches.match(request).then(function (hit) {
      if (hit) return hit;
      return fetch(request).then(function (response) {
        var sameOrigin = new URL(response.url || request.url).origin === self.location.origin;
        if (response.ok && sameOrigin && response.type === 'basic') store(request, response.clone());
        return response;
      });
    });
  }

  self.addEventListener('fetch', function (event) {
    var request = event.request;
    var path = new URL(request.url).pathname;
    if (path.indexOf('/socket.io') === 0 || path.indexOf('/api') === 0 || request.method !== 'GET') return;
    // A page that asked for a fresh answer gets one.
    if (request.cache === 'no-store') return;
    event.respondWith(isNavigation(request) ? networkFirst(request) : cacheFirst(request));
  });
})();

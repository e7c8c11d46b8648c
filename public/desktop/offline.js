// The desktop window's offline screen: shown by the shell in place of the engine's error page when
// the service's page cannot be loaded. The shell passes the address that failed (`to`), the reason
// and how many loads in a row have failed (`n`); the page loads the address again on a back-off of
// 2 s doubling to 60 s, or at once on "Retry". A load that fails brings the shell back here with
// `n` one higher; one that succeeds replaces this page. The page asks nothing of the shell.
(function () {
  'use strict';

  var FIRST_DELAY_S = 2;
  var MAX_DELAY_S = 60;

  var REASONS = {
    refused: 'Nothing answered at the service\u2019s address: it may not be running, or it is restarting.',
    dns: 'The service\u2019s host name could not be found. Check your network connection.',
    unreachable: 'There is no route to the service. Check your network connection.',
    tls: 'The secure connection to the service failed: its certificate was not accepted.',
    timeout: 'The service did not answer in time.',
    dropped: 'The connection to the service dropped before its page had loaded.',
    other: 'The service\u2019s page could not be loaded.'
  };

  var params = new URLSearchParams(location.search);
  var target = webAddress(params.get('to'));
  var failures = Math.max(1, parseInt(params.get('n'), 10) || 1);
  var reason = Object.prototype.hasOwnProperty.call(REASONS, params.get('reason'))
    ? params.get('reason') : 'other';

  var retryButton = document.getElementById('offline-retry');
  var statusLine = document.getElementById('offline-status');
  var timer = 0;

  // Only a web address is retried; the shell gives nothing else, but the query is the page's input.
  function webAddress(text) {
    try {
      var url = new URL(text || '');
      return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
    } catch (e) {
      return null;
    }
  }

  function delayFor(attempt) {
    return Math.min(MAX_DELAY_S, FIRST_DELAY_S * Math.pow(2, Math.min(attempt, 16) - 1));
  }

  function loadService() {
    clearTimeout(timer);
    statusLine.textContent = 'Connecting to the service\u2026';
    location.replace(target.href);
  }

  function countDown(seconds) {
    if (seconds <= 0) {
      loadService();
      return;
    }
    statusLine.textContent = 'Retrying automatically in ' + seconds + ' s\u2026';
    timer = setTimeout(function () { countDown(seconds - 1); }, 1000);
  }

  document.getElementById('offline-reason').textContent = REASONS[reason];
  document.getElementById('offline-detail').textContent =
    failures === 1 ? '1 failed attempt' : failures + ' failed attempts in a row';

  if (!target) {
    retryButton.disabled = true;
    statusLine.textContent = 'There is no address to retry.';
    return;
  }
  document.getElementById('offline-address').textContent = target.origin;
  retryButton.addEventListener('click', loadService);
  countDown(delayFor(failures));
})();

// Manual top-up instructions inside the top-up modal: the operations wallet, the memo that names
// the codename, and a mail template for a payment the watcher missed.
// Publishes window.TVDeposits { refresh }.
(function () {
  'use strict';

  var OPS_WALLET = '{{dize:operationsWallet}}';
  var SUPPORT = '{{dize:supportEmail}}';
  var PACKAGES = [
    { sol: '0.05', tvc: '500', label: '500 TVC', estimate: '~0.05 SOL', hours: '≈ 16 hours of chat' },
    { sol: '0.20', tvc: '2000', label: '2,000 TVC', estimate: '~0.20 SOL', hours: '≈ 66 hours of chat', popular: true },
    { sol: '0.50', tvc: '5000', label: '5,000 TVC', estimate: '~0.50 SOL', hours: '≈ 166 hours of chat' }
  ];

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function copyButton(value) {
    var b = el('button', 'tvc-copy-btn', 'COPY');
    b.type = 'button';
    b.addEventListener('click', function () {
      if (!navigator.clipboard) return;
      navigator.clipboard.writeText(value).then(function () {
        var previous = b.textContent;
        b.textContent = 'COPIED';
        setTimeout(function () { b.textContent = previous === 'COPIED' ? 'COPY' : previous; }, 1500);
      }, function () { /* the value stays on screen to copy by hand */ });
    });
    return b;
  }

  function valueRow(label, value) {
    var row = el('div', 'tvc-dep-row');
    row.appendChild(el('div', 'tvc-dep-label', label));
    var line = el('div', 'tvc-dep-value-line');
    line.appendChild(el('code', 'tvc-dep-value', value));
    line.appendChild(copyButton(value));
    row.appendChild(line);
    return row;
  }

  function render() {
    var area = document.getElementById('tvc-deposits-area');
    if (!area) return;
    var name = (window.TV && window.TV.username) || '(your username)';
    var memo = 'tvc:' + name;
    area.textContent = '';

    var grid = el('div', 'tvc-topup-pkgs');
    PACKAGES.forEach(function (p) {
      var card = el('button', 'tvc-topup-pkg');
      card.type = 'button';
      card.setAttribute('data-sol', p.sol);
      card.setAttribute('data-tvc', p.tvc);
      if (p.popular) card.appendChild(el('span', 'tvc-topup-pkg-badge', 'POPULAR'));
      card.appendChild(el('span', 'tvc-topup-pkg-tvc', p.label));
      card.appendChild(el('span', 'tvc-topup-pkg-sol', p.estimate));
      card.appendChild(el('span', 'tvc-topup-pkg-hours', p.hours));
      card.addEventListener('click', function () {
        Array.prototype.forEach.call(grid.children, function (c) { c.classList.toggle('tvc-topup-pkg-active', c === card); });
      });
      grid.appendChild(card);
    });
    area.appendChild(grid);

    var step1 = el('div', 'tvc-dep-step');
    step1.appendChild(el('p', 'tvc-dep-text',
      '1. Send SOL to the ops wallet WITH MEMO ' + memo + ' (Phantom/Solflare/Backpack all support a Memo field):'));
    step1.appendChild(valueRow('Operations wallet (Solana)', OPS_WALLET));
    step1.appendChild(valueRow('Memo (REQUIRED)', memo));
    area.appendChild(step1);

    var subject = 'TVC top-up — ' + name;
    var body = ['username: ' + name, 'tx hash: <paste your Solana tx signature>', 'amount: <e.g. 0.20 SOL>'].join('\n');
    var step2 = el('div', 'tvc-dep-step');
    step2.appendChild(el('p', 'tvc-dep-text', '2. Email ' + SUPPORT + ' with your username and the transaction hash:'));
    var template = el('pre', 'tvc-dep-mail', 'To: ' + SUPPORT + '\nSubject: ' + subject + '\n\n' + body);
    step2.appendChild(template);
    var mail = el('button', 'tvc-btn', 'Open in mail client');
    mail.type = 'button';
    mail.addEventListener('click', function () {
      location.href = 'mailto:' + SUPPORT + '?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);
    });
    step2.appendChild(mail);
    area.appendChild(step2);

    area.appendChild(el('p', 'tvc-dep-step tvc-dep-text',
      '3. Credits are posted to your account within 24 hours of tx confirmation. We verify each transaction on-chain before crediting.'));

    var notes = el('ul', 'tvc-dep-notes');
    [
      ['Exchange rate', ' — pegged at 100 TVC ≈ $1 USD at the time of confirmation'],
      ['Why manual?', ' — Phase 1 is by-hand so we can verify every payment without a hot wallet. Phase 2 adds automated top-ups via Stripe (card) and a wallet-signed deposit flow.'],
      [null, 'Credits never expire while your account remains active'],
      ['No refunds', ' — credits are consumed on use; unused credits stay on your account']
    ].forEach(function (n) {
      var li = el('li');
      if (n[0]) li.appendChild(el('b', null, n[0]));
      li.appendChild(document.createTextNode(n[1]));
      notes.appendChild(li);
    });
    area.appendChild(notes);
  }

  window.TVDeposits = Object.freeze({ refresh: render });

  var poll = setInterval(function () {
    if (!window.TV || !document.getElementById('tvc-deposits-area')) return;
    clearInterval(poll);
    render();
  }, 100);
})();

/* Site navigation: one shared header on top of the site's public pages, hidden while the chat
 * page shows an active chat. Publishes window.TolvarNav { render, hideForActiveDize, show }. */
(function () {
  'use strict';

  var MAKER_SITE = '{{dize:makerSite}}'.replace(/\/+$/, '');
  var SERVICE_ORIGIN = '{{dize:serviceOrigin}}'.replace(/\/+$/, '');
  var SERVICE_HOST = '{{dize:serviceHost}}'.toLowerCase();
  var MOUNT_ID = 'tolvar-nav-mount';
  var ACTIVE_ATTR = 'data-active-dize';

  var LINKS = [
    { label: 'Thesis', href: MAKER_SITE + '/thesis' },
    { label: 'Security', href: MAKER_SITE + '/security' },
    { label: 'Writing', href: MAKER_SITE + '/writing' },
    { label: 'Downloads', href: SERVICE_ORIGIN + '/download.html' },
    { label: 'Stats', href: SERVICE_ORIGIN + '/stats.html' },
    { label: 'About', href: MAKER_SITE + '/about' },
    { label: 'Contact', href: MAKER_SITE + '/contact' }
  ];

  // ---- where the header may appear --------------------------------------------------------

  function hostAllowed(hostname) {
    var host = String(hostname || '').toLowerCase();
    if (!host) return false;
    if (host === SERVICE_HOST || host.slice(-(SERVICE_HOST.length + 1)) === '.' + SERVICE_HOST) return true;
    if (host === 'localhost') return true;
    return host.indexOf('127.') === 0 || host.indexOf('10.') === 0 || host.indexOf('192.168.') === 0;
  }

  function onChatRoot() {
    return location.pathname === '/' || location.pathname === '/index.html';
  }

  function makerHost() {
    try {
      return new URL(MAKER_SITE).host;
    } catch (e) {
      return MAKER_SITE;
    }
  }

  function isCurrent(href) {
    var url;
    try {
      url = new URL(href, location.href);
    } catch (e) {
      return false;
    }
    if (url.host === location.host && url.pathname === location.pathname) return true;
    return url.pathname === '/download.html' && location.pathname === '/download.html';
  }

  // ---- building the header ----------------------------------------------------------------

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function link(className, href, text) {
    var a = el('a', className, text);
    a.href = href;
    return a;
  }

  function callToAction() {
    return onChatRoot()
      ? { href: MAKER_SITE + '/', label: '\u2190 ' + makerHost() }
      : { href: '/', label: 'Open Tolvar Dize \u2192' };
  }

  function buildHeader() {
    var cta = callToAction();
    var header = el('header', 'qln-header');
    header.setAttribute('data-qln', '');
    var inner = el('div', 'qln-inner');

    var logo = link('qln-logo', MAKER_SITE + '/', null);
    logo.setAttribute('aria-label', 'Tolvar Labs home');
    var mark = el('span', 'qln-logo-q', 'Tolvar'.charAt(0));
    mark.setAttribute('aria-hidden', 'true');
    var words = el('span', 'qln-logo-text');
    words.appendChild(el('span', 'qln-logo-row1', 'TOLVAR LABS'));
    words.appendChild(el('span', 'qln-logo-row2', 'KESTRUM \u00b7 V1'));
    logo.appendChild(mark);
    logo.appendChild(words);

    var tabs = el('nav', 'qln-tabs');
    tabs.setAttribute('aria-label', 'Main');
    var drawer = el('div', 'qln-drawer');
    drawer.id = 'qln-drawer';
    drawer.setAttribute('aria-hidden', 'true');

    LINKS.forEach(function (item) {
      var current = isCurrent(item.href);
      var tab = link('qln-tab' + (current ? ' qln-tab-active' : ''), item.href, item.label);
      var drawerTab = link('qln-drawer-tab' + (current ? ' qln-tab-active' : ''), item.href, item.label);
      if (current) {
        tab.setAttribute('aria-current', 'page');
        drawerTab.setAttribute('aria-current', 'page');
      }
      tabs.appendChild(tab);
      drawer.appendChild(drawerTab);
    });
    drawer.appendChild(link('qln-drawer-cta', cta.href, cta.label));

    var burger = el('button', 'qln-burger');
    burger.type = 'button';
    burger.setAttribute('aria-label', 'Open menu');
    burger.setAttribute('aria-expanded', 'false');
    burger.setAttribute('aria-controls', drawer.id);
    for (var i = 0; i < 3; i++) burger.appendChild(el('span', 'qln-burger-bar'));
    burger.addEventListener('click', function () {
      var open = !drawer.classList.contains('qln-drawer-open');
      drawer.classList.toggle('qln-drawer-open', open);
      burger.setAttribute('aria-expanded', open ? 'true' : 'false');
      drawer.setAttribute('aria-hidden', open ? 'false' : 'true');
    });

    inner.appendChild(logo);
    inner.appendChild(tabs);
    inner.appendChild(link('qln-cta', cta.href, cta.label));
    inner.appendChild(burger);
    header.appendChild(inner);
    header.appendChild(drawer);
    return header;
  }

  // ---- public operations ------------------------------------------------------------------

  function render() {
    if (!hostAllowed(location.hostname)) return;
    var mount = document.getElementById(MOUNT_ID);
    if (!mount) {
      mount = document.createElement('div');
      mount.id = MOUNT_ID;
      document.body.insertBefore(mount, document.body.firstChild);
    }
    mount.replaceChildren(buildHeader());
  }

  function hideForActiveDize() {
    var mount = document.getElementById(MOUNT_ID);
    if (mount) mount.setAttribute(ACTIVE_ATTR, '1');
  }

  function show() {
    var mount = document.getElementById(MOUNT_ID);
    if (mount) mount.removeAttribute(ACTIVE_ATTR);
  }

  // ---- the chat hook ----------------------------------------------------------------------

  // The chat screen is showing when its inline display is flex; a screen toggled with the hidden
  // attribute instead counts as showing while it is not hidden and is laid out.
  function chatShowing(layout) {
    var inline = layout.style.display;
    if (inline === 'flex') return true;
    if (inline) return false;
    return !layout.hidden && getComputedStyle(layout).display !== 'none';
  }

  function watchChat() {
    if (!onChatRoot()) return;
    var started = Date.now();
    (function look() {
      var layout = document.getElementById('main-layout');
      if (!layout) {
        if (Date.now() - started < 5000) setTimeout(look, 100);
        return;
      }
      var update = function () {
        if (chatShowing(layout)) hideForActiveDize();
        else show();
      };
      new MutationObserver(update).observe(layout, { attributes: true, attributeFilter: ['style', 'hidden'] });
      update();
    })();
  }

  window.TolvarNav = { render: render, hideForActiveDize: hideForActiveDize, show: show };

  function start() {
    render();
    watchChat();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

'use strict';
const fs = require('node:fs');
const crypto = require('node:crypto');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, tempDir, postJson } = require('./support');

function writeTree(root, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
}

function settingsFile(values) {
  const file = path.join(tempDir(), 'settings.json');
  fs.writeFileSync(file, JSON.stringify({
    productName: 'Tolvar Dize',
    serviceOrigin: 'https://chat.example.test:8443',
    supportEmail: 'help@example.test',
    publicBaseUrl: null,
    ...values,
  }));
  return file;
}

test('the site is served with the settings filled in', async (t) => {
  const publicDir = tempDir();
  writeTree(publicDir, {
    'index.html': '<title>{{dize:productName}}</title><a href="mailto:{{dize:supportEmail}}">x</a>',
    'about.html': '<p>about</p>',
    'admin/index.html': '<p>console</p>',
    'client.js': 'const socketOrigin = "{{dize:serviceSocketOrigin}}"; const host = "{{dize:serviceHost}}";',
    'style.css': 'body { color: #fff }',
    'manifest.webmanifest': '{"name": "{{dize:productName}}"}',
    'js/lib/vendor.js': 'const keep = "{{dize:productName}}";',
    'icons/icon.png': Buffer.from([0x89, 0x50, 0x4e, 0x47]),
    'broken.html': '<p>{{dize:noSuchKey}}</p>',
    'open.css': 'a::after { content: "{{dize:productName" }',
    'notes.data': 'made by {{dize:productName}}',
    'icons/binary.ico': Buffer.concat([Buffer.from([0, 1, 2]), Buffer.from('{{dize:productName}}')]),
  });
  fs.writeFileSync(path.join(path.dirname(publicDir), 'secret-next-to-public.txt'), 'do not serve');
  writeTree(publicDir, {
    '.env': 'SECRET=1',
    '.git/config': '[core]',
    'js/.hidden.js': 'hidden',
    'inline.html': '<!doctype html><title>x</title><script>window.a = "{{dize:productName}}";</script>\n'
      + '<!-- <script>not a script</script> --><style>body{}</style><script src="/x.js"></script><SCRIPT type="module">\r\nlet b = 2;\r\n</SCRIPT>',
  });
  fs.symlinkSync(path.join(path.dirname(publicDir), 'secret-next-to-public.txt'), path.join(publicDir, 'linked.txt'));
  fs.symlinkSync(path.dirname(publicDir), path.join(publicDir, 'up'));
  fs.symlinkSync(path.join(publicDir, 'about.html'), path.join(publicDir, 'inside-link.html'));
  const errors = [];
  const server = await startTestServer({
    publicDir,
    settingsFile: settingsFile({ publicBaseUrl: 'https://tunnel.example.test/' }),
    log: { info() {}, warn() {}, error: (m) => errors.push(m) },
  });
  t.after(() => server.cleanup());
  const get = async (p, headers) => {
    const res = await fetch(server.url + p, { headers });
    return { res, body: await res.text() };
  };

  await t.test('tokens, content types and cache headers', async () => {
    const cases = [
      ['/', 'text/html; charset=utf-8', 'no-cache', '<title>Tolvar Dize</title><a href="mailto:help@example.test">x</a>'],
      ['/index.html', 'text/html; charset=utf-8', 'no-cache', '<title>Tolvar Dize</title><a href="mailto:help@example.test">x</a>'],
      ['/about', 'text/html; charset=utf-8', 'no-cache', '<p>about</p>'],
      ['/admin', 'text/html; charset=utf-8', 'no-cache', '<p>console</p>'],
      ['/admin/', 'text/html; charset=utf-8', 'no-cache', '<p>console</p>'],
      ['/client.js', 'text/javascript; charset=utf-8', 'public, max-age=300',
        'const socketOrigin = "wss://chat.example.test:8443"; const host = "chat.example.test";'],
      ['/style.css', 'text/css; charset=utf-8', 'public, max-age=300', 'body { color: #fff }'],
      ['/manifest.webmanifest', 'application/manifest+json; charset=utf-8', 'public, max-age=300', '{"name": "Tolvar Dize"}'],
      ['/js/lib/vendor.js', 'text/javascript; charset=utf-8', 'public, max-age=300', 'const keep = "{{dize:productName}}";'],
    ];
    for (const [p, type, cache, body] of cases) {
      const got = await get(p);
      assert.equal(got.res.status, 200, p);
      assert.equal(got.res.headers.get('content-type'), type, p);
      assert.equal(got.res.headers.get('cache-control'), cache, p);
      assert.equal(got.body, body, p);
    }
    // text is told by its bytes, not its name, as the packer does
    assert.equal((await get('/notes.data')).body, 'made by Tolvar Dize');
    const ico = new Uint8Array(await (await fetch(server.url + '/icons/binary.ico')).arrayBuffer());
    assert.equal(Buffer.from(ico.slice(3)).toString(), '{{dize:productName}}');
    const png = await fetch(server.url + '/icons/icon.png');
    assert.equal(png.headers.get('content-type'), 'image/png');
    assert.deepEqual([...new Uint8Array(await png.arrayBuffer())], [0x89, 0x50, 0x4e, 0x47]);
  });

  await t.test('an unknown settings key or an open token is a plain server error; the detail goes to the log only', async () => {
    const got = await get('/broken.html');
    assert.equal(got.res.status, 500);
    assert.equal(got.body, 'Internal error\n');
    assert.ok(errors.some((e) => /unknown settings key "noSuchKey" in \/broken\.html/.test(e)));
    const open = await get('/open.css');
    assert.equal(open.res.status, 500);
    assert.equal(open.body, 'Internal error\n');
    assert.ok(errors.some((e) => /unterminated settings token "\{\{dize:productName" \}" in \/open\.css/.test(e)));
  });

  await t.test('nothing outside the folder can be reached', async () => {
    for (const p of ['/../secret-next-to-public.txt', '/%2e%2e/secret-next-to-public.txt',
      '/..%2fsecret-next-to-public.txt', '/js/..%2f..%2fsecret-next-to-public.txt', '/%5c..%5csecret-next-to-public.txt',
      '/index.html%00.png', '/nope', '/js/lib/']) {
      const got = await get(p);
      assert.equal(got.res.status, 404, p);
      assert.doesNotMatch(got.body, /do not serve/);
    }
    // symbolic links that lead out, and dotfiles anywhere
    for (const p of ['/linked.txt', '/up/secret-next-to-public.txt', '/.env', '/.git/config', '/js/.hidden.js', '/%2eenv']) {
      const got = await get(p);
      assert.equal(got.res.status, 404, p);
    }
    // a link that stays inside is an ordinary file
    assert.equal((await get('/inside-link.html')).body, '<p>about</p>');
    const post = await fetch(server.url + '/index.html', { method: 'POST' });
    assert.equal(post.status, 405);
  });

  await t.test('pages carry a content security policy with the hashes of their inline scripts, as served', async () => {
    const got = await get('/inline.html');
    const csp = got.res.headers.get('content-security-policy');
    const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;
    const scriptSrc = csp.split('; ').find((d) => d.startsWith('script-src ')).split(' ').slice(1);
    // the filled-in text is what runs; CR LF reaches the script as LF
    assert.deepEqual(scriptSrc.sort(), ["'self'", hash('window.a = "Tolvar Dize";'),
      hash('\r\nlet b = 2;\r\n'), hash('\nlet b = 2;\n')].sort());
    const directives = Object.fromEntries(csp.split('; ').map((d) => [d.split(' ')[0], d.split(' ').slice(1)]));
    assert.deepEqual(directives['frame-ancestors'], ["'none'"]);
    assert.deepEqual(directives['object-src'], ["'none'"]);
    assert.ok(directives['style-src'].includes("'unsafe-inline'"));
    for (const origin of ['https://chat.example.test:8443', 'wss://chat.example.test:8443', `ws://127.0.0.1:${server.port}`]) {
      assert.ok(directives['connect-src'].includes(origin), origin);
    }
    assert.equal(got.res.headers.get('x-frame-options'), 'DENY');
    assert.equal(got.res.headers.get('referrer-policy'), 'no-referrer');
    assert.equal((await get('/about')).res.headers.get('content-security-policy').includes("script-src 'self';"), true);
    assert.equal((await get('/style.css')).res.headers.get('content-security-policy'), null);
  });

  await t.test('conditional requests and HEAD', async () => {
    const first = await fetch(server.url + '/client.js');
    const etag = first.headers.get('etag');
    assert.ok(etag);
    const again = await fetch(server.url + '/client.js', { headers: { 'if-none-match': etag } });
    assert.equal(again.status, 304);
    const head = await fetch(server.url + '/', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(await head.text(), '');
  });

  await t.test('/api/tunnel-url gives the configured public base URL', async () => {
    const res = await fetch(server.url + '/api/tunnel-url');
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.deepEqual(await res.json(), { url: 'https://tunnel.example.test' });
    const unknownApi = await fetch(server.url + '/api/nothing-here');
    assert.equal(unknownApi.status, 404);
    assert.equal((await unknownApi.json()).error, 'not_found');
  });

  await t.test('the socket client library is served with the common headers, and cookies are Secure on an HTTPS origin', async () => {
    const lib = await get('/socket.io/socket.io.js');
    assert.equal(lib.res.status, 200);
    assert.match(lib.body, /Socket\.IO v4\.8/);
    for (const p of ['/socket.io/socket.io.js', '/style.css', '/api/tunnel-url', '/nope']) {
      const res = await fetch(server.url + p);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', p);
      assert.equal(res.headers.get('referrer-policy'), 'no-referrer', p);
    }
    const page = await fetch(server.url + '/');
    assert.equal(page.headers.get('set-cookie'), null, 'a page hands out no cookie');
    const signup = await postJson(server.url, '/api/auth/signup', { codename: 'secure-one', password: 'long enough' });
    assert.match(signup.headers.get('set-cookie'), /^tv_session=[A-Za-z0-9_-]{43}; Path=\/; HttpOnly; SameSite=Lax; Max-Age=\d+; Secure$/);
  });
});

test('/api/tunnel-url answers null without a public base URL', async (t) => {
  const server = await startTestServer({ publicDir: tempDir(), settingsFile: settingsFile({ publicBaseUrl: null }) });
  t.after(() => server.cleanup());
  assert.deepEqual(await (await fetch(server.url + '/api/tunnel-url')).json(), { url: null });
});

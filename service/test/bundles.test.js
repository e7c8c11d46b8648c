'use strict';
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer } = require('./support');

const PUBLIC = path.resolve(__dirname, '..', '..', 'public');
const SETTINGS = JSON.parse(fs.readFileSync(path.resolve(__dirname, '..', '..', 'config', 'settings.json'), 'utf8'));

test('the chat page\'s bundles are served as scripts with their own bytes, the wallet script with its settings', async (t) => {
  const server = await startTestServer();
  t.after(() => server.cleanup());
  for (const name of ['ethers.umd.min.js', 'buffer-polyfill.iife.min.js', 'solana-web3.iife.min.js', 'qrcode.min.js']) {
    const file = path.join(PUBLIC, 'js', 'lib', name);
    assert.ok(fs.existsSync(file), `${name} is missing: run scripts/bundles.sh`);
    const res = await fetch(`${server.url}/js/lib/${name}?v=2`);
    assert.equal(res.status, 200, name);
    assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8', name);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(fs.readFileSync(file)), `${name}: bytes as in the file`);
  }
  const wallet = await (await fetch(`${server.url}/js/wallet.js`)).text();
  assert.ok(!wallet.includes('{{dize:'), 'every settings token is filled');
  assert.ok(wallet.includes(`'${SETTINGS.solanaRpcUrl}'`));
  assert.ok(wallet.includes(`'${SETTINGS.explorerTxBase}'`));
  const page = await (await fetch(`${server.url}/`)).text();
  const order = ['/socket.io/socket.io.js', 'js/lib/ethers.umd.min.js', 'js/lib/buffer-polyfill.iife.min.js',
    'js/lib/solana-web3.iife.min.js', 'js/lib/qrcode.min.js', 'js/wallet.js', 'client.js'].map((src) => page.indexOf(`<script src="${src}"`));
  assert.ok(order.every((at, i) => at > 0 && (i === 0 || at > order[i - 1])), `scripts in order: ${order}`);
});

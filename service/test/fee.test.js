'use strict';
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { startTestServer, tempDir } = require('./support');
const { feeSettings } = require('../src/fees');

const EVM_FEE = '0x00000000000000000000000000000000000000fe';
const SOL_FEE = '4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T';

function settingsFile(fee) {
  const file = path.join(tempDir(), 'settings.json');
  fs.writeFileSync(file, JSON.stringify({ serviceOrigin: 'http://localhost:8787', publicBaseUrl: null, fee }));
  return file;
}

// Exact decimal arithmetic in the test, on 18-decimal integers, for the expected split.
function units(text) {
  const [i, f = ''] = text.split('.');
  return BigInt(i) * 10n ** 18n + BigInt((f + '0'.repeat(18)).slice(0, 18));
}

test('the fee record splits the amount exactly, and refuses amounts that are not positive numbers', async (t) => {
  const server = await startTestServer({ settingsFile: settingsFile({ percent: 1.5, evmWallet: EVM_FEE, solanaWallet: SOL_FEE }) });
  t.after(() => server.cleanup());
  const get = async (query) => {
    const res = await fetch(`${server.url}/api/fee${query}`);
    return { status: res.status, type: res.headers.get('content-type'), body: await res.json() };
  };

  for (const [query, amount, fee, net] of [
    ['10', '10', '0.15', '9.85'],
    ['0.3', '0.3', '0.0045', '0.2955'],
    ['1e-3', '0.001', '0.000015', '0.000985'],
    ['123456.789', '123456.789', '1851.851835', '121604.937165'],
    ['1e-18', '0.000000000000000001', '0', '0.000000000000000001'],
  ]) {
    const { status, type, body } = await get(`?amount=${encodeURIComponent(query)}`);
    assert.equal(status, 200, amount);
    assert.equal(type, 'application/json; charset=utf-8');
    assert.deepEqual(body, { feePercent: 1.5, feeAmount: Number(fee), netAmount: Number(net), feeWallets: { evm: EVM_FEE, solana: SOL_FEE } }, amount);
    assert.equal(units(fee) + units(net), units(amount), `table: fee + net = ${amount}`);
  }

  for (const query of ['', '?amount=', '?amount=0', '?amount=-1', '?amount=abc', '?amount=0x10', '?amount=Infinity', '?amount=1e400', '?amount=1e16', '?amount=1%2C5']) {
    const { status, body } = await get(query);
    assert.equal(status, 400, query);
    assert.deepEqual(body, { ok: false, error: 'invalid_amount', message: 'The query parameter "amount" must be a positive decimal number.' }, query);
  }

  const post = await fetch(`${server.url}/api/fee?amount=1`, { method: 'POST' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.get('allow'), 'GET, HEAD');
});

test('without a fee wallet there is no fee, and bad fee settings stop the start', async (t) => {
  const server = await startTestServer({ settingsFile: settingsFile({ percent: 2, evmWallet: '', solanaWallet: '' }) });
  t.after(() => server.cleanup());
  const body = await (await fetch(`${server.url}/api/fee?amount=10`)).json();
  assert.deepEqual(body, { feePercent: 0, feeAmount: 0, netAmount: 10, feeWallets: { evm: '', solana: '' } });

  for (const [fee, message] of [
    [{ percent: 100 }, /fee\.percent/],
    [{ percent: 'x' }, /fee\.percent/],
    [{ percent: 1, evmWallet: '0x12' }, /fee\.evmWallet/],
    [{ percent: 1, solanaWallet: 'not base58 0OIl' }, /fee\.solanaWallet/],
  ]) {
    assert.throws(() => feeSettings({ fee }), message);
  }
  assert.deepEqual(feeSettings({}), { percent: 0, evm: '', solana: '' });
});

test('fee requests are limited per address', async (t) => {
  const server = await startTestServer({ settingsFile: settingsFile({ percent: 1, evmWallet: EVM_FEE }) });
  t.after(() => server.cleanup());
  const statuses = [];
  for (let i = 0; i < 150; i++) statuses.push((await fetch(`${server.url}/api/fee?amount=1`)).status);
  assert.equal(statuses[0], 200);
  assert.ok(statuses.includes(429), 'a burst past the bucket is refused');
});

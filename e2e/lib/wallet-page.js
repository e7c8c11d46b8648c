'use strict';
// Set-up shared by the wallet tests: a settings file pointing the pages at local chains, and a
// Chromium person whose page has fake wallets and no way out to the internet.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openPerson } = require('./chromium');
const { installFakeEvm, installFakeSolana, script } = require('./fake-wallets');
const { REPO } = require('./service');

// The answer Polygon's fee helper expects from its gas station (the library asks it on chain 137).
const GAS_STATION = JSON.stringify({ standard: { maxFee: 30, maxPriorityFee: 30 }, fast: { maxFee: 40, maxPriorityFee: 40 } });

/** A copy of the deployment settings with `overrides`, in a temporary file. */
function writeSettings(overrides) {
  const base = JSON.parse(fs.readFileSync(path.join(REPO, 'config', 'settings.json'), 'utf8'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvar-wallet-settings-'));
  const file = path.join(dir, 'settings.json');
  fs.writeFileSync(file, JSON.stringify({ ...base, ...overrides }, null, 2));
  return { file, remove() { fs.rmSync(dir, { recursive: true, force: true }); } };
}

function isLoopback(url) {
  const { hostname } = new URL(url);
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]';
}

/**
 * Opens a Chromium person with optional fake wallets. `evm` and `solana` are the options of
 * installFakeEvm / installFakeSolana; `evmRpc` backs a forwarding EVM wallet.
 */
async function openWalletPerson({ origin, evm, solana, evmRpc, viewport } = {}) {
  const person = await openPerson({ origin, viewport });
  const outside = [];
  // Nothing leaves the machine: Polygon's gas station gets a canned answer, the rest is refused.
  await person.context.route((url) => !isLoopback(url.href), (route) => {
    const url = route.request().url();
    outside.push(url);
    if (url.startsWith('https://gasstation.polygon.technology/')) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: GAS_STATION });
    }
    return route.abort('blockedbyclient');
  });
  if (evmRpc) await person.context.exposeFunction('__evmRpc', evmRpc);
  if (evm) await person.context.addInitScript({ content: script(installFakeEvm, { forward: !!evmRpc, ...evm }) });
  if (solana) await person.context.addInitScript({ content: script(installFakeSolana, solana) });
  person.outside = outside;
  return person;
}

module.exports = { writeSettings, openWalletPerson, isLoopback };

'use strict';
// A real EVM chain on loopback for the wallet tests: ganache in this process, chain id 8453, with
// unlocked accounts, and an ERC-20 compiled here from source.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const ganache = require('ganache');
const { ethers } = require('ethers');

const MNEMONIC = 'test test test test test test test test test test test junk';

// A plain token whose decimals() answers what the deployer chose (up to 255). Its compiled form is
// kept beside the source, so tests skip the compiler; a changed source is compiled afresh here
// (`node e2e/lib/evm-chain.js --write-fixture` stores the new build).
const SOURCE_FILE = path.join(__dirname, '..', 'fixtures', 'TestToken.sol');
const BUILD_FILE = path.join(__dirname, '..', 'fixtures', 'TestToken.json');

function compileToken() {
  const source = fs.readFileSync(SOURCE_FILE, 'utf8');
  const sourceSha256 = crypto.createHash('sha256').update(source).digest('hex');
  try {
    const stored = JSON.parse(fs.readFileSync(BUILD_FILE, 'utf8'));
    if (stored.sourceSha256 === sourceSha256) return stored;
  } catch {
    // no usable build: compile below
  }
  const solc = require('solc');
  const input = {
    language: 'Solidity',
    sources: { 'TestToken.sol': { content: source } },
    // The chain runs an older fork: code for the newest would not run there.
    settings: { evmVersion: 'paris', optimizer: { enabled: true, runs: 200 }, outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const contract = output.contracts['TestToken.sol'].TestToken;
  return { sourceSha256, solc: solc.version(), evmVersion: 'paris', abi: contract.abi, bytecode: '0x' + contract.evm.bytecode.object };
}

async function startEvmChain() {
  const server = ganache.server({
    chain: { chainId: 8453, networkId: 8453 },
    wallet: { mnemonic: MNEMONIC, totalAccounts: 10, defaultBalance: 1000 },
    logging: { quiet: true },
  });
  await server.listen(0, '127.0.0.1');
  const url = `http://127.0.0.1:${server.address().port}`;
  const provider = new ethers.JsonRpcProvider(url, 8453, { staticNetwork: true, pollingInterval: 100 });
  const accounts = await provider.send('eth_accounts', []);
  let nextId = 1;

  return {
    url,
    accounts,
    provider,
    /** A JSON-RPC request as the fake wallet forwards it: answers { result } or { error }. */
    async rpc(method, params) {
      const res = await fetch(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
      });
      const body = await res.json();
      return body.error ? { error: { code: body.error.code, message: body.error.message } } : { result: body.result };
    },
    async deployToken(decimals, supply) {
      const { abi, bytecode } = compileToken();
      const signer = await provider.getSigner(accounts[0]);
      const contract = await new ethers.ContractFactory(abi, bytecode, signer).deploy(decimals, supply);
      await contract.waitForDeployment();
      return new ethers.Contract(await contract.getAddress(), abi, provider);
    },
    balance(address) { return provider.getBalance(address); },
    async close() {
      provider.destroy();
      await server.close();
    },
  };
}

module.exports = { startEvmChain, compileToken };

if (require.main === module && process.argv.includes('--write-fixture')) {
  fs.writeFileSync(BUILD_FILE, JSON.stringify(compileToken(), null, 2) + '\n');
  console.log(`wrote ${path.relative(process.cwd(), BUILD_FILE)}`);
}

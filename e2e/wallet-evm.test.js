'use strict';
// The wallet connector in the chat page against a real local EVM chain: detection, connection,
// the platform fee split of native and token transfers, token decimals and chain switching.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ethers } = require('ethers');
const { startService } = require('./lib/service');
const { startEvmChain } = require('./lib/evm-chain');
const { writeSettings, openWalletPerson } = require('./lib/wallet-page');

const FEE_PERCENT = 1;
const wei = (text) => ethers.parseEther(text);

describe('wallet connector on a local EVM chain', () => {
  let chain;
  let settings;
  let service;
  let person;
  let page;
  let user;
  let recipient;
  let feeWallet;
  let token6;
  let token40;

  before(async () => {
    chain = await startEvmChain();
    [user, recipient] = chain.accounts;
    feeWallet = chain.accounts[9];
    token6 = await chain.deployToken(6, 10n ** 12n);
    token40 = await chain.deployToken(40, 10n ** 50n);
    settings = writeSettings({ fee: { percent: FEE_PERCENT, evmWallet: feeWallet, solanaWallet: '' } });
    service = await startService({ settingsFile: settings.file });
    person = await openWalletPerson({
      origin: service.url,
      evm: { accounts: [user], chainId: '0x2105', hashDelayMs: 300 },
      evmRpc: (method, params) => chain.rpc(method, params),
    });
    page = person.page;
    await page.goto(`${service.url}/`);
    await page.waitForFunction(() => window.TVWallet && window.ethers && window.solanaWeb3);
  });

  after(async () => {
    await person?.close();
    await service?.close();
    await chain?.close();
    settings?.remove();
  });

  /** Runs `fn` in the page; a rejection comes back as { error } with the message and code. */
  function call(fn, ...args) {
    return page.evaluate(async ([source, list]) => {
      try {
        // eslint-disable-next-line no-new-func
        return { value: await new Function(`return (${source})`)()(...list) };
      } catch (err) {
        return { error: String(err && err.message), code: err && err.code };
      }
    }, [String(fn), args]);
  }

  /** A transfer made in the page, returned as plain data once it is confirmed. */
  function transfer(method, ...args) {
    return call(async (m, list) => {
      const r = await window.TVWallet[m](...list);
      await r.wait();
      return { hash: r.hash, hashes: r.hashes, feeHash: r.feeHash, chain: r.chain, fee: r.fee };
    }, method, args);
  }

  async function tokenBalances(token) {
    return Promise.all([recipient, feeWallet].map((a) => token.balanceOf(a)));
  }

  test('tables, short addresses and explorer links', async () => {
    const r = await call(() => {
      const w = window.TVWallet;
      return {
        chains: Object.fromEntries(Object.entries(w.CHAINS).map(([k, c]) => [k, [c.chainId, c.name, c.symbol, c.decimals]])),
        evmOptions: w.SEND_OPTIONS_EVM.map((o) => `${o.sym}:${o.label}`),
        solOptions: w.SEND_OPTIONS_SOLANA.map((o) => o.sym),
        short: [w.shortAddress(''), w.shortAddress(null), w.shortAddress('7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU')],
        links: [w.getExplorerUrl('0xabc', 'Unknown'), w.getExplorerUrl('5sig', 'Solana'), w.getExplorerUrl('0xdef', 'Polygon')],
        frozen: Object.isFrozen(w) && Object.isFrozen(w.CHAINS.base),
      };
    });
    assert.deepEqual(r.value.chains, {
      ethereum: ['0x1', 'Ethereum', 'ETH', 18],
      base: ['0x2105', 'Base', 'ETH', 18],
      polygon: ['0x89', 'Polygon', 'POL', 18],
      arbitrum: ['0xa4b1', 'Arbitrum', 'ETH', 18],
      solana: [null, 'Solana', 'SOL', 9],
    });
    assert.deepEqual(r.value.evmOptions, ['USDC:USDC (stablecoin)', 'USDT:USDT (stablecoin)', 'ETH:ETH (native)', 'POL:POL (native)']);
    assert.deepEqual(r.value.solOptions, ['USDC', 'USDT', 'SOL', 'JUP', 'BONK', 'WIF', 'mSOL', 'JitoSOL']);
    assert.deepEqual(r.value.short, ['', '', '7xKXtg...gAsU']);
    assert.equal(r.value.short[2].length, 13);
    assert.deepEqual(r.value.links, ['https://basescan.org/tx/0xabc', 'https://solscan.io/tx/5sig', 'https://polygonscan.com/tx/0xdef']);
    assert.equal(r.value.frozen, true);
  });

  test('detection lists each wallet once, in table order, from the injected globals', async () => {
    const cases = [
      [{ ethereum: { providers: [{ isMetaMask: true }, { isCoinbaseWallet: true }, { isRabby: true, isMetaMask: true }, {}] } },
        ['evm:MetaMask:🦊', 'evm:Coinbase Wallet:🔵', 'evm:EVM Wallet:⬡']],
      [{ ethereum: { isBraveWallet: true }, braveSolana: {}, solana: { isBraveWallet: true } }, ['evm:Brave Wallet:🦁', 'solana:Brave Wallet:🦁']],
      [{ solana: { isPhantom: true }, backpack: {}, okxwallet: { solana: {} } }, ['solana:Phantom:👻', 'solana:Backpack:🎒', 'solana:OKX Wallet:⬛']],
      [{ solana: {} }, ['solana:Solana Wallet:◎']],
      [{ solana: {}, glowSolana: {} }, ['solana:Glow:✨']],
      [{ solflare: { isSolflare: true }, bitgetWallet: { solana: {} }, exodus: { solana: {} } }, ['solana:Solflare:☀️', 'solana:Exodus:🅔', 'solana:Bitget Wallet:🔶']],
      [{}, []],
    ];
    for (const [globals, expected] of cases) {
      const r = await call((g) => {
        const names = ['ethereum', 'solana', 'phantom', 'solflare', 'backpack', 'xnft', 'glow', 'glowSolana', 'coinbaseSolana',
          'braveSolana', 'magicEden', 'trustwallet', 'nightly', 'exodus', 'okxwallet', 'bitkeep', 'bitgetWallet'];
        const saved = names.map((n) => Object.getOwnPropertyDescriptor(window, n));
        try {
          names.forEach((n) => { delete window[n]; });
          Object.assign(window, g);
          return window.TVWallet.detectWallets().map((e) => `${e.type}:${e.name}:${e.icon}`);
        } finally {
          names.forEach((n, i) => { delete window[n]; if (saved[i]) Object.defineProperty(window, n, saved[i]); });
        }
      }, globals);
      assert.deepEqual(r.value, expected, JSON.stringify(globals));
    }
  });

  test('detection with retry: nine looks over two seconds when nothing comes, the fourth look finds a late wallet', async () => {
    // Page time is counted by the waits the connector asks for, so a busy machine cannot skew it.
    const r = await call(async () => {
      const saved = Object.getOwnPropertyDescriptor(window, 'ethereum');
      const realTimeout = window.setTimeout;
      const run = async (injectAtMs) => {
        let now = 0;
        let looks = 0;
        window.setTimeout = (fn, ms) => { now += ms || 0; return realTimeout(fn, 0); };
        Object.defineProperty(window, 'ethereum', {
          configurable: true,
          get() { looks++; return now >= injectAtMs ? { isMetaMask: true } : undefined; },
        });
        try {
          const found = await window.TVWallet.detectWalletsWithRetry(8, 250);
          return { looks, found: found.map((e) => e.name), ms: now };
        } finally {
          window.setTimeout = realTimeout;
        }
      };
      try {
        return [await run(Infinity), await run(600)];
      } finally {
        Object.defineProperty(window, 'ethereum', saved);
      }
    });
    assert.deepEqual(r.value, [{ looks: 9, found: [], ms: 2000 }, { looks: 4, found: ['MetaMask'], ms: 750 }]);
  });

  test('errors before anything is connected', async () => {
    const r = await call(async () => {
      const w = window.TVWallet;
      const out = {};
      const attempt = async (name, fn) => { try { await fn(); out[name] = 'resolved'; } catch (e) { out[name] = e.message; } };
      await attempt('sendETH', () => w.sendETH('0x0000000000000000000000000000000000000001', 1));
      await attempt('sendERC20', () => w.sendERC20('0x0000000000000000000000000000000000000001', 1));
      await attempt('send', () => w.send('0x0000000000000000000000000000000000000001', 1, 'USDC'));
      await attempt('switchSolana', () => w.switchChain('solana'));
      await attempt('switchUnknown', () => w.switchChain('toString'));
      // Only the legacy global of one wallet: it is listed, but connects through none of the three.
      window.solana = { isPhantom: true };
      out.listed = w.detectWallets().filter((e) => e.type === 'solana').map((e) => e.name);
      await attempt('connectSolana', () => w.connectSolana());
      delete window.solana;
      const eth = window.ethereum;
      delete window.ethereum;
      await attempt('connectEVM', () => w.connectEVM());
      window.ethereum = eth;
      out.balances = [await w.getEVMBalance(), await w.getEVMUSDCBalance(), await w.getSOLBalance()];
      return out;
    });
    assert.deepEqual(r.value, {
      sendETH: 'EVM wallet not connected',
      sendERC20: 'EVM wallet not connected',
      send: 'No wallet connected',
      switchSolana: 'Invalid chain',
      switchUnknown: 'Invalid chain',
      listed: ['Phantom'],
      connectSolana: 'No Solana wallet detected',
      connectEVM: 'No EVM wallet detected',
      balances: [null, null, null],
    });
  });

  test('connecting follows the wallet: state, listener, account changes, and an empty account list disconnects both kinds', async () => {
    const r = await call(async (user) => {
      const w = window.TVWallet;
      const seen = [];
      w.onStateChange = (s) => seen.push(`${s.type}:${s.chain}:${s.shortAddress}`);
      const connected = await w.connectEVM();
      const state = w.getState();
      window.ethereum._setAccounts(['0x00000000000000000000000000000000000000aa']);
      const afterSwitch = w.getState().address;
      window.ethereum._setAccounts([user]);
      // A Solana wallet connected after the EVM one: the EVM wallet's empty list still disconnects all.
      window.phantom = { solana: { connect: async () => ({ publicKey: { toBase58: () => '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU' } }), disconnect: async () => {}, on() {} } };
      await w.connectSolana();
      const solState = w.getState();
      window.ethereum._setAccounts([]);
      const final = w.getState();
      delete window.phantom;
      window.ethereum._state.accounts = [user];
      await w.connectEVM();
      return { connected, state, afterSwitch, solState, final, seen };
    }, user);
    const v = r.value;
    assert.deepEqual(v.connected, { address: user, chain: 'Base', type: 'evm' });
    assert.deepEqual(v.state, { connected: true, type: 'evm', address: user, chain: 'Base', shortAddress: `${user.slice(0, 6)}...${user.slice(-4)}` });
    assert.equal(v.afterSwitch, '0x00000000000000000000000000000000000000aa');
    assert.deepEqual(v.solState, { connected: true, type: 'solana', address: '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU', chain: 'Solana', shortAddress: '7xKXtg...gAsU' });
    assert.deepEqual(v.final, { connected: false, type: null, address: null, chain: null, shortAddress: '' });
    const short = `${user.slice(0, 6)}...${user.slice(-4)}`;
    assert.deepEqual(v.seen, [
      `evm:Base:${short}`, 'evm:Base:0x0000...00aa', `evm:Base:${short}`, 'solana:Solana:7xKXtg...gAsU', 'null:null:', `evm:Base:${short}`,
    ]);
    const balance = await call(() => window.TVWallet.getEVMBalance());
    assert.equal(balance.value, ethers.formatEther(await chain.balance(user)));
  });

  test('a native transfer sends netAmount to the recipient and feeAmount to the fee wallet, as two transactions', async () => {
    const before = await Promise.all([recipient, feeWallet].map((a) => chain.balance(a)));
    const r = await transfer('sendETH', recipient, 2);
    assert.equal(r.error, undefined, r.error);
    const after = await Promise.all([recipient, feeWallet].map((a) => chain.balance(a)));
    assert.equal(after[0] - before[0], wei('1.98'));
    assert.equal(after[1] - before[1], wei('0.02'));
    assert.deepEqual(r.value.fee, { feePercent: 1, feeAmount: 0.02, netAmount: 1.98, feeWallets: { evm: feeWallet, solana: '' } });
    assert.equal(r.value.chain, 'Base');
    assert.equal(r.value.hashes.length, 2);
    assert.deepEqual([r.value.hashes[0], r.value.hashes[1]], [r.value.hash, r.value.feeHash]);
    const txs = await Promise.all(r.value.hashes.map((h) => chain.provider.getTransaction(h)));
    assert.deepEqual(txs.map((t) => [t.from.toLowerCase(), t.to.toLowerCase()]), [[user, recipient], [user, feeWallet]].map((pair) => pair.map((a) => a.toLowerCase())));
  });

  test('a token transfer moves exact base units by the token\'s decimals, and 40 decimals count as 6', async () => {
    for (const [token, amount, net, fee] of [
      [token6, 12.5, 12375000n, 125000n],
      [token40, 1.5, 1485000n, 15000n],
    ]) {
      const before = await tokenBalances(token);
      const r = await transfer('sendERC20', recipient, amount, 'base', await token.getAddress());
      assert.equal(r.error, undefined, r.error);
      const after = await tokenBalances(token);
      assert.deepEqual([after[0] - before[0], after[1] - before[1]], [net, fee], `amount ${amount}`);
      assert.equal(r.value.hashes.length, 2);
      assert.equal(r.value.chain, 'Base');
    }
  });

  test('a fee of 0.000001 is not sent, and a fee service that cannot be reached leaves the whole amount to the recipient', async () => {
    const token = await token6.getAddress();
    for (const [method, args] of [['sendETH', [recipient, 0.0001]], ['sendERC20', [recipient, 0.0001, 'base', token]]]) {
      const eth = await chain.balance(feeWallet);
      const tok = await token6.balanceOf(feeWallet);
      const r = await transfer(method, ...args);
      assert.equal(r.error, undefined, r.error);
      assert.equal(r.value.fee.feeAmount, 0.000001);
      assert.deepEqual(r.value.hashes, [r.value.hash], `${method}: one transaction`);
      assert.equal(await chain.balance(feeWallet), eth);
      assert.equal(await token6.balanceOf(feeWallet), tok);
    }

    await page.route('**/api/fee?**', (route) => route.abort());
    try {
      const before = await Promise.all([recipient, feeWallet].map((a) => chain.balance(a)));
      const r = await transfer('sendETH', recipient, 10);
      assert.equal(r.error, undefined, r.error);
      const after = await Promise.all([recipient, feeWallet].map((a) => chain.balance(a)));
      assert.deepEqual([after[0] - before[0], after[1] - before[1]], [wei('10'), 0n]);
      assert.deepEqual(r.value.fee, { feePercent: 0, feeAmount: 0, netAmount: 10, feeWallets: { evm: '', solana: '' } });
      assert.deepEqual(r.value.hashes, [r.value.hash]);
    } finally {
      await page.unroute('**/api/fee?**');
    }
  });

  test('a chain the wallet lacks is added on 4902; native coins then go out on the wallet\'s chain', async () => {
    const token = await token6.getAddress();
    const before = await tokenBalances(token6);
    const r = await transfer('sendERC20', recipient, 1, 'polygon', token);
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.value.chain, 'Polygon');
    const after = await tokenBalances(token6);
    assert.deepEqual([after[0] - before[0], after[1] - before[1]], [990000n, 10000n]);
    const wallet = await page.evaluate(() => ({ added: window.ethereum._state.added, switches: window.ethereum._state.switches, state: window.TVWallet.getState() }));
    assert.deepEqual(wallet.added, [{
      chainId: '0x89',
      chainName: 'Polygon',
      nativeCurrency: { name: 'POL', symbol: 'POL', decimals: 18 },
      rpcUrls: ['https://polygon-rpc.com'],
      blockExplorerUrls: ['https://polygonscan.com'],
    }]);
    assert.deepEqual(wallet.switches, ['0x89']);

    // "ETH" on Polygon is the chain's own coin.
    const eth = await chain.balance(recipient);
    const native = await transfer('send', recipient, 0.5, 'ETH', 'base');
    assert.equal(native.error, undefined, native.error);
    assert.equal(native.value.chain, 'Polygon');
    assert.equal(await chain.balance(recipient) - eth, wei('0.495'));

    const errors = await call(async () => {
      const w = window.TVWallet;
      const out = [];
      for (const args of [['DOGE', 'polygon'], ['usdt', 'base']]) {
        try { await w.send('0x0000000000000000000000000000000000000001', 1, ...args); out.push('resolved'); } catch (e) { out.push(e.message); }
      }
      // A wallet on a chain outside the table.
      window.ethereum._state.chainId = '0x539';
      window.ethereum._emit('chainChanged', '0x539');
      const chainName = w.getState().chain;
      try { await w.sendERC20('0x0000000000000000000000000000000000000001', 1); out.push('resolved'); } catch (e) { out.push(e.message); }
      await w.switchChain('base');
      return { out, chainName, back: w.getState().chain };
    });
    assert.deepEqual(errors.value, {
      out: ['Unsupported EVM token DOGE on chain polygon', 'Unsupported EVM token USDT on chain base', 'Unknown EVM chain'],
      chainName: 'Unknown',
      back: 'Base',
    });
    assert.deepEqual(person.errors, []);
  });
});

/* Tolvar Dize — wallet connector: finds and connects the user's wallets, follows them, reads
   balances and makes transfers. It never holds a key: the wallet signs every transaction. */
(function () {
  'use strict';

  // ===================================================================================
  // Deployment values (filled in from the settings when the site is served or packed)
  // ===================================================================================

  var SOLANA_RPC = '{{dize:solanaRpcUrl}}';
  var FEE_ENDPOINT = '/api/fee';

  // ===================================================================================
  // Chain table, token registries and send options
  // ===================================================================================

  function nativeCurrency(symbol) { return { name: symbol, symbol: symbol, decimals: 18 }; }

  var CHAINS = {
    ethereum: {
      chainId: '0x1', name: 'Ethereum', symbol: 'ETH', decimals: 18,
      usdc: '0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48',
      explorer: '{{dize:explorerTxEthereum}}', addChain: null
    },
    base: {
      chainId: '0x2105', name: 'Base', symbol: 'ETH', decimals: 18,
      usdc: '0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913',
      explorer: '{{dize:explorerTxBase}}',
      addChain: { chainName: 'Base', nativeCurrency: nativeCurrency('ETH'), rpcUrls: ['{{dize:chainRpcBase}}'], blockExplorerUrls: ['{{dize:chainExplorerBase}}'] }
    },
    polygon: {
      chainId: '0x89', name: 'Polygon', symbol: 'POL', decimals: 18,
      usdc: '0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359',
      explorer: '{{dize:explorerTxPolygon}}',
      addChain: { chainName: 'Polygon', nativeCurrency: nativeCurrency('POL'), rpcUrls: ['{{dize:chainRpcPolygon}}'], blockExplorerUrls: ['{{dize:chainExplorerPolygon}}'] }
    },
    arbitrum: {
      chainId: '0xa4b1', name: 'Arbitrum', symbol: 'ETH', decimals: 18,
      usdc: '0xaf88d065e77c8cC2239327C5EDb3A432268e5831',
      explorer: '{{dize:explorerTxArbitrum}}',
      addChain: { chainName: 'Arbitrum One', nativeCurrency: nativeCurrency('ETH'), rpcUrls: ['{{dize:chainRpcArbitrum}}'], blockExplorerUrls: ['{{dize:chainExplorerArbitrum}}'] }
    },
    solana: {
      chainId: null, name: 'Solana', symbol: 'SOL', decimals: 9,
      usdc: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v',
      explorer: '{{dize:explorerTxSolana}}', addChain: null
    }
  };

  var EVM_ERC20 = {
    ethereum: { USDC: '0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48', USDT: '0xdAC17F958D2ee523a2206206994597C13D831ec7' },
    base: { USDC: '0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913' },
    polygon: { USDC: '0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359', USDT: '0xc2132D05D31c914a87C6611C10748AEb04B58e8F' },
    arbitrum: { USDC: '0xaf88d065e77c8cC2239327C5EDb3A432268e5831', USDT: '0xFd086bC7CD5C481DCC9C85ebE478A1C0b69FCbb9' }
  };

  var SPL_TOKENS = {
    USDC: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v',
    USDT: 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB',
    JUP: 'JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN',
    BONK: 'DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263',
    WIF: 'EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm',
    mSOL: 'mSoLzYCxHdYgdzU16g5QSh3i5K3z3KZK7ytfqcJm7So',
    JitoSOL: 'J1toso1uCk3RLmjorhTtrVwY9HJ7X8V9yYac6Y7kGCPn'
  };

  var SEND_OPTIONS_EVM = [
    { sym: 'USDC', label: 'USDC (stablecoin)' },
    { sym: 'USDT', label: 'USDT (stablecoin)' },
    { sym: 'ETH', label: 'ETH (native)', native: true },
    { sym: 'POL', label: 'POL (native)', native: true }
  ];

  var SEND_OPTIONS_SOLANA = [
    { sym: 'USDC', label: 'USDC (stablecoin)' },
    { sym: 'USDT', label: 'USDT (stablecoin)' },
    { sym: 'SOL', label: 'SOL (native)', native: true },
    { sym: 'JUP', label: 'JUP' },
    { sym: 'BONK', label: 'BONK (meme)' },
    { sym: 'WIF', label: 'WIF (meme)' },
    { sym: 'mSOL', label: 'mSOL (liquid staking)' },
    { sym: 'JitoSOL', label: 'JitoSOL (liquid staking)' }
  ];

  [CHAINS, EVM_ERC20, SPL_TOKENS, SEND_OPTIONS_EVM, SEND_OPTIONS_SOLANA].forEach(function deepFreeze(o) {
    Object.keys(o).forEach(function (k) { if (o[k] && typeof o[k] === 'object') deepFreeze(o[k]); });
    Object.freeze(o);
  });

  var ERC20_ABI = [
    'function transfer(address to, uint256 amount) returns (bool)',
    'function balanceOf(address owner) view returns (uint256)',
    'function decimals() view returns (uint8)'
  ];

  var TOKEN_PROGRAM_ID = 'TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA';
  var ASSOCIATED_TOKEN_PROGRAM_ID = 'ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL';
  var MEMO_PROGRAM_ID = 'MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr';
  var LAMPORTS_PER_SOL = 1e9;
  var MIN_NATIVE_FEE = 0.000001;
  var U64_MAX = (BigInt(1) << BigInt(64)) - BigInt(1);

  if (window.Buffer && typeof window.Buffer.from === 'function') {
    console.log('[wallet] Buffer polyfill confirmed:', typeof window.Buffer.from);
  } else {
    console.warn('[wallet] window.Buffer missing — buffer-polyfill.iife.min.js failed to load');
  }

  // ===================================================================================
  // Connector state
  // ===================================================================================

  var evm = { ethereum: null, provider: null, signer: null, address: null, chainId: null };
  var sol = { provider: null, address: null };
  var connectedKind = null;
  var stateListener = null;
  var subscribed = new WeakSet();

  function ethersLib() {
    if (!window.ethers) throw new Error('EVM library not loaded');
    return window.ethers;
  }

  function solanaLib() {
    if (!window.solanaWeb3) throw new Error('Solana library not loaded');
    return window.solanaWeb3;
  }

  function normalizeChainId(id) {
    if (typeof id === 'number' && isFinite(id)) return '0x' + id.toString(16);
    if (typeof id === 'string' && id) {
      var n = /^0x/i.test(id) ? parseInt(id, 16) : parseInt(id, 10);
      if (!isNaN(n)) return '0x' + n.toString(16);
    }
    return null;
  }

  function chainKeyOfId(chainId) {
    var keys = Object.keys(CHAINS);
    for (var i = 0; i < keys.length; i++) if (CHAINS[keys[i]].chainId === chainId) return keys[i];
    return null;
  }

  function chainNameOfId(chainId) {
    var key = chainKeyOfId(chainId);
    return key ? CHAINS[key].name : 'Unknown';
  }

  function shortAddress(address) {
    if (!address) return '';
    var text = String(address);
    return text.slice(0, 6) + '...' + text.slice(-4);
  }

  function getState() {
    var address = connectedKind === 'evm' ? evm.address : connectedKind === 'solana' ? sol.address : null;
    var chain = connectedKind === 'evm' ? chainNameOfId(evm.chainId) : connectedKind === 'solana' ? 'Solana' : null;
    return {
      connected: connectedKind !== null,
      type: connectedKind,
      address: address || null,
      chain: chain,
      shortAddress: shortAddress(address)
    };
  }

  function notify() {
    if (typeof stateListener !== 'function') return;
    try {
      stateListener(getState());
    } catch (err) {
      console.warn('[wallet] state listener failed:', err);
    }
  }

  // ===================================================================================
  // Detection
  // ===================================================================================

  var EVM_FLAGS = [
    ['isMetaMask', 'MetaMask', '🦊'],
    ['isCoinbaseWallet', 'Coinbase Wallet', '🔵'],
    ['isRabby', 'Rabby', '🐰'],
    ['isTrust', 'Trust Wallet', '🛡️'],
    ['isBraveWallet', 'Brave Wallet', '🦁']
  ];

  function has(obj, path) {
    var at = obj;
    for (var i = 0; i < path.length; i++) {
      if (at === null || at === undefined) return false;
      at = at[path[i]];
    }
    return !!at;
  }

  var SOLANA_WALLETS = [
    ['Phantom', '👻', function (w) { return has(w, ['phantom', 'solana', 'isPhantom']) || has(w, ['solana', 'isPhantom']); }],
    ['Solflare', '☀️', function (w) { return has(w, ['solflare', 'isSolflare']) || has(w, ['solana', 'isSolflare']); }],
    ['Backpack', '🎒', function (w) { return has(w, ['backpack']) || has(w, ['xnft', 'solana']); }],
    ['Glow', '✨', function (w) { return has(w, ['glow']) || has(w, ['glowSolana']); }],
    ['Coinbase (Solana)', '🔵', function (w) { return has(w, ['coinbaseSolana']); }],
    ['Brave Wallet', '🦁', function (w) { return has(w, ['braveSolana']) || has(w, ['solana', 'isBraveWallet']); }],
    ['Magic Eden', '🪄', function (w) { return has(w, ['magicEden', 'solana']); }],
    ['Trust Wallet', '🛡️', function (w) { return has(w, ['trustwallet', 'solana']) || has(w, ['solana', 'isTrust']); }],
    ['Nightly', '🌙', function (w) { return has(w, ['nightly', 'solana']); }],
    ['Exodus', '🅔', function (w) { return has(w, ['exodus', 'solana']); }],
    ['OKX Wallet', '⬛', function (w) { return has(w, ['okxwallet', 'solana']); }],
    ['Bitget Wallet', '🔶', function (w) { return has(w, ['bitkeep', 'solana']) || has(w, ['bitgetWallet', 'solana']); }]
  ];

  function detectWallets() {
    var list = [];
    var seen = Object.create(null);
    function add(type, name, icon) {
      var id = type + '\n' + name;
      if (seen[id]) return;
      seen[id] = true;
      list.push({ type: type, name: name, icon: icon });
    }
    var eth = window.ethereum;
    if (eth) {
      var providers = Array.isArray(eth.providers) ? eth.providers : [eth];
      providers.forEach(function (p) {
        if (!p) return;
        for (var i = 0; i < EVM_FLAGS.length; i++) {
          if (p[EVM_FLAGS[i][0]]) { add('evm', EVM_FLAGS[i][1], EVM_FLAGS[i][2]); return; }
        }
        add('evm', 'EVM Wallet', '⬡');
      });
    }
    var solanaListed = false;
    SOLANA_WALLETS.forEach(function (entry) {
      if (entry[2](window)) { add('solana', entry[0], entry[1]); solanaListed = true; }
    });
    if (window.solana && !solanaListed) add('solana', 'Solana Wallet', '◎');
    return list;
  }

  function delay(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // Extensions inject their providers a little after the page starts.
  async function detectWalletsWithRetry(maxTries, delayMs) {
    var tries = maxTries === undefined ? 6 : maxTries;
    var wait = delayMs === undefined ? 250 : delayMs;
    for (var i = 0; i < tries; i++) {
      var found = detectWallets();
      if (found.length) return found;
      await delay(wait);
    }
    return detectWallets();
  }

  // ===================================================================================
  // Connecting, following and disconnecting
  // ===================================================================================

  function refreshSigner() {
    var provider = evm.provider;
    var address = evm.address;
    if (!provider || !address) return;
    provider.getSigner(address).then(function (signer) {
      if (evm.provider === provider && evm.address === address) evm.signer = signer;
    }, function (err) { console.warn('[wallet] signer refresh failed:', err && err.message); });
  }

  function subscribeEVM(eth) {
    if (subscribed.has(eth) || typeof eth.on !== 'function') return;
    subscribed.add(eth);
    eth.on('accountsChanged', function (accounts) {
      if (Array.isArray(accounts) && accounts.length) {
        evm.address = accounts[0];
        refreshSigner();
        notify();
      } else {
        disconnect();
      }
    });
    eth.on('chainChanged', function (chainId) {
      evm.chainId = normalizeChainId(chainId);
      if (evm.ethereum) evm.provider = new (ethersLib().BrowserProvider)(evm.ethereum);
      refreshSigner();
      notify();
    });
  }

  async function connectEVM() {
    var eth = window.ethereum;
    if (!eth) throw new Error('No EVM wallet detected');
    var ethers = ethersLib();
    var accounts = await eth.request({ method: 'eth_requestAccounts' });
    if (!Array.isArray(accounts) || !accounts.length) throw new Error('The wallet shared no account');
    var chainId = normalizeChainId(await eth.request({ method: 'eth_chainId' }));
    var provider = new ethers.BrowserProvider(eth);
    var signer = await provider.getSigner(accounts[0]);
    evm.ethereum = eth;
    evm.address = accounts[0];
    evm.chainId = chainId;
    evm.provider = provider;
    evm.signer = signer;
    connectedKind = 'evm';
    subscribeEVM(eth);
    notify();
    return { address: evm.address, chain: chainNameOfId(chainId), type: 'evm' };
  }

  function solanaProvider() {
    return (window.phantom && window.phantom.solana) || window.solflare || window.backpack || null;
  }

  function keyText(key) {
    if (!key) return null;
    if (typeof key.toBase58 === 'function') return key.toBase58();
    return typeof key === 'string' ? key : String(key);
  }

  function subscribeSolana(provider) {
    if (subscribed.has(provider) || typeof provider.on !== 'function') return;
    subscribed.add(provider);
    provider.on('accountChanged', function (key) {
      if (key) {
        sol.address = keyText(key);
        notify();
      } else {
        disconnect();
      }
    });
  }

  async function connectSolana() {
    var provider = solanaProvider();
    if (!provider) throw new Error('No Solana wallet detected');
    var answer = await provider.connect();
    // Some wallets resolve to nothing and keep the key on the provider instead.
    var address = keyText((answer && answer.publicKey) || provider.publicKey);
    if (!address) throw new Error('The wallet shared no account');
    sol.provider = provider;
    sol.address = address;
    connectedKind = 'solana';
    subscribeSolana(provider);
    notify();
    return { address: address, chain: 'Solana', type: 'solana' };
  }

  function disconnect() {
    var provider = sol.provider;
    if (provider && typeof provider.disconnect === 'function') {
      try {
        var pending = provider.disconnect();
        if (pending && typeof pending.catch === 'function') pending.catch(function () {});
      } catch (e) { /* the wallet may already be gone */ }
    }
    evm.ethereum = evm.provider = evm.signer = evm.address = evm.chainId = null;
    sol.provider = sol.address = null;
    connectedKind = null;
    notify();
  }

  async function switchChain(chainKey) {
    var chain = Object.prototype.hasOwnProperty.call(CHAINS, chainKey) ? CHAINS[chainKey] : null;
    if (!chain || !chain.chainId) throw new Error('Invalid chain');
    var eth = evm.ethereum || window.ethereum;
    if (!eth) throw new Error('No EVM wallet detected');
    try {
      await eth.request({ method: 'wallet_switchEthereumChain', params: [{ chainId: chain.chainId }] });
    } catch (err) {
      var code = err && (err.code !== undefined ? err.code : err.data && err.data.originalError && err.data.originalError.code);
      if (code !== 4902 || !chain.addChain) throw err;
      var a = chain.addChain;
      await eth.request({
        method: 'wallet_addEthereumChain',
        params: [{
          chainId: chain.chainId,
          chainName: a.chainName,
          nativeCurrency: { name: a.nativeCurrency.name, symbol: a.nativeCurrency.symbol, decimals: a.nativeCurrency.decimals },
          rpcUrls: a.rpcUrls.slice(),
          blockExplorerUrls: a.blockExplorerUrls.slice()
        }]
      });
    }
  }

  // ===================================================================================
  // Balances and explorer links
  // ===================================================================================

  async function getEVMBalance() {
    if (!evm.provider || !evm.address) return null;
    var wei = await evm.provider.getBalance(evm.address);
    return ethersLib().formatEther(wei);
  }

  async function getEVMUSDCBalance(chainKey) {
    if (!evm.provider || !evm.address) return null;
    var key = chainKey || chainKeyOfId(evm.chainId);
    var chain = key && Object.prototype.hasOwnProperty.call(CHAINS, key) ? CHAINS[key] : null;
    if (!chain || !chain.chainId || !chain.usdc) return null;
    var ethers = ethersLib();
    var token = new ethers.Contract(chain.usdc, ERC20_ABI, evm.provider);
    return ethers.formatUnits(await token.balanceOf(evm.address), 6);
  }

  function connection() {
    var web3 = solanaLib();
    return new web3.Connection(SOLANA_RPC, 'confirmed');
  }

  async function getSOLBalance() {
    if (!sol.address) return null;
    var web3 = solanaLib();
    var lamports = await connection().getBalance(new web3.PublicKey(sol.address));
    return (lamports / LAMPORTS_PER_SOL).toFixed(4);
  }

  function getExplorerUrl(hash, chainName) {
    var keys = Object.keys(CHAINS);
    var prefix = CHAINS.base.explorer;
    for (var i = 0; i < keys.length; i++) {
      if (CHAINS[keys[i]].name === chainName) { prefix = CHAINS[keys[i]].explorer; break; }
    }
    return prefix + String(hash);
  }

  // ===================================================================================
  // Amounts
  // ===================================================================================

  // The number's shortest decimal form, written out without an exponent.
  function decimalDigits(value) {
    var text = String(value).toLowerCase();
    if (!/^\d+(\.\d+)?(e[+-]?\d+)?$/.test(text)) throw new Error('Invalid amount: ' + value);
    var parts = text.split('e');
    var shift = parts[1] ? parseInt(parts[1], 10) : 0;
    var pieces = parts[0].split('.');
    var digits = pieces[0] + (pieces[1] || '');
    var point = pieces[0].length + shift;
    if (point <= 0) {
      digits = new Array(1 - point + 1).join('0') + digits;
      point = 1;
    } else if (point > digits.length) {
      digits += new Array(point - digits.length + 1).join('0');
    }
    return { int: digits.slice(0, point), frac: digits.slice(point) };
  }

  // round(value × 10^decimals) as a whole number of base units, computed on the decimal digits.
  function toBaseUnits(value, decimals) {
    var d = decimalDigits(value);
    var frac = (d.frac + new Array(decimals + 2).join('0')).slice(0, decimals + 1);
    var units = BigInt(d.int + frac.slice(0, decimals));
    if (Number(frac.charAt(decimals)) >= 5) units += BigInt(1);
    return units;
  }

  // The same value as decimal text with exactly `decimals` places, for the unit parsers.
  function decimalText(value, decimals) {
    var units = toBaseUnits(value, decimals).toString();
    if (!decimals) return units;
    units = new Array(decimals + 2 - Math.min(units.length, decimals + 1)).join('0') + units;
    return units.slice(0, -decimals) + '.' + units.slice(-decimals);
  }

  function checkAmount(amount) {
    if (typeof amount !== 'number' || !isFinite(amount) || amount <= 0) throw new Error('Transfer amount must be positive');
  }

  function noFee(amount) {
    return { feePercent: 0, feeAmount: 0, netAmount: amount, feeWallets: { evm: '', solana: '' } };
  }

  function isAmount(n) { return typeof n === 'number' && isFinite(n) && n >= 0; }

  async function fetchFee(amount) {
    try {
      var res = await fetch(FEE_ENDPOINT + '?amount=' + encodeURIComponent(String(amount)), { credentials: 'same-origin' });
      if (!res.ok) throw new Error('fee request answered ' + res.status);
      var body = await res.json();
      if (!body || !isAmount(body.feeAmount) || !isAmount(body.netAmount)) throw new Error('malformed fee record');
      var wallets = body.feeWallets && typeof body.feeWallets === 'object' ? body.feeWallets : {};
      return {
        feePercent: isAmount(body.feePercent) ? body.feePercent : 0,
        feeAmount: body.feeAmount,
        netAmount: body.netAmount,
        feeWallets: {
          evm: typeof wallets.evm === 'string' ? wallets.evm : '',
          solana: typeof wallets.solana === 'string' ? wallets.solana : ''
        }
      };
    } catch (err) {
      console.warn('[wallet] fee unavailable, sending the full amount:', err && err.message);
      return noFee(amount);
    }
  }

  // Without a fee wallet of the sending kind nobody could receive the fee: the recipient gets it all.
  async function feeFor(amount, kind) {
    var fee = await fetchFee(amount);
    if (!fee.feeWallets[kind]) return Object.assign(noFee(amount), { feeWallets: fee.feeWallets });
    return fee;
  }

  // ===================================================================================
  // EVM transfers
  // ===================================================================================

  function evmReceipt(tx, feeTx, chainName, fee) {
    var receipt = {
      hash: tx.hash,
      hashes: feeTx ? [tx.hash, feeTx.hash] : [tx.hash],
      chain: chainName,
      fee: fee,
      wait: function () {
        return tx.wait().then(function (mined) {
          if (!mined || mined.status !== 1) throw new Error('Transaction failed');
          return mined;
        });
      }
    };
    if (feeTx) receipt.feeHash = feeTx.hash;
    return receipt;
  }

  async function sendFeeTransfer(send) {
    try {
      return await send();
    } catch (err) {
      console.warn('Fee transfer failed:', err && (err.shortMessage || err.message) || err);
      return null;
    }
  }

  async function sendETH(to, amount) {
    if (!evm.signer) throw new Error('EVM wallet not connected');
    checkAmount(amount);
    var ethers = ethersLib();
    var signer = evm.signer;
    var fee = await feeFor(amount, 'evm');
    var tx = await signer.sendTransaction({ to: to, value: ethers.parseEther(decimalText(fee.netAmount, 18)) });
    var feeTx = null;
    if (fee.feeWallets.evm && fee.feeAmount > MIN_NATIVE_FEE) {
      feeTx = await sendFeeTransfer(function () {
        return signer.sendTransaction({ to: fee.feeWallets.evm, value: ethers.parseEther(decimalText(fee.feeAmount, 18)) });
      });
    }
    return evmReceipt(tx, feeTx, chainNameOfId(evm.chainId), fee);
  }

  async function tokenDecimals(token) {
    try {
      var d = Number(await token.decimals());
      return Number.isInteger(d) && d >= 0 && d <= 36 ? d : 6;
    } catch (err) {
      return 6;
    }
  }

  async function sendERC20(to, amount, chainKey, contractAddress) {
    if (!evm.signer) throw new Error('EVM wallet not connected');
    checkAmount(amount);
    var ethers = ethersLib();
    var key = chainKey && Object.prototype.hasOwnProperty.call(CHAINS, chainKey) && CHAINS[chainKey].chainId
      ? chainKey : chainKeyOfId(evm.chainId);
    if (!key) throw new Error('Unknown EVM chain');
    var chain = CHAINS[key];
    var contract = contractAddress || chain.usdc;
    if (!contract) throw new Error('No ERC-20 contract for this chain');
    if (evm.chainId !== chain.chainId) {
      await switchChain(key);
      // The wallet's chain event may come later (or never): follow the switch before sending.
      evm.chainId = chain.chainId;
      evm.provider = new ethers.BrowserProvider(evm.ethereum);
      evm.signer = await evm.provider.getSigner(evm.address);
    }
    var signer = evm.signer;
    var fee = await feeFor(amount, 'evm');
    var token = new ethers.Contract(contract, ERC20_ABI, signer);
    var decimals = await tokenDecimals(token);
    var tx = await token.transfer(to, ethers.parseUnits(decimalText(fee.netAmount, decimals), decimals));
    var feeTx = null;
    if (fee.feeWallets.evm && fee.feeAmount > MIN_NATIVE_FEE) {
      feeTx = await sendFeeTransfer(function () {
        return token.transfer(fee.feeWallets.evm, ethers.parseUnits(decimalText(fee.feeAmount, decimals), decimals));
      });
    }
    return evmReceipt(tx, feeTx, chain.name, fee);
  }

  // ===================================================================================
  // Solana transfers
  // ===================================================================================

  function requireSolana() {
    if (!sol.provider || !sol.address) throw new Error('Solana wallet not connected');
  }

  function confirmation(conn, signature, latest) {
    return function () {
      return conn.confirmTransaction({
        signature: signature,
        blockhash: latest.blockhash,
        lastValidBlockHeight: latest.lastValidBlockHeight
      }, 'confirmed').then(function (result) {
        var err = result && result.value && result.value.err;
        if (err) throw new Error('Transaction failed: ' + JSON.stringify(err));
        return result;
      }, function (err) {
        // A status that was already settled comes back as the chain's bare error value.
        if (err instanceof Error) throw err;
        throw new Error('Transaction failed: ' + JSON.stringify(err));
      });
    };
  }

  function signatureOf(answer) {
    if (typeof answer === 'string') return answer;
    if (answer && typeof answer.signature === 'string') return answer.signature;
    return null;
  }

  // The wallet signs; a signed transaction goes out through the endpoint, a text is the signature
  // of a transaction the wallet submitted itself.
  async function signAndSubmit(provider, tx, conn, preferWalletSend, sendOptions) {
    if (preferWalletSend && typeof provider.signAndSendTransaction === 'function') {
      var answer = await provider.signAndSendTransaction(tx);
      var signature = signatureOf(answer);
      if (!signature) throw new Error('Unexpected signAndSendTransaction result: ' + JSON.stringify(answer));
      return signature;
    }
    if (typeof provider.signTransaction === 'function') {
      var signed = await provider.signTransaction(tx);
      if (typeof signed === 'string') return signed;
      if (signed && typeof signed.serialize === 'function') return conn.sendRawTransaction(signed.serialize(), sendOptions);
      throw new Error('Wallet returned unrecognized signTransaction result');
    }
    throw new Error('Wallet exposes neither signAndSendTransaction nor signTransaction');
  }

  function solanaAmount(value, decimals) {
    var raw = toBaseUnits(Math.max(0, value), decimals);
    if (raw > U64_MAX) throw new Error('Transfer amount is too large');
    return raw;
  }

  async function sendSOL(to, amount) {
    requireSolana();
    checkAmount(amount);
    var web3 = solanaLib();
    var provider = sol.provider;
    var from = new web3.PublicKey(sol.address);
    var fee = await feeFor(amount, 'solana');
    var lamports = Math.round(fee.netAmount * LAMPORTS_PER_SOL);
    if (!(lamports > 0)) throw new Error('Transfer amount must be positive');
    var tx = new web3.Transaction();
    tx.add(web3.SystemProgram.transfer({ fromPubkey: from, toPubkey: new web3.PublicKey(to), lamports: lamports }));
    if (fee.feeWallets.solana && fee.feeAmount > MIN_NATIVE_FEE) {
      tx.add(web3.SystemProgram.transfer({
        fromPubkey: from,
        toPubkey: new web3.PublicKey(fee.feeWallets.solana),
        lamports: Math.round(fee.feeAmount * LAMPORTS_PER_SOL)
      }));
    }
    var conn = connection();
    var latest = await conn.getLatestBlockhash('confirmed');
    tx.feePayer = from;
    tx.recentBlockhash = latest.blockhash;
    var signature = await signAndSubmit(provider, tx, conn, false);
    return { hash: signature, chain: 'Solana', fee: fee, wait: confirmation(conn, signature, latest) };
  }

  function associatedTokenAddress(web3, owner, mint) {
    return web3.PublicKey.findProgramAddressSync(
      [owner.toBytes(), new web3.PublicKey(TOKEN_PROGRAM_ID).toBytes(), mint.toBytes()],
      new web3.PublicKey(ASSOCIATED_TOKEN_PROGRAM_ID))[0];
  }

  function createAssociatedIdempotent(web3, payer, account, owner, mint) {
    return new web3.TransactionInstruction({
      programId: new web3.PublicKey(ASSOCIATED_TOKEN_PROGRAM_ID),
      keys: [
        { pubkey: payer, isSigner: true, isWritable: true },
        { pubkey: account, isSigner: false, isWritable: true },
        { pubkey: owner, isSigner: false, isWritable: false },
        { pubkey: mint, isSigner: false, isWritable: false },
        { pubkey: web3.SystemProgram.programId, isSigner: false, isWritable: false },
        { pubkey: new web3.PublicKey(TOKEN_PROGRAM_ID), isSigner: false, isWritable: false }
      ],
      data: Uint8Array.of(1)
    });
  }

  function transferChecked(web3, source, mint, destination, owner, raw, decimals) {
    var data = new Uint8Array(10);
    data[0] = 12;
    new DataView(data.buffer).setBigUint64(1, raw, true);
    data[9] = decimals;
    return new web3.TransactionInstruction({
      programId: new web3.PublicKey(TOKEN_PROGRAM_ID),
      keys: [
        { pubkey: source, isSigner: false, isWritable: true },
        { pubkey: mint, isSigner: false, isWritable: false },
        { pubkey: destination, isSigner: false, isWritable: true },
        { pubkey: owner, isSigner: true, isWritable: false }
      ],
      data: data
    });
  }

  async function mintDecimals(conn, mint) {
    try {
      var info = await conn.getParsedAccountInfo(mint);
      var d = info && info.value && info.value.data && info.value.data.parsed &&
        info.value.data.parsed.info && info.value.data.parsed.info.decimals;
      return typeof d === 'number' && Number.isInteger(d) && d >= 0 && d <= 255 ? d : 6;
    } catch (err) {
      return 6;
    }
  }

  async function sendSPLToken(to, amount, mintAddress) {
    requireSolana();
    checkAmount(amount);
    var web3 = solanaLib();
    var provider = sol.provider;
    var owner = new web3.PublicKey(sol.address);
    var mint = new web3.PublicKey(mintAddress || SPL_TOKENS.USDC);
    var recipient = new web3.PublicKey(to);
    var conn = connection();
    var decimals = await mintDecimals(conn, mint);
    var fee = await feeFor(amount, 'solana');
    var rawNet = solanaAmount(fee.netAmount, decimals);
    var rawFee = solanaAmount(fee.feeAmount, decimals);
    if (rawNet <= BigInt(0)) throw new Error('Transfer amount must be positive');

    var source = associatedTokenAddress(web3, owner, mint);
    var destination = associatedTokenAddress(web3, recipient, mint);
    var tx = new web3.Transaction();
    tx.add(createAssociatedIdempotent(web3, owner, destination, recipient, mint));
    tx.add(transferChecked(web3, source, mint, destination, owner, rawNet, decimals));
    if (fee.feeWallets.solana && rawFee > BigInt(0)) {
      var feeOwner = new web3.PublicKey(fee.feeWallets.solana);
      var feeAccount = associatedTokenAddress(web3, feeOwner, mint);
      tx.add(createAssociatedIdempotent(web3, owner, feeAccount, feeOwner, mint));
      tx.add(transferChecked(web3, source, mint, feeAccount, owner, rawFee, decimals));
    }
    var latest = await conn.getLatestBlockhash('confirmed');
    tx.feePayer = owner;
    tx.recentBlockhash = latest.blockhash;
    var signature = await signAndSubmit(provider, tx, conn, false, { skipPreflight: false, maxRetries: 3 });
    return { hash: signature, chain: 'Solana', fee: fee, wait: confirmation(conn, signature, latest) };
  }

  async function sendSOLWithMemo(to, amount, memo) {
    requireSolana();
    if (typeof memo !== 'string' || memo === '') throw new Error('Memo required');
    if (!window.Buffer || typeof window.Buffer.from !== 'function') {
      throw new Error('Buffer polyfill not loaded — /js/lib/buffer-polyfill.iife.min.js failed to load (try hard-refresh, check Network tab)');
    }
    var web3 = solanaLib();
    var provider = sol.provider;
    var from = new web3.PublicKey(sol.address);
    var tx = new web3.Transaction();
    tx.add(new web3.TransactionInstruction({
      programId: new web3.PublicKey(MEMO_PROGRAM_ID),
      keys: [],
      data: window.Buffer.from(memo, 'utf8')
    }));
    tx.add(web3.SystemProgram.transfer({
      fromPubkey: from,
      toPubkey: new web3.PublicKey(to),
      lamports: Math.round(amount * LAMPORTS_PER_SOL)
    }));
    var conn = connection();
    var latest = await conn.getLatestBlockhash('confirmed');
    tx.feePayer = from;
    tx.recentBlockhash = latest.blockhash;
    var signature = await signAndSubmit(provider, tx, conn, true);
    return { signature: signature, link: CHAINS.solana.explorer + signature, wait: confirmation(conn, signature, latest) };
  }

  // A transaction built elsewhere (a swap settlement), handed over in base64: the wallet signs it.
  async function signAndSendRaw(base64Tx) {
    requireSolana();
    if (typeof base64Tx !== 'string' || base64Tx === '') throw new Error('Serialized transaction required');
    var web3 = solanaLib();
    var bytes;
    try {
      var bin = atob(base64Tx.trim());
      bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    } catch (err) {
      throw new Error('Serialized transaction is not valid base64');
    }
    var tx;
    try {
      tx = web3.VersionedTransaction.deserialize(bytes);
    } catch (err) {
      throw new Error('Serialized transaction could not be read: ' + (err && err.message));
    }
    return signAndSubmit(sol.provider, tx, connection(), true);
  }

  // ===================================================================================
  // Routing a transfer
  // ===================================================================================

  function lookUp(registry, symbol) {
    if (!registry) return null;
    var upper = String(symbol).toUpperCase();
    var keys = Object.keys(registry);
    for (var i = 0; i < keys.length; i++) if (keys[i].toUpperCase() === upper) return registry[keys[i]];
    return null;
  }

  async function send(to, amount, token, chainKey) {
    var symbol = String(token == null ? '' : token);
    var upper = symbol.toUpperCase();
    if (connectedKind === 'evm') {
      if (upper === 'ETH' || upper === 'POL') return sendETH(to, amount);
      var key = chainKey || chainKeyOfId(evm.chainId);
      var contract = lookUp(EVM_ERC20[key], symbol) || (upper === 'USDC' && key && CHAINS[key] && CHAINS[key].chainId ? CHAINS[key].usdc : null);
      if (!contract) throw new Error('Unsupported EVM token ' + upper + ' on chain ' + key);
      return sendERC20(to, amount, key, contract);
    }
    if (connectedKind === 'solana') {
      if (upper === 'SOL') return sendSOL(to, amount);
      var mint = lookUp(SPL_TOKENS, symbol);
      if (!mint) throw new Error('Unsupported Solana token: ' + upper);
      return sendSPLToken(to, amount, mint);
    }
    throw new Error('No wallet connected');
  }

  // ===================================================================================
  // The connector object
  // ===================================================================================

  var api = {
    CHAINS: CHAINS,
    EVM_ERC20: EVM_ERC20,
    SPL_TOKENS: SPL_TOKENS,
    SEND_OPTIONS_EVM: SEND_OPTIONS_EVM,
    SEND_OPTIONS_SOLANA: SEND_OPTIONS_SOLANA,
    detectWallets: detectWallets,
    detectWalletsWithRetry: detectWalletsWithRetry,
    connectEVM: connectEVM,
    connectSolana: connectSolana,
    disconnect: disconnect,
    switchChain: switchChain,
    getEVMBalance: getEVMBalance,
    getEVMUSDCBalance: getEVMUSDCBalance,
    getSOLBalance: getSOLBalance,
    getState: getState,
    shortAddress: shortAddress,
    getExplorerUrl: getExplorerUrl,
    send: send,
    sendETH: sendETH,
    sendERC20: sendERC20,
    sendSOL: sendSOL,
    sendSPLToken: sendSPLToken,
    sendSOLWithMemo: sendSOLWithMemo,
    signAndSendRaw: signAndSendRaw
  };
  Object.defineProperty(api, 'onStateChange', {
    get: function () { return stateListener; },
    set: function (fn) { stateListener = typeof fn === 'function' ? fn : null; },
    enumerable: true
  });
  Object.defineProperty(window, 'TVWallet', { value: Object.freeze(api), enumerable: true });
})();

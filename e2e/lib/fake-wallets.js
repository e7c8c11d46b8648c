'use strict';
// Browser-wallet stand-ins, injected into pages the way extensions inject theirs. They are page
// functions: `script(fn, options)` turns one into source for Playwright's addInitScript or for a
// WebDriver execute.

/**
 * An EIP-1193 provider. Account and chain requests are answered here; with `forward` every other
 * request goes to `window.__evmRpc(method, params)` (a function the test exposes, backed by a real
 * chain), otherwise a few reads get fixed answers. Chains it does not know answer 4902 until added.
 */
function installFakeEvm(options) {
  const listeners = {};
  const state = {
    accounts: options.accounts.slice(),
    chainId: options.chainId || '0x2105',
    known: (options.known || ['0x2105']).slice(),
    added: [],
    switches: [],
    requests: [],
    hashDelayMs: options.hashDelayMs || 0,
  };
  function emit(event, value) { (listeners[event] || []).slice().forEach((fn) => fn(value)); }
  function rpcError(code, message) { const e = new Error(message); e.code = code; return e; }
  const provider = {
    isMetaMask: options.isMetaMask !== false,
    _state: state,
    on(event, fn) { (listeners[event] = listeners[event] || []).push(fn); return provider; },
    removeListener(event, fn) { listeners[event] = (listeners[event] || []).filter((f) => f !== fn); return provider; },
    _emit: emit,
    _setAccounts(list) { state.accounts = list.slice(); emit('accountsChanged', state.accounts.slice()); },
    async request({ method, params = [] }) {
      state.requests.push(method);
      switch (method) {
        case 'eth_requestAccounts':
        case 'eth_accounts':
          return state.accounts.slice();
        case 'eth_chainId':
          return state.chainId;
        case 'net_version':
          return String(parseInt(state.chainId, 16));
        case 'wallet_switchEthereumChain': {
          const id = params[0].chainId;
          state.switches.push(id);
          if (!state.known.includes(id)) throw rpcError(4902, `Unrecognized chain ID "${id}".`);
          if (state.chainId !== id) { state.chainId = id; emit('chainChanged', id); }
          return null;
        }
        case 'wallet_addEthereumChain': {
          // Like the common wallets, adding a chain also switches to it.
          const id = params[0].chainId;
          state.added.push(params[0]);
          if (!state.known.includes(id)) state.known.push(id);
          if (state.chainId !== id) { state.chainId = id; emit('chainChanged', id); }
          return null;
        }
        default:
          break;
      }
      if (options.forward) {
        if (method === 'eth_sendTransaction') {
          // The local chain signs for its unlocked accounts under its own chain id.
          const tx = { ...params[0] };
          delete tx.chainId;
          params = [tx];
        }
        const answer = await window.__evmRpc(method, params);
        if (answer.error) throw rpcError(answer.error.code, answer.error.message);
        if (method === 'eth_sendTransaction' && state.hashDelayMs) {
          await new Promise((r) => setTimeout(r, state.hashDelayMs));
        }
        return answer.result;
      }
      switch (method) {
        case 'eth_getBalance': return '0x1b1ae4d6e2ef500000'; // 500 coins
        case 'eth_call': return '0x' + (1500000).toString(16).padStart(64, '0'); // 1.5 USDC
        case 'eth_blockNumber': return '0x10';
        default: throw rpcError(4200, `Unsupported method ${method}`);
      }
    },
  };
  window.ethereum = provider;
}

/**
 * A Solana wallet under `window.phantom.solana`, holding a keypair made from `seedHex` (32 bytes).
 * `setMode` picks how it signs: 'sign' offers signTransaction only; 'send-text' / 'send-object'
 * offer signAndSendTransaction answering a signature text / { signature }; 'send-bad' answers
 * { accepted: true }; 'sign-text' signs and submits itself, answering the signature text;
 * 'sign-bad' answers 42; 'none' offers neither. `reject` makes the next signing fail as declined.
 */
function installFakeSolana(options) {
  const listeners = {};
  let keypair = null;
  const calls = [];
  function kp() {
    if (!keypair) {
      const seed = new Uint8Array(options.seedHex.match(/../g).map((h) => parseInt(h, 16)));
      keypair = window.solanaWeb3.Keypair.fromSeed(seed);
    }
    return keypair;
  }
  function sign(tx) {
    if (tx instanceof window.solanaWeb3.VersionedTransaction) tx.sign([kp()]);
    else tx.partialSign(kp());
    return tx;
  }
  function declineIfAsked() {
    if (provider._reject) {
      provider._reject = false;
      const e = new Error('User rejected the request.');
      e.code = 4001;
      throw e;
    }
  }
  async function submit(tx) {
    const conn = new window.solanaWeb3.Connection(options.rpcUrl, 'confirmed');
    return conn.sendRawTransaction(sign(tx).serialize());
  }
  const modes = {
    sign: { signTransaction: async (tx) => sign(tx) },
    'send-text': { signAndSendTransaction: async (tx) => submit(tx) },
    'send-object': { signAndSendTransaction: async (tx) => ({ signature: await submit(tx), publicKey: kp().publicKey.toBase58() }) },
    'send-bad': { signAndSendTransaction: async () => ({ accepted: true }) },
    'sign-text': { signTransaction: async (tx) => submit(tx) },
    'sign-bad': { signTransaction: async () => 42 },
    none: {},
  };
  const provider = {
    isPhantom: true,
    publicKey: null,
    _calls: calls,
    _reject: false,
    on(event, fn) { (listeners[event] = listeners[event] || []).push(fn); return provider; },
    _emit(event, value) { (listeners[event] || []).slice().forEach((fn) => fn(value)); },
    async connect() {
      calls.push('connect');
      provider.publicKey = kp().publicKey;
      return { publicKey: provider.publicKey };
    },
    async disconnect() { calls.push('disconnect'); provider.publicKey = null; },
    setMode(mode) {
      delete provider.signTransaction;
      delete provider.signAndSendTransaction;
      for (const [name, fn] of Object.entries(modes[mode])) {
        provider[name] = async (tx) => { calls.push(name); declineIfAsked(); return fn(tx); };
      }
    },
  };
  provider.setMode(options.mode || 'sign');
  window.phantom = { solana: provider };
}

function script(fn, options) {
  return `(${fn})(${JSON.stringify(options)});`;
}

module.exports = { installFakeEvm, installFakeSolana, script };

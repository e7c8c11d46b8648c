'use strict';
// A small Solana JSON-RPC client over fetch: one POST per call, a deadline on each, and errors that
// say which call failed. Used for payment checks and for the solver's recent blockhash.

class SolanaRpcError extends Error {
  constructor(message, { code = null, unreachable = false } = {}) {
    super(message);
    this.code = code;
    this.unreachable = unreachable;
  }
}

function createSolanaRpc(url, { timeoutMs = 10000 } = {}) {
  let nextId = 1;
  async function call(method, params = []) {
    if (!url) throw new SolanaRpcError('No Solana RPC endpoint is configured.', { unreachable: true });
    let res;
    try {
      res = await fetch(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
        signal: AbortSignal.timeout(timeoutMs),
      });
    } catch (err) {
      throw new SolanaRpcError(`Solana RPC ${method} unreachable: ${err.message}`, { unreachable: true });
    }
    let body;
    try {
      body = await res.json();
    } catch {
      throw new SolanaRpcError(`Solana RPC ${method} answered ${res.status} without JSON`, { unreachable: true });
    }
    if (body && body.error) {
      throw new SolanaRpcError(`Solana RPC ${method}: ${body.error.message || 'error'}`, { code: body.error.code ?? null });
    }
    if (!res.ok || !body || !('result' in body)) {
      throw new SolanaRpcError(`Solana RPC ${method} answered ${res.status}`, { unreachable: true });
    }
    return body.result;
  }
  return { call, url };
}

module.exports = { createSolanaRpc, SolanaRpcError };

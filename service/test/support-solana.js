'use strict';
// A small Solana JSON-RPC double on loopback: it hands out blockhashes, takes signed transactions
// (checking every signature with node:crypto), keeps them with a status the test controls, and
// answers the look-ups a payment check makes in the jsonParsed form of a real node.
const http = require('node:http');
const crypto = require('node:crypto');
const {
  Keypair, PublicKey, SystemProgram, SystemInstruction, Transaction, TransactionInstruction, VersionedTransaction,
} = require('@solana/web3.js');

const SYSTEM_PROGRAM = SystemProgram.programId.toBase58();
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

// Base58 as Solana writes keys and signatures.
const bs58 = {
  encode(bytes) {
    let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
    let out = '';
    while (n > 0n) {
      out = ALPHABET[Number(n % 58n)] + out;
      n /= 58n;
    }
    for (const b of bytes) {
      if (b !== 0) break;
      out = '1' + out;
    }
    return out;
  },
  decode(text) {
    let n = 0n;
    for (const c of text) {
      const v = ALPHABET.indexOf(c);
      if (v < 0) throw new Error('not base58');
      n = n * 58n + BigInt(v);
    }
    let hex = n === 0n ? '' : n.toString(16);
    if (hex.length % 2) hex = '0' + hex;
    const lead = text.match(/^1*/)[0].length;
    return Buffer.concat([Buffer.alloc(lead), Buffer.from(hex, 'hex')]);
  },
};
const ED25519_SPKI = Buffer.from('302a300506032b6570032100', 'hex');

function verifyEd25519(message, signature, publicKeyBytes) {
  const key = crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI, Buffer.from(publicKeyBytes)]), format: 'der', type: 'spki' });
  return crypto.verify(null, Buffer.from(message), key, Buffer.from(signature));
}

function jsonParsedInstruction(keys, ix) {
  const programId = keys[ix.programIdIndex];
  const accounts = ix.accountKeyIndexes.map((i) => keys[i]);
  if (programId === SYSTEM_PROGRAM) {
    const instruction = new TransactionInstruction({
      programId: new PublicKey(programId),
      keys: accounts.map((k) => ({ pubkey: new PublicKey(k), isSigner: false, isWritable: true })),
      data: Buffer.from(ix.data),
    });
    if (SystemInstruction.decodeInstructionType(instruction) === 'Transfer') {
      const t = SystemInstruction.decodeTransfer(instruction);
      return {
        program: 'system',
        programId,
        parsed: { type: 'transfer', info: { source: t.fromPubkey.toBase58(), destination: t.toPubkey.toBase58(), lamports: Number(t.lamports) } },
        stackHeight: null,
      };
    }
  }
  return { programId, accounts, data: bs58.encode(Buffer.from(ix.data)), stackHeight: null };
}

async function startSolanaRpcDouble({ defaultStatus = 'confirmed' } = {}) {
  const records = new Map(); // signature -> { raw, message, status, err, slot }
  const blockhashes = new Set();
  const calls = [];
  let slot = 5000;

  function newBlockhash() {
    const hash = bs58.encode(crypto.randomBytes(32));
    blockhashes.add(hash);
    return hash;
  }

  // Takes a signed wire transaction, or throws the error a node would give.
  function accept(raw, status = defaultStatus) {
    const vtx = VersionedTransaction.deserialize(raw);
    const message = vtx.message;
    if (!blockhashes.has(message.recentBlockhash)) throw Object.assign(new Error('Blockhash not found'), { code: -32002 });
    const signers = message.header.numRequiredSignatures;
    const bytes = message.serialize();
    for (let i = 0; i < signers; i++) {
      const sig = vtx.signatures[i];
      if (!sig || sig.every((b) => b === 0) || !verifyEd25519(bytes, sig, message.staticAccountKeys[i].toBytes())) {
        throw Object.assign(new Error('Transaction signature verification failure'), { code: -32003 });
      }
    }
    const signature = bs58.encode(vtx.signatures[0]);
    records.set(signature, { raw: Buffer.from(raw), message, status, err: null, slot: ++slot });
    return signature;
  }

  const methods = {
    getLatestBlockhash: () => ({ context: { slot }, value: { blockhash: newBlockhash(), lastValidBlockHeight: slot + 150 } }),
    sendTransaction([encoded, opts]) {
      const raw = opts && opts.encoding === 'base64' ? Buffer.from(encoded, 'base64') : Buffer.from(bs58.decode(encoded));
      return accept(raw);
    },
    getSignatureStatuses([signatures]) {
      return {
        context: { slot },
        value: signatures.map((s) => {
          const r = records.get(s);
          if (!r) return null;
          return { slot: r.slot, confirmations: r.status === 'finalized' ? null : 1, err: r.err, confirmationStatus: r.status };
        }),
      };
    },
    getTransaction([signature]) {
      const r = records.get(signature);
      if (!r || r.status === 'processed') return null;
      const keys = r.message.staticAccountKeys.map((k) => k.toBase58());
      const { numRequiredSignatures, numReadonlySignedAccounts, numReadonlyUnsignedAccounts } = r.message.header;
      return {
        slot: r.slot,
        blockTime: Math.floor(Date.now() / 1000),
        version: 'legacy',
        meta: { err: r.err, fee: 5000, status: r.err ? { Err: r.err } : { Ok: null }, innerInstructions: [], logMessages: [] },
        transaction: {
          signatures: [signature],
          message: {
            accountKeys: keys.map((pubkey, i) => ({
              pubkey,
              signer: i < numRequiredSignatures,
              writable: i < numRequiredSignatures
                ? i < numRequiredSignatures - numReadonlySignedAccounts
                : i < keys.length - numReadonlyUnsignedAccounts,
              source: 'transaction',
            })),
            instructions: r.message.compiledInstructions.map((ix) => jsonParsedInstruction(keys, ix)),
            recentBlockhash: r.message.recentBlockhash,
          },
        },
      };
    },
  };

  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let id = null;
    let answer;
    try {
      const call = JSON.parse(body);
      id = call.id;
      calls.push(call.method);
      if (!Object.hasOwn(methods, call.method)) throw Object.assign(new Error(`Method not found: ${call.method}`), { code: -32601 });
      answer = { jsonrpc: '2.0', id, result: methods[call.method](call.params || []) };
    } catch (err) {
      answer = { jsonrpc: '2.0', id, error: { code: err.code || -32000, message: err.message } };
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    records,
    newBlockhash,
    /** A signed system transfer from `payer` (a Keypair), plus `extra` instructions, held as `status`. */
    transfer(payer, to, lamports, { status = defaultStatus, extra = [], signers = [] } = {}) {
      const tx = new Transaction({ feePayer: payer.publicKey, recentBlockhash: newBlockhash() })
        .add(SystemProgram.transfer({ fromPubkey: payer.publicKey, toPubkey: new PublicKey(to), lamports }), ...extra);
      tx.sign(payer, ...signers);
      return accept(tx.serialize(), status);
    },
    setStatus(signature, status) { records.get(signature).status = status; },
    fail(signature) { records.get(signature).err = { InstructionError: [0, 'Custom'] }; },
    async close() { await new Promise((resolve) => server.close(resolve)); },
  };
}

module.exports = { startSolanaRpcDouble, Keypair, bs58 };

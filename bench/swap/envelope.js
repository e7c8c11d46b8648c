'use strict';
// TSW1 seal + open of a 100-byte intent with the page module's own functions, against the bare
// X25519 + HKDF-SHA-256 + AES-256-GCM operations they are made of, in the same Chromium page.
// Goal: the module at most 1.5 × the bare cost.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { openPerson } = require('../../e2e/lib/chromium');

const ROUNDS = Number(process.env.ROUNDS || 2000);
const RUNS = Number(process.env.RUNS || 5);
const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'public', 'js', 'tvc-swap.js'), 'utf8');

// The module keeps its functions private; the benchmark reads the same source and only adds a
// line that hands seal and open out of the closure.
function probeSource() {
  const end = SOURCE.lastIndexOf('})();');
  if (end < 0) throw new Error('tvc-swap.js does not end in its closure');
  return `${SOURCE.slice(0, end)}window.__tswProbe = { seal: seal, open: open };\n${SOURCE.slice(end)}`;
}

async function main() {
  const server = http.createServer((req, res) => {
    if (req.url === '/probe.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(probeSource());
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>bench</title><script src="/probe.js"></script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const person = await openPerson({ origin, permissions: false });
  try {
    const { page } = person;
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.__tswProbe);
    const result = await page.evaluate(async ({ rounds, runs }) => {
      const label = new TextEncoder().encode('kestrum-v1-forward');
      const solver = await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
      const solverRaw = new Uint8Array(await crypto.subtle.exportKey('raw', solver.publicKey));
      const plaintext = crypto.getRandomValues(new Uint8Array(100));

      async function key(priv, peerRaw, nonce) {
        const peer = await crypto.subtle.importKey('raw', peerRaw, { name: 'X25519' }, false, []);
        const bits = await crypto.subtle.deriveBits({ name: 'X25519', public: peer }, priv, 256);
        const ikm = await crypto.subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
        return crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: nonce, info: label }, ikm,
          { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      }
      // The same operations with no envelope around them.
      async function bare() {
        const eph = await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
        const ephRaw = new Uint8Array(await crypto.subtle.exportKey('raw', eph.publicKey));
        const nonce = crypto.getRandomValues(new Uint8Array(12));
        const aad = new Uint8Array(60);
        const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, await key(eph.privateKey, solverRaw, nonce), plaintext);
        return crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, await key(solver.privateKey, ephRaw, nonce), sealed);
      }
      async function module() {
        const sealed = await window.__tswProbe.seal(plaintext, solverRaw, 1);
        return window.__tswProbe.open(sealed.envelope, solver.privateKey).catch(() => null);
      }
      // open() parses JSON; the 100 bytes are a JSON text so the module path does all its work.
      const json = new TextEncoder().encode(JSON.stringify({ m: 'x'.repeat(92) }));
      plaintext.set(json);
      const check = await window.__tswProbe.seal(plaintext, solverRaw, 1);
      const envelopeBytes = check.envelope.length;
      const opened = await window.__tswProbe.open(check.envelope, solver.privateKey);

      async function time(fn) {
        const t0 = performance.now();
        for (let i = 0; i < rounds; i++) await fn();
        return (performance.now() - t0) / rounds;
      }
      await time(bare);
      await time(module);
      const bareRuns = [];
      const moduleRuns = [];
      for (let r = 0; r < runs; r++) {
        bareRuns.push(await time(bare));
        moduleRuns.push(await time(module));
      }
      return { envelopeBytes, openedOk: opened.m.length === 92, bareRuns, moduleRuns };
    }, { rounds: ROUNDS, runs: RUNS });

    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const bareMs = median(result.bareRuns);
    const moduleMs = median(result.moduleRuns);
    const ratio = moduleMs / bareMs;
    console.log(`TSW1 100-byte plaintext -> ${result.envelopeBytes}-byte envelope (opened: ${result.openedOk})`);
    console.log(`seal + open, median of ${RUNS} runs × ${ROUNDS}: module ${(moduleMs * 1000).toFixed(1)} µs, bare Web Crypto ${(bareMs * 1000).toFixed(1)} µs, ratio ${ratio.toFixed(2)} (goal ≤ 1.5)`);
    if (result.envelopeBytes !== 180 || !result.openedOk) process.exitCode = 1;
  } finally {
    await person.close();
    server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

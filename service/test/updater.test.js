'use strict';
// The update endpoint with releases made by scripts/release.mjs: signatures are checked here with
// node:crypto (BLAKE2b-512 prehash, Ed25519) and with the minisign tool.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startTestServer, tempDir } = require('./support');
const { compareVersions, parseVersion } = require('../src/updater');

const RELEASE = path.join(__dirname, '..', '..', 'scripts', 'release.mjs');

// Independent minisign check: key file and .minisig text in, true when both signatures hold.
function minisignVerifies(pubkeyFile, signatureText, data) {
  const keyBytes = Buffer.from(fs.readFileSync(pubkeyFile, 'utf8').split('\n')[1], 'base64');
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: keyBytes.subarray(10).toString('base64url') }, format: 'jwk' });
  const [, sigLine, trusted, globalLine] = signatureText.split('\n');
  const sig = Buffer.from(sigLine, 'base64');
  if (!sig.subarray(2, 10).equals(keyBytes.subarray(2, 10))) return false;
  const message = sig.subarray(0, 2).toString() === 'ED' ? crypto.createHash('blake2b512').update(data).digest() : data;
  const signature = sig.subarray(10);
  const comment = trusted.slice('trusted comment: '.length);
  return (
    crypto.verify(null, message, key, signature) &&
    crypto.verify(null, Buffer.concat([signature, Buffer.from(comment)]), key, Buffer.from(globalLine, 'base64'))
  );
}

test('update endpoint', async (t) => {
  const work = tempDir('dize-updater-');
  const releasesDir = path.join(work, 'releases');
  const server = await startTestServer({ releasesDir });
  t.after(async () => {
    await server.cleanup();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const get = (p, init) => fetch(server.url + p, init);

  execFileSync('minisign', ['-G', '-W', '-p', path.join(work, 'key.pub'), '-s', path.join(work, 'key.sec')], { stdio: 'ignore' });
  const packages = { deb: crypto.randomBytes(200000), rpm: crypto.randomBytes(1000) };
  fs.writeFileSync(path.join(work, 'tolvar-chat_1.0.0_amd64.deb'), packages.deb);
  fs.writeFileSync(path.join(work, 'tolvar-chat-1.0.0.x86_64.rpm'), packages.rpm);

  await t.test('no release yet: 204', async () => {
    const res = await get('/api/updater/linux/0.9.1');
    assert.equal(res.status, 204);
    assert.equal(await res.text(), '');
  });

  await t.test('the release script signs the packages and writes the manifest', async () => {
    execFileSync(process.execPath, [
      RELEASE, '--key', path.join(work, 'key.sec'), '--version', '1.0.0', '--notes', 'Faster relay',
      '--base-url', `${server.url}/updates`, '--out', releasesDir,
      path.join(work, 'tolvar-chat_1.0.0_amd64.deb'), path.join(work, 'tolvar-chat-1.0.0.x86_64.rpm'),
    ], { stdio: 'ignore' });

    const res = await get('/api/updater/linux/0.9.1');
    assert.equal(res.status, 200);
    const manifest = await res.json();
    assert.equal(manifest.version, '1.0.0');
    assert.equal(manifest.notes, 'Faster relay');
    assert.match(manifest.pub_date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual(Object.keys(manifest.platforms).sort(), ['linux-x86_64-deb', 'linux-x86_64-rpm']);

    for (const [kind, data] of Object.entries(packages)) {
      const entry = manifest.platforms[`linux-x86_64-${kind}`];
      const download = await get(new URL(entry.url).pathname);
      assert.equal(download.status, 200);
      assert.equal(download.headers.get('content-type'), 'application/octet-stream');
      const body = Buffer.from(await download.arrayBuffer());
      assert.ok(body.equals(data), kind);
      const signatureText = Buffer.from(entry.signature, 'base64').toString('utf8');
      assert.match(signatureText.split('\n')[2], /^trusted comment: tolvar-chat 1\.0\.0 /);
      assert.ok(minisignVerifies(path.join(work, 'key.pub'), signatureText, body), kind);
      const flipped = Buffer.from(body);
      flipped[7] ^= 1;
      assert.equal(minisignVerifies(path.join(work, 'key.pub'), signatureText, flipped), false);
      // and the tool itself agrees
      const file = path.join(work, `check.${kind}`);
      fs.writeFileSync(file, body);
      fs.writeFileSync(`${file}.minisig`, signatureText);
      execFileSync('minisign', ['-V', '-q', '-p', path.join(work, 'key.pub'), '-m', file], { stdio: 'ignore' });
    }
  });

  await t.test('204 when no newer release exists', async () => {
    for (const current of ['1.0.0', '1.0.1', '2.0.0-rc.1', '1.0.0+local']) {
      const res = await get(`/api/updater/linux/${current}`);
      assert.equal(res.status, 204, current);
    }
    assert.equal((await get('/api/updater/linux/1.0.0-rc.1')).status, 200);
    assert.equal((await get('/api/updater/windows/0.9.1')).status, 204);
  });

  await t.test('bad requests get clear errors and no files outside the releases', async () => {
    for (const p of ['/api/updater/linux/0.9', '/api/updater/linux/v0.9.1', '/api/updater/Li%2Fnux/0.9.1', '/api/updater/../0.9.1']) {
      const res = await get(p);
      assert.ok([400, 404].includes(res.status), `${p}: ${res.status}`);
    }
    assert.equal((await get('/api/updater/linux/0.9.1/x')).status, 404);
    for (const p of ['/updates/linux.json', '/updates/..%2Fkey.sec', '/updates/%2E%2E%2Fkey.sec', '/updates/missing.deb']) {
      assert.equal((await get(p)).status, 404, p);
    }
    const post = await get('/api/updater/linux/0.9.1', { method: 'POST' });
    assert.equal(post.status, 405);
  });
});

test('semantic-version order', () => {
  const ordered = ['0.9.1-alpha', '0.9.1-alpha.1', '0.9.1-alpha.beta', '0.9.1-beta.2', '0.9.1-beta.11', '0.9.1-rc.1', '0.9.1', '0.10.0', '1.0.0'];
  for (let i = 0; i + 1 < ordered.length; i++) {
    assert.ok(compareVersions(parseVersion(ordered[i]), parseVersion(ordered[i + 1])) < 0, `${ordered[i]} < ${ordered[i + 1]}`);
  }
  for (const bad of ['1.2', '01.2.3', '1.2.3-01', 'v1.2.3']) assert.equal(parseVersion(bad), null, bad);
});

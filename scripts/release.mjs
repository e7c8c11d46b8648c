#!/usr/bin/env node
// Signs release packages with minisign and writes the manifest the service's update endpoint
// serves (service/src/updater.js):
//
//   scripts/release.mjs --key SECRET_KEY --version 1.0.0 --base-url https://svc.example/updates \
//       --out RELEASES_DIR [--notes TEXT] [--target linux] [--arch x86_64] PACKAGE...
//
// Each package is copied into RELEASES_DIR with its .minisig beside it; RELEASES_DIR/<target>.json
// lists one platform per package kind ("linux-x86_64-deb", "linux-x86_64-rpm", ...).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
// The endpoint's own rules, so that it serves every manifest this writes.
import { parseVersion, TARGET } from '../service/src/updater.js';

const KINDS = { '.deb': 'deb', '.rpm': 'rpm', '.appimage': 'appimage' };

function fail(message) {
  console.error(`release: ${message}`);
  process.exit(1);
}

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    key: { type: 'string' },
    version: { type: 'string' },
    'base-url': { type: 'string' },
    out: { type: 'string' },
    notes: { type: 'string' },
    target: { type: 'string', default: 'linux' },
    arch: { type: 'string', default: 'x86_64' },
  },
});
if (!values.key || !values.version || !values['base-url'] || !values.out || positionals.length === 0) {
  fail('usage: release.mjs --key SECRET_KEY --version X.Y.Z --base-url URL --out DIR [--notes TEXT] PACKAGE...');
}
if (!parseVersion(values.version)) fail(`--version ${values.version} is not a semantic version`);
if (!TARGET.test(values.target)) fail(`--target ${values.target} is not a target name`);
let baseUrl;
try {
  baseUrl = new URL(values['base-url'].replace(/\/*$/, '/'));
} catch {
  fail(`--base-url ${values['base-url']} is not a URL`);
}
const loopback = ['localhost', '127.0.0.1', '[::1]'].includes(baseUrl.hostname);
if (baseUrl.protocol !== 'https:' && !(baseUrl.protocol === 'http:' && loopback)) {
  fail('--base-url must be an https:// address');
}

fs.mkdirSync(values.out, { recursive: true });
const platforms = {};
for (const file of positionals) {
  const name = path.basename(file);
  const kind = KINDS[path.extname(name).toLowerCase()];
  if (!kind) fail(`${name}: not a .deb, .rpm or .AppImage package`);
  if (!/^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$/.test(name)) fail(`${name}: the file name cannot be served`);
  const platform = `${values.target}-${values.arch}-${kind}`;
  if (platforms[platform]) fail(`two packages for ${platform}`);
  const copy = path.join(values.out, name);
  if (path.resolve(copy) !== path.resolve(file)) fs.copyFileSync(file, copy);
  const signatureFile = `${copy}.minisig`;
  // The trusted comment is signed too: it names the release and the file.
  execFileSync('minisign', ['-S', '-s', values.key, '-m', copy, '-x', signatureFile, '-t', `tolvar-chat ${values.version} ${name}`], {
    stdio: ['inherit', 'ignore', 'inherit'],
  });
  platforms[platform] = {
    url: new URL(encodeURIComponent(name), baseUrl).href,
    signature: fs.readFileSync(signatureFile).toString('base64'),
  };
}

const manifest = {
  version: values.version,
  ...(values.notes !== undefined ? { notes: values.notes } : {}),
  pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
  platforms,
};
const manifestFile = path.join(values.out, `${values.target}.json`);
fs.writeFileSync(`${manifestFile}.new`, `${JSON.stringify(manifest, null, 2)}\n`);
fs.renameSync(`${manifestFile}.new`, manifestFile);
console.log(`release: ${values.version} for ${Object.keys(platforms).join(', ')} in ${manifestFile}`);

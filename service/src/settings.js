'use strict';
// Deployment settings: one JSON file shared with the shell and the site packer. Pages carry
// {{dize:KEY}} tokens that are filled from the string values here plus two derived keys.
const fs = require('node:fs');
const path = require('node:path');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const DEFAULT_SETTINGS_FILE = path.join(REPO_ROOT, 'config', 'settings.json');

function loadSettings(file = DEFAULT_SETTINGS_FILE) {
  let raw;
  try {
    raw = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new Error(`cannot read settings ${file}: ${err.message}`);
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) {
    throw new Error(`settings ${file} must hold a JSON object`);
  }
  let origin;
  try {
    origin = new URL(raw.serviceOrigin);
  } catch {
    throw new Error(`settings ${file}: serviceOrigin is not a URL`);
  }
  const tokens = new Map();
  for (const [key, value] of Object.entries(raw)) {
    if (typeof value === 'string') tokens.set(key, value);
  }
  // derived keys; a value written in the file itself wins, as in the packer
  if (!tokens.has('serviceHost')) tokens.set('serviceHost', origin.hostname);
  if (!tokens.has('serviceSocketOrigin')) {
    const text = raw.serviceOrigin.replace(/\/+$/, '');
    if (!/^https?:\/\/./.test(text)) throw new Error(`settings ${file}: serviceOrigin must be an http:// or https:// origin`);
    tokens.set('serviceSocketOrigin', text.replace(/^http/, 'ws'));
  }

  const publicBaseUrl =
    typeof raw.publicBaseUrl === 'string' && raw.publicBaseUrl.trim() !== ''
      ? raw.publicBaseUrl.trim().replace(/\/+$/, '')
      : null;

  return {
    raw,
    tokens,
    serviceOrigin: origin,
    defaultPort: Number(origin.port) || (origin.protocol === 'https:' ? 443 : 80),
    secureOrigin: origin.protocol === 'https:',
    publicBaseUrl,
  };
}

module.exports = { loadSettings, REPO_ROOT, DEFAULT_SETTINGS_FILE };

#!/usr/bin/env node
'use strict';
// Operator tool: turns an operator secret into the scrypt hash that the setting
// `operatorSecretHash` holds. The secret is read from standard input (typed without echo on a
// terminal) and never written anywhere; only the hash is printed.
//   npm --prefix service run operator-secret
//   printf '%s' "$SECRET" | node service/scripts/operator-secret.js
const { hashSecret } = require('../src/operator-auth');

const MIN_LENGTH = 12;

function readSecret() {
  return new Promise((resolve, reject) => {
    const input = process.stdin;
    let text = '';
    if (input.isTTY) {
      process.stderr.write('Operator secret (not shown): ');
      input.setRawMode(true);
    }
    input.setEncoding('utf8');
    input.on('data', (chunk) => {
      for (const ch of chunk) {
        if (input.isTTY && (ch === '\r' || ch === '\n')) {
          input.setRawMode(false);
          input.pause();
          process.stderr.write('\n');
          resolve(text);
          return;
        }
        if (input.isTTY && ch === '\u0003') {
          input.setRawMode(false);
          reject(new Error('cancelled'));
          return;
        }
        if (input.isTTY && ch === '\u007f') text = text.slice(0, -1);
        else text += ch;
      }
    });
    input.on('end', () => resolve(text.replace(/\r?\n$/, '')));
    input.on('error', reject);
  });
}

readSecret().then(async (secret) => {
  if ([...secret].length < MIN_LENGTH) {
    console.error(`The operator secret needs at least ${MIN_LENGTH} characters.`);
    process.exit(2);
  }
  console.log(await hashSecret(secret));
  console.error('Put this line into the settings file as "operatorSecretHash", then restart the service.');
  process.exit(0);
}, (err) => {
  console.error(`operator-secret: ${err.message}`);
  process.exit(1);
});

#!/usr/bin/env node
'use strict';
// Operator tool: creates codenames that have no password yet ("legacy" codenames). The first person
// to log in with one is asked to set a password and so claims it.
//   node service/scripts/create-legacy-codename.js <codename>...
// Uses the database of DIZE_DATABASE_URL when set, else the one under DIZE_DATA_DIR (default
// service/data/), also while the service runs.
const path = require('node:path');
const { openStore } = require('../src/store');
const { createAccounts, normalizeCodename, isValidCodename } = require('../src/accounts');

async function main(argv) {
  const names = argv.map(normalizeCodename);
  if (names.length === 0 || argv.some((a) => a === '-h' || a === '--help')) {
    console.error('usage: create-legacy-codename.js <codename>...');
    return 2;
  }
  const invalid = names.filter((n) => !isValidCodename(n));
  if (invalid.length) {
    console.error(`not a valid codename (2–32 letters of one alphabet, digits, dots, hyphens or underscores): ${invalid.join(', ')}`);
    return 2;
  }
  const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));
  const store = await openStore({ dataDir, databaseUrl: process.env.DIZE_DATABASE_URL || '' });
  try {
    const accounts = createAccounts(store, Date.now);
    await accounts.init();
    let status = 0;
    for (const name of names) {
      const { account, created } = await accounts.createLegacy(name);
      if (created) {
        console.log(`created legacy codename ${account.codename}`);
      } else {
        console.error(`codename ${account.codename} already exists; left unchanged`);
        status = 1;
      }
    }
    return status;
  } finally {
    await store.close();
  }
}

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
}, (err) => {
  console.error(`create-legacy-codename: ${err.message}`);
  process.exitCode = 1;
});

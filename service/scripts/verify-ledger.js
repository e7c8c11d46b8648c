#!/usr/bin/env node
'use strict';
// Operator tool: walks every codename's credit-ledger chain and reports the first entry whose
// hash, link or balance does not hold.
//   node service/scripts/verify-ledger.js
// Uses the PostgreSQL database named by DIZE_DATABASE_URL, else the SQLite database under
// DIZE_DATA_DIR (default service/data/), also while the service runs.
// Exit status: 0 when the chain holds, 1 when it is broken.
const path = require('node:path');
const { openStore } = require('../src/store');
const { verifyLedger } = require('../src/ledger');

async function main() {
  const databaseUrl = process.env.DIZE_DATABASE_URL || '';
  const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));
  const store = await openStore(databaseUrl ? { databaseUrl, poolSize: 1 } : { dataDir });
  try {
    const result = await verifyLedger(store);
    if (result.ok) {
      console.log(`credit ledger holds: ${result.entries} entries`);
    } else {
      console.log(`credit ledger BROKEN at entry ${result.firstBadId} (${result.entries} entries checked)`);
    }
    process.exitCode = result.ok ? 0 : 1;
  } finally {
    await store.close();
  }
}

main().catch((err) => {
  console.error(`verify-ledger: ${err.message}`);
  process.exitCode = 2;
});

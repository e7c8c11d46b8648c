#!/usr/bin/env node
'use strict';
// Operator tool: walks every codename's credit-ledger chain and reports the first entry whose
// hash, link or balance does not hold.
//   node service/scripts/verify-ledger.js
// Uses the database under DIZE_DATA_DIR (default service/data/), also while the service runs.
// Exit status: 0 when the chain holds, 1 when it is broken.
const path = require('node:path');
const { openDatabase } = require('../src/db');
const { verifyLedger } = require('../src/ledger');

const dataDir = path.resolve(process.env.DIZE_DATA_DIR || path.join(__dirname, '..', 'data'));
const db = openDatabase(dataDir);
try {
  const result = verifyLedger(db);
  if (result.ok) {
    console.log(`credit ledger holds: ${result.entries} entries`);
  } else {
    console.log(`credit ledger BROKEN at entry ${result.firstBadId} (${result.entries} entries checked)`);
  }
  process.exitCode = result.ok ? 0 : 1;
} finally {
  db.close();
}

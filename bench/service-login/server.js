'use strict';
// The development service in its own process, with the password cost people get. Prints {"port": N}.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const { startServer } = require(path.join(REPO, 'service', 'src', 'server.js'));

(async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dize-login-bench-'));
  const server = await startServer({ dataDir, log: { info() {}, warn() {}, error: (m) => console.error(m) } });
  process.stdout.write(JSON.stringify({ port: server.port }) + '\n');
  process.on('SIGTERM', async () => {
    await server.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
    process.exit(0);
  });
})().catch((err) => {
  console.error(err);
  process.exit(1);
});

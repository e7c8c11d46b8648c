'use strict';
// The SOL price service on loopback: GET /api/v3/simple/price?ids=solana&vs_currencies=usd.
const http = require('node:http');

async function startPriceDouble({ usd = 150 } = {}) {
  let price = usd;
  let failing = false;
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://price.invalid');
    requests.push(url.pathname + url.search);
    const headers = { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' };
    if (failing) {
      res.writeHead(503, headers);
      res.end('{"error":"unavailable"}');
      return;
    }
    if (url.pathname !== '/api/v3/simple/price' || url.searchParams.get('ids') !== 'solana' || url.searchParams.get('vs_currencies') !== 'usd') {
      res.writeHead(404, headers);
      res.end('{}');
      return;
    }
    res.writeHead(200, headers);
    res.end(JSON.stringify({ solana: { usd: price } }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    setPrice(p) { price = p; },
    setFailing(f) { failing = f; },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startPriceDouble };

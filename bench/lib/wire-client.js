'use strict';
// A benchmark client: Engine.IO v4 / Socket.IO v5 packets over a plain WebSocket, reading only what
// it needs from each frame, so that tens of thousands of deliveries a second do not make the
// harness the bottleneck. Shared by the service benchmarks.
const path = require('node:path');
const crypto = require('node:crypto');

const REPO = path.resolve(__dirname, '..', '..');
const WebSocket = require(require.resolve('ws', { paths: [path.join(REPO, 'service'), REPO] }));

// A sealed payload of the size of a short chat line: base64 ciphertext and IV, position, sender.
// The send time rides along in `t`; the service relays the text untouched.
const CT = crypto.randomBytes(96).toString('base64');
const IV = crypto.randomBytes(12).toString('base64');
const sealedText = (sender, n, sentAt) => JSON.stringify({ t: sentAt, ct: CT, iv: IV, n, s: sender });
const SENT_AT = /\\"t\\":([0-9.]+)/; // inside the relayed record the text is an escaped JSON string

class Client {
  constructor(name) {
    this.name = name;
    this.senderTag = `"sender":"${name}"`;
    this.limited = 0;
    this.onDelivery = null; // (rawFrame) => void, for every new_message
    this.waiters = new Map();
  }
  connect(port, cookie) {
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`, {
      headers: cookie ? { cookie } : {},
      perMessageDeflate: false,
    });
    this.ws.on('message', (data) => this.frame(data.toString()));
    this.ws.on('error', () => {}); // a node stopped under it: the waiters time out
    return this.waitFor('connect');
  }
  frame(raw) {
    if (raw.startsWith('42["new_message"')) {
      if (this.onDelivery) this.onDelivery(raw);
      return;
    }
    if (raw === '2') return this.ws.send('3'); // ping, pong
    if (raw.startsWith('0')) return this.ws.send('40'); // open, then enter the main namespace
    if (raw.startsWith('40')) return this.settle('connect', null);
    if (raw.startsWith('42')) {
      const [event, payload] = JSON.parse(raw.slice(2));
      if (event === 'rate_limited') this.limited += 1;
      this.settle(event, payload);
    }
  }
  settle(event, payload) {
    const waiter = this.waiters.get(event);
    if (waiter) {
      this.waiters.delete(event);
      waiter(payload);
    }
  }
  waitFor(event, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no ${event}`)), timeoutMs);
      this.waiters.set(event, (payload) => {
        clearTimeout(timer);
        resolve(payload);
      });
    });
  }
  emit(event, payload) {
    if (this.ws.readyState === 1) this.ws.send('42' + JSON.stringify([event, payload]));
  }
  close() {
    this.ws.terminate();
  }
}

module.exports = { Client, sealedText, SENT_AT };

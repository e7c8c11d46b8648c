'use strict';
// GET /readyz: whether a load balancer should send this node new connections. Ready while its store
// answers; not ready from the moment it starts shutting down, so that it drains before it stops.
// (/healthz, beside it, says whether the process itself is well.)
const { sendJson } = require('./http-util');

function createNodeStatus({ store, nodeId }) {
  let draining = false;
  return {
    draining() {
      draining = true;
    },
    async handleReady(req, res) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        sendJson(res, 405, { ok: false, error: 'method_not_allowed', message: 'Use GET.' }, { Allow: 'GET, HEAD' });
        return;
      }
      if (draining) {
        sendJson(res, 503, { ok: false, node: nodeId, reason: 'shutting_down' });
        return;
      }
      try {
        await store.get('SELECT 1 AS one');
      } catch {
        sendJson(res, 503, { ok: false, node: nodeId, reason: 'store_unavailable' });
        return;
      }
      sendJson(res, 200, { ok: true, node: nodeId, engine: store.engine, schema_version: store.schemaVersion });
    },
  };
}

module.exports = { createNodeStatus };

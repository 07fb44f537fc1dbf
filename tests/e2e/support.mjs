// Shared pieces of the end-to-end tests: where the built binaries are, a
// throwaway HTTP service, and the hclog line check.
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.KIVO_BUILD_DIR || path.resolve(here, '../../build');
export const pluginBinary = path.join(buildDir, 'src/kivo-grafana-datasource');

// An HTTP server on loopback whose answers the test chooses; records requests.
export async function startService(handler) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      handler(req, res, body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

const levels = new Set(['trace', 'debug', 'info', 'warn', 'error']);
export function assertHclogLine(line) {
  let j;
  assert.doesNotThrow(() => { j = JSON.parse(line); }, `not JSON: ${line}`);
  assert.equal(typeof j, 'object');
  assert.equal(typeof j['@message'], 'string', line);
  assert.ok(levels.has(j['@level']), line);
  assert.match(j['@timestamp'], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$/, line);
}

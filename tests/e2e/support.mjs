// Shared pieces of the end-to-end tests: the binaries and kivo-sim (from
// tests/support/sim.mjs), a throwaway HTTP service, the hclog line check and
// the frame fixtures.
import http from 'node:http';
import path from 'node:path';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { buildDir } from '../support/sim.mjs';

export { buildDir, pluginBinary, simBinary, startSim } from '../support/sim.mjs';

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

// kivo-sim behind a stand-in that answers the data endpoint itself:
// `answerData(body, res)` gives (or resolves with) the page text, or
// { status, text }; nothing is written once the plugin has dropped the
// request.
export function startDataStandIn(sim, answerData) {
  return startService(async (req, res, body) => {
    if (req.url.startsWith('/api/v2/internal/data')) {
      const a = await answerData(body, res);
      if (res.destroyed) return;
      res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(a.text ?? a);
      return;
    }
    const reply = await fetch(sim.url + req.url, {
      method: req.method, headers: { authorization: req.headers.authorization }, body: body || undefined,
    });
    res.writeHead(reply.status, { 'Content-Type': 'application/json' });
    res.end(await reply.text());
  });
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

// Writes every fixture frame with its expected content (frame_fixture_dump).
export function dumpFixtures() {
  const candidates = ['src/grafana', '.', 'tests'].map((d) => path.join(buildDir, d, 'frame_fixture_dump'));
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`frame_fixture_dump not built; looked for ${candidates.join(', ')}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'frame-fixtures-'));
  execFileSync(found, [dir], { stdio: 'inherit' });
  const names = fs.readdirSync(dir).filter((f) => f.endsWith('.arrow')).map((f) => f.slice(0, -6)).sort();
  return { dir, names };
}

function assertValue(type, expected, actual, where) {
  if (expected === null) return assert.equal(actual, null, where);
  switch (type) {
    case 'time':
    case 'int64':
    case 'uint64':
      return assert.equal(actual, BigInt(expected), where);
    case 'float32':
    case 'float64': {
      const want = typeof expected === 'string' ? Number(expected) : expected; // "NaN", "Infinity", "-Infinity"
      return assert.ok(Object.is(actual, want),
        `${where}: got ${Object.is(actual, -0) ? '-0' : actual}, want ${Object.is(want, -0) ? '-0' : want}`);
    }
    default:
      return assert.equal(actual, expected, where);
  }
}

// A decoded frame against the expected content that frame_fixture_dump wrote:
// name, refId, meta, and per field name, type, nullability, labels and values.
export function assertFrameMatches(got, want, { refId = want.refId } = {}) {
  assert.equal(got.name, want.name);
  assert.equal(got.refId, refId);
  assert.deepEqual(got.meta, want.meta);
  assert.equal(got.fields.length, want.fields.length, 'field count');
  want.fields.forEach((wf, i) => {
    const gf = got.fields[i];
    const where = `field ${i} (${wf.name})`;
    assert.equal(gf.name, wf.name, where);
    assert.equal(gf.type, wf.type, where);
    assert.equal(gf.nullable, wf.nullable, where);
    assert.deepEqual(gf.labels, wf.labels, where);
    assert.equal(gf.values.length, wf.values.length, `${where}: row count`);
    wf.values.forEach((v, r) => assertValue(wf.type, v, gf.values[r], `${where} row ${r}`));
  });
}

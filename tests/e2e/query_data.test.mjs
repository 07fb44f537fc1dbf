// QueryData through the real protocol: a test datasource answers chosen
// frames, errors and statuses; the binding must key them by refId, encode
// every frame as Arrow, and send an unset status as 200 only without error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { buildDir, dumpFixtures, assertFrameMatches, assertHclogLine } from './support.mjs';

let plugin;
let fixtures;

before(async () => {
  fixtures = dumpFixtures();
  plugin = await startPlugin(path.join(buildDir, 'tests/kivo-test-datasource'));
});

after(async () => {
  await plugin?.stop();
  fs.rmSync(fixtures.dir, { recursive: true, force: true });
});

const expected = (name) => JSON.parse(fs.readFileSync(path.join(fixtures.dir, `${name}.json`), 'utf8'));

test('every fixture frame arrives intact under its refId', async () => {
  const queries = fixtures.names.map((name) => ({ refId: `F_${name}`, json: { fixtures: [name] } }));
  const res = await plugin.queryData(pluginContext(), queries);
  assert.deepEqual(Object.keys(res.responses).sort(), queries.map((q) => q.refId).sort());
  for (const name of fixtures.names) {
    const r = res.responses[`F_${name}`];
    assert.equal(r.status, 200, name);
    assert.equal(r.error, '', name);
    assert.equal(r.errorSource, '', name);
    assert.equal(r.frames.length, 1, name);
    const want = expected(name);
    // A frame without a refId of its own takes the response's.
    assertFrameMatches(decodeFrame(new Uint8Array(r.frames[0])), want, { refId: want.refId || `F_${name}` });
  }
});

test('errors, statuses, several frames and unanswered refIds', async () => {
  const [first, second] = fixtures.names;
  const res = await plugin.queryData(pluginContext(), [
    { refId: 'BAD', json: { error: 'json unmarshal: bad', status: 400 } },
    { refId: 'CANCELLED', json: { error: 'request cancelled', status: 499 } },
    { refId: 'UNSET_ERR', json: { error: 'boom' } },
    { refId: 'EMPTY', json: {} },
    { refId: 'TWO', json: { fixtures: [first, second] } },
    { refId: 'GONE', json: { omit: true } },
  ]);
  const r = res.responses;
  assert.deepEqual(Object.keys(r).sort(), ['BAD', 'CANCELLED', 'EMPTY', 'TWO', 'UNSET_ERR']);
  assert.deepEqual([r.BAD.status, r.BAD.error, r.BAD.frames.length], [400, 'json unmarshal: bad', 0]);
  assert.deepEqual([r.CANCELLED.status, r.CANCELLED.error], [499, 'request cancelled']);
  assert.deepEqual([r.UNSET_ERR.status, r.UNSET_ERR.errorSource], [500, 'plugin']);
  assert.deepEqual([r.EMPTY.status, r.EMPTY.error, r.EMPTY.frames.length], [200, '', 0]);
  assert.equal(r.TWO.frames.length, 2);
  assertFrameMatches(decodeFrame(new Uint8Array(r.TWO.frames[1])), expected(second),
    { refId: expected(second).refId || 'TWO' });
  for (const line of plugin.stderrLines) assertHclogLine(line);
});

// No exception may reach gRPC: a handler that throws fails its call with
// INTERNAL, and the process answers the next call as before.
test('an exception thrown in a handler is the call\'s error, not the process\'s end', async () => {
  const INTERNAL = 13;
  const query = await plugin.queryData(pluginContext(), [{ refId: 'A', json: { throw: 'index out of range' } }])
    .then(() => assert.fail('the call should fail'), (e) => e);
  assert.deepEqual([query.code, query.details], [INTERNAL, 'internal error: index out of range']);
  const resource = await plugin.callResource(pluginContext(), { path: 'throw' })
    .then(() => assert.fail('the call should fail'), (e) => e);
  assert.deepEqual([resource.code, resource.details], [INTERNAL, 'internal error: resource handler fault']);

  assert.equal(plugin.proc.exitCode, null);
  assert.ok(await plugin.ping());
  const res = await plugin.queryData(pluginContext(), [{ refId: 'B', json: {} }]);
  assert.equal(res.responses.B.status, 200);
  assert.ok(plugin.stderrLines.some((l) => l.includes('unexpected failure')));
});

// What Grafana may ask and the plugin does not serve: chunked QueryData is
// refused before any message (newest Grafana then falls back to QueryData),
// and a request for JSON frames gets Arrow, its format left at 0.
test('chunked QueryData is UNIMPLEMENTED; a request for JSON frames is answered in Arrow', async () => {
  const UNIMPLEMENTED = 12;
  const call = plugin.data.makeServerStreamRequest('/pluginv2.Data/QueryChunkedData', () => Buffer.alloc(0),
    (b) => b, {});
  const messages = [];
  call.on('data', (m) => messages.push(m));
  const status = await new Promise((resolve) => {
    call.on('error', () => {});
    call.on('status', resolve);
  });
  assert.deepEqual([status.code, messages.length], [UNIMPLEMENTED, 0]);

  const req = {
    pluginContext: pluginContext(), headers: {}, format: 'JSON',
    queries: [{ refId: 'A', json: Buffer.from(JSON.stringify({ fixtures: [fixtures.names[0]] })),
      timeRange: { fromEpochMS: '0', toEpochMS: '0' }, intervalMS: '1000', maxDataPoints: '1000' }],
  };
  const res = await new Promise((resolve, reject) => plugin.data.QueryData(req, (e, r) => (e ? reject(e) : resolve(r))));
  const a = res.responses.A;
  assert.deepEqual([a.status, a.format, a.frames.length], [200, 'ARROW', 1]);
  assertFrameMatches(decodeFrame(new Uint8Array(a.frames[0])), expected(fixtures.names[0]));
});

// Traces through the real process, as Grafana's tracing sets them up: the
// plugin gets an OTLP endpoint in its environment and each call a W3C
// traceparent. A collector stand-in receives the spans. A collector that is
// down or hangs changes nothing for the queries.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startPlugin, pluginContext, grafanaEnv } from '../../tools/plugin-host/host.mjs';
import { pluginBinary, startSim } from './support.mjs';
import { query, group } from '../support/query.mjs';
import { startCollector, attributesOf } from '../support/collector.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const TRACE = '4bf92f3577b34da6a3ce929d0e0e4736';
const PARENT = '00f067aa0ba902b7';
const traceparent = (flags = '01') => `00-${TRACE}-${PARENT}-${flags}`;

const hex = (b) => Buffer.from(b).toString('hex');
const attrs = attributesOf;

// The spans of one trace, once `done` holds for them (the exporter sends
// about every second).
async function spansOf(collector, traceId, done) {
  for (let i = 0; i < 600; i++) {
    const found = collector.spans.filter((s) => hex(s.trace_id) === traceId);
    if (done(found)) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  return collector.spans.filter((s) => hex(s.trace_id) === traceId);
}

let sim;
let collector;
let plugin;
let ctx;

before(async () => {
  sim = await startSim();
  collector = await startCollector();
  plugin = await startPlugin(pluginBinary, {
    env: grafanaEnv({ GF_INSTANCE_OTLP_ADDRESS: collector.address, GF_INSTANCE_OTLP_SAMPLER_TYPE: 'const',
      GF_INSTANCE_OTLP_SAMPLER_PARAM: '1' }),
  });
  ctx = pluginContext({ url: sim.url, apiKey: sim.apiKey });
});

after(async () => {
  await plugin?.stop();
  await collector?.stop();
  await sim?.stop();
});

const panel = (refId, assets) => ({ refId, json: query([group({ assets, channels: ['motor.temperature'] })]),
  from: T0, to: T0 + 60_000, intervalMS: 1000 });

test('a query continues the caller\'s trace: call, query, stages and calls to the service', async () => {
  const res = await plugin.queryData(ctx, [panel('A', ['pump-001']), panel('B', ['no-such-asset'])], undefined, {},
    { traceparent: traceparent() });
  assert.equal(res.responses.A.error, '');
  assert.match(res.responses.B.error, /^error generating queries: /);

  const spans = await spansOf(collector, TRACE, (f) => f.some((s) => s.name === 'sdk.QueryData'));
  const byName = (name) => spans.filter((s) => s.name === name);
  const [call] = byName('sdk.QueryData');
  assert.ok(call, 'no span of the call');
  assert.equal(hex(call.parent_span_id), PARENT);
  assert.equal(call.kind, 'SPAN_KIND_SERVER');
  assert.equal(attrs(call).plugin_id, 'kivo-grafana-datasource');
  assert.deepEqual(call.resource['service.name'], 'kivo-grafana-datasource');
  assert.match(call.resource['service.version'], /^\d+\.\d+\.\d+/);

  const queries = byName('kivo.query');
  assert.deepEqual(queries.map((q) => attrs(q).refId).sort(), ['A', 'B']);
  for (const q of queries) assert.equal(hex(q.parent_span_id), hex(call.span_id));
  const [a, b] = ['A', 'B'].map((r) => queries.find((q) => attrs(q).refId === r));
  assert.equal(a.status.code, 'STATUS_CODE_UNSET');
  assert.equal(b.status.code, 'STATUS_CODE_ERROR');
  assert.match(b.status.message, /^error generating queries: /);

  const stages = spans.filter((s) => s.name.startsWith('kivo.') && s.name !== 'kivo.query');
  assert.deepEqual(stages.filter((s) => hex(s.parent_span_id) === hex(a.span_id)).map((s) => s.name).sort(),
    ['kivo.fetch', 'kivo.frame', 'kivo.plan']);
  const bPlan = stages.find((s) => hex(s.parent_span_id) === hex(b.span_id));
  assert.equal(bPlan.name, 'kivo.plan');
  assert.equal(bPlan.status.code, 'STATUS_CODE_ERROR');

  // One client span per call to the service, under its stage: the endpoint,
  // the status and the bytes; never the key nor a query string.
  const clients = spans.filter((s) => s.kind === 'SPAN_KIND_CLIENT');
  assert.ok(clients.length >= 2, `${clients.length} client spans`);
  const stageIds = new Set(stages.map((s) => hex(s.span_id)));
  const requests = (await sim.control('GET', '/_sim/requests')).requests;
  for (const c of clients) {
    assert.ok(stageIds.has(hex(c.parent_span_id)), `${c.name} is not under a stage`);
    const at = attrs(c);
    assert.match(at["url.path"], /^\/api\/v\d\/[a-z/:]+$/);
    assert.equal(Number(at['http.response.status_code']), 200);
    assert.ok(Number(at['http.response.body.size']) > 0);
  }
  assert.ok(!JSON.stringify(spans).includes(sim.apiKey), 'the API key is in a span');
  // The service saw the client spans as the callers of its requests.
  const sent = requests.map((r) => r.headers.traceparent).filter(Boolean);
  for (const c of clients) assert.ok(sent.includes(`00-${TRACE}-${hex(c.span_id)}-01`), `no request carried ${c.name}`);
});

test('a cancelled query and a health check are traced too; an unsampled caller is not', async () => {
  const slow = panel('C', ['pump-001']);
  await sim.control('POST', '/_sim/faults', { method: 'POST', path: '/api/v2/internal/data', latencyMs: 3000 });
  const trace2 = 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';
  const err = await plugin.queryData(ctx, [slow], 300, {}, { traceparent: `00-${trace2}-${PARENT}-01` })
    .then(() => null, (e) => e);
  await sim.control('DELETE', '/_sim/faults');
  assert.ok(err, 'the call should pass its deadline');
  const spans = await spansOf(collector, trace2, (f) => f.some((s) => s.name === 'kivo.query'));
  const q = spans.find((s) => s.name === 'kivo.query');
  assert.equal(q.status.code, 'STATUS_CODE_ERROR');

  const trace3 = 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
  const health = await plugin.checkHealth(ctx, undefined, { traceparent: `00-${trace3}-${PARENT}-01` });
  assert.equal(health.status, 'OK');
  const h = await spansOf(collector, trace3, (f) => f.length >= 2);
  assert.deepEqual(h.map((s) => s.name).sort(), ['HTTP GET', 'sdk.CheckHealth']);
  const probe = h.find((s) => s.name === 'HTTP GET');
  assert.equal(hex(probe.parent_span_id), hex(h.find((s) => s.name === 'sdk.CheckHealth').span_id));
  assert.equal(attrs(probe)['url.path'], '/api/v1/me');

  const trace4 = 'cccccccccccccccccccccccccccccccc';
  await plugin.queryData(ctx, [panel('D', ['pump-001'])], undefined, {}, { traceparent: `00-${trace4}-${PARENT}-00` });
  await plugin.checkHealth(ctx, undefined, { traceparent: `00-${'d'.repeat(32)}-${PARENT}-01` });
  await spansOf(collector, 'd'.repeat(32), (f) => f.length > 0);
  assert.equal(collector.spans.filter((s) => hex(s.trace_id) === trace4).length, 0);
});

// A collector that refuses connections, and one that accepts and never
// answers: queries are answered as without tracing, and the process stays.
test('a collector that is down or hangs changes nothing for the queries', async () => {
  const hang = net.createServer(() => {});
  await new Promise((r) => hang.listen(0, '127.0.0.1', r));
  const closed = net.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const closedPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  for (const address of [`127.0.0.1:${hang.address().port}`, `127.0.0.1:${closedPort}`]) {
    const p = await startPlugin(pluginBinary, { env: grafanaEnv({ GF_INSTANCE_OTLP_ADDRESS: address }) });
    try {
      for (let i = 0; i < 5; i++) {
        const res = await p.queryData(ctx, [panel('A', ['pump-001'])], 30_000, {}, { traceparent: traceparent() });
        assert.equal(res.responses.A.error, '', address);
      }
      assert.ok(await p.ping(), address);
    } finally {
      await p.stop();
    }
  }
  hang.close();
});

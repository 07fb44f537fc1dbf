// Annotation queries end to end: the plugin started as Grafana starts it,
// kivo-sim as the service. The service's own annotations of a time range
// (and the filter the plugin sent for them), annotations drawn from an enum
// channel's values against what the data endpoint answers, and the notice
// when the page cap cuts a list short.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, assertHclogLine } from './support.mjs';

const epoch = Date.parse('2024-01-01T00:00:00Z');
let sim;
let big; // 10001 annotations, one a second from the epoch
let dir;
let plugin;
let dataset;

before(async () => {
  sim = await startSim();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'annotations-'));
  const file = path.join(dir, 'dataset.json');
  const annotations = Array.from({ length: 10001 }, (_, i) => ({
    annotationId: `n${i}`, name: 'tick', startTime: new Date(epoch + i * 1000).toISOString(),
  }));
  fs.writeFileSync(file, JSON.stringify({ assets: [], runs: [], channels: [], annotations }));
  big = await startSim(['--dataset', file]);
  plugin = await startPlugin(pluginBinary);
  dataset = await sim.control('GET', '/_sim/dataset');
});

// The plugin first: the services then have no open connections to wait for.
after(async () => {
  await plugin?.stop();
  await sim?.stop();
  await big?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// RFC 3339 text to nanoseconds since the epoch, fraction included.
function nanos(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(text);
  assert.ok(m, `not RFC 3339: ${text}`);
  return BigInt(Date.parse(m[1] + m[3])) * 1_000_000n + BigInt((m[2] ?? '').padEnd(9, '0'));
}

const ms = (text) => Date.parse(text);

async function queryOne(service, json, from, to) {
  const ctx = pluginContext({ url: service.url, apiKey: service.apiKey });
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: { queryVersion: '2.1', ...json }, from, to }]);
  const r = res.responses.A;
  assert.equal(r.error, '');
  assert.equal(r.status, 200);
  assert.equal(r.frames.length, 1);
  const frame = decodeFrame(new Uint8Array(r.frames[0]));
  assert.equal(frame.name, 'annotations');
  for (const f of frame.fields) assert.deepEqual(f.labels, {}, f.name);
  return frame;
}

const columns = (frame) => Object.fromEntries(frame.fields.map((f) => [f.name, f.values]));

async function sentFilters() {
  const log = await sim.control('GET', '/_sim/requests?path=/api/v1/annotations');
  await sim.control('DELETE', '/_sim/requests');
  return log.requests.map((r) => r.params.filter?.[0]);
}

test('the service annotations of a time range, both bounds included, in service order', async () => {
  const from = epoch;
  const to = ms('2024-01-02T02:00:00Z'); // a maintenance window starts exactly here
  const want = dataset.annotations.filter((a) => {
    const t = nanos(a.startTime);
    return t >= BigInt(from) * 1_000_000n && t <= BigInt(to) * 1_000_000n;
  });
  assert.ok(want.length > 10 && want.at(-1).startTime === '2024-01-02T02:00:00Z');

  const frame = await queryOne(sim, { annotationType: 'annotationsQuery' }, from, to);
  assert.equal(frame.meta, null);
  assert.deepEqual(frame.fields.map((f) => [f.name, f.type, f.nullable]), [
    ['time', 'time', false], ['timeEnd', 'time', true], ['title', 'string', false], ['text', 'string', false],
    ['tags', 'string', false], ['annotationId', 'string', false], ['annotationType', 'string', false],
    ['state', 'string', false], ['runId', 'string', false], ['assetIds', 'string', false],
  ]);
  assert.deepEqual(columns(frame), {
    time: want.map((a) => nanos(a.startTime)),
    timeEnd: want.map((a) => (a.endTime ? nanos(a.endTime) : null)),
    title: want.map((a) => a.name),
    text: want.map((a) => a.description),
    tags: want.map((a) => a.tags.join(', ')),
    annotationId: want.map((a) => a.annotationId),
    annotationType: want.map((a) => a.annotationType),
    state: want.map((a) => a.state),
    runId: want.map((a) => a.runId),
    assetIds: want.map((a) => a.assetIds.join(', ')),
  });
  assert.deepEqual(await sentFilters(), [
    "start_time >= timestamp('2024-01-01T00:00:00Z') && start_time <= timestamp('2024-01-02T02:00:00Z')",
  ]);
});

test("the query's filter is appended as written: an or-term escapes the range", async () => {
  const frame = await queryOne(sim, {
    annotationType: 'annotationsQuery',
    annotationFilter: "name == 'Maintenance window' || name == 'Network outage'",
  }, ms('2024-01-02T00:00:00.250Z'), ms('2024-01-02T23:59:59Z'));
  // The outage lies on the day before the range; no annotation here has a run.
  assert.deepEqual(columns(frame).title, ['Network outage', 'Maintenance window']);
  assert.deepEqual(frame.fields.map((f) => f.name).slice(-2), ['state', 'assetIds']);
  assert.deepEqual(await sentFilters(), [
    "start_time >= timestamp('2024-01-02T00:00:00.25Z') && start_time <= timestamp('2024-01-02T23:59:59Z')" +
      " && name == 'Maintenance window' || name == 'Network outage'",
  ]);
});

test("annotations from an enum channel's values, one per point, as the data endpoint sent them", async () => {
  const asset = dataset.assets.find((a) => a.name === 'pump-001');
  const run = dataset.runs.find((r) => r.assetId === asset.assetId && r.name === 'calibration-01');
  const channel = dataset.channels.find((c) => c.assetId === asset.assetId && c.name === 'mode');
  const from = ms(run.startTime);
  const to = from + 15 * 60 * 1000;

  const res = await fetch(`${sim.url}/api/v2/internal/data`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${sim.apiKey}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      queries: [{ channel: { channelId: channel.channelId, runId: run.runId } }],
      startTime: new Date(from).toISOString(), endTime: new Date(to).toISOString(), sampleMs: 0, pageSize: 10000,
    }),
  });
  const [series] = (await res.json()).data;
  const labels = new Map(series.metadata.channel.enumTypes.map((e) => [e.key, e.name]));
  const points = series.values;
  assert.ok(points.length > 50);
  assert.ok(points.some((p) => !labels.has(p.value)), 'the range holds a key without a label');

  const json = {
    annotationType: 'channel values',
    skipDownsampling: true,
    channelDataQueries: [{
      assetQueries: [{ assetName: 'pump-001' }],
      runQueries: [{ runName: 'calibration-01' }],
      channelQueries: [{ channelName: 'mode' }],
    }],
  };
  const texts = {
    '': (k) => (labels.has(k) ? `[${k}] ${labels.get(k)}` : String(k)),
    value: (k) => String(k),
    string: (k) => labels.get(k) ?? String(k),
  };
  for (const [enumDisplay, text] of Object.entries(texts)) {
    const frame = await queryOne(sim, { ...json, enumDisplay }, from, to);
    assert.deepEqual(columns(frame), {
      time: points.map((p) => nanos(p.timestamp)),
      value: points.map((p) => text(p.value)),
      channelName: points.map(() => 'mode'),
      channelId: points.map(() => channel.channelId),
      assetName: points.map(() => 'pump-001'),
      assetId: points.map(() => asset.assetId),
      runName: points.map(() => 'calibration-01'),
      runId: points.map(() => run.runId),
    }, `enumDisplay ${JSON.stringify(enumDisplay)}`);
  }
});

test('a list cut by the page cap says so, on the frame and in the log', async () => {
  const frame = await queryOne(big, { annotationType: 'annotationsQuery' }, epoch, epoch + 86400 * 1000);
  const { annotationId } = columns(frame);
  assert.equal(annotationId.length, 10000);
  assert.equal(annotationId.at(-1), 'n9999');
  assert.equal(frame.meta.notices.length, 1);
  const [notice] = frame.meta.notices;
  assert.equal(notice.severity, 'warning');
  assert.match(notice.text, /^Only the first 10000 annotations are shown/);
  for (const line of plugin.stderrLines) assertHclogLine(line);
  const warned = plugin.stderrLines.map((l) => JSON.parse(l))
    .filter((j) => j['@level'] === 'warn' && j['@message'] === notice.text);
  assert.equal(warned.length, 1);
});

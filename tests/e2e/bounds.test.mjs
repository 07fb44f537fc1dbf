// Hostile or huge answers through the real process: a stand-in passes every
// call on to kivo-sim but answers the data endpoint as each case chooses.
// Each bound fails only its query, with a text that names it, and the
// plugin answers the next query as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, startDataStandIn } from './support.mjs';
import { query, group, regex } from '../support/query.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const GOOD_PAGE =
  '{"data":[{"metadata":{"dataType":"CHANNEL_DATA_TYPE_DOUBLE","channel":{"channelId":"c","name":"n"}},' +
  '"values":[{"timestamp":"2024-01-01T00:00:00Z","value":1.5}]}]}';

let sim;
let service;
let plugin;
// (request number in this query, request body) -> page text, or
// { status, text } for an error status
let answer = () => GOOD_PAGE;
let dataRequests = 0;

before(async () => {
  sim = await startSim();
  service = await startDataStandIn(sim, (body) => {
    dataRequests += 1;
    return answer(dataRequests, body);
  });
  plugin = await startPlugin(pluginBinary);
});

after(async () => {
  await plugin?.stop();
  await service?.close();
  await sim?.stop();
});

const versions = new Map(); // settings text → its lastUpdatedMS
async function panel(pages, { jsonData = {}, grafanaConfig, options = {} } = {}) {
  answer = pages;
  dataRequests = 0;
  const model = query([group({ assets: ['pump-001'], channels: ['vibration'] })], options);
  const text = JSON.stringify({ url: service.url, ...jsonData });
  // As Grafana does, each saved version of the settings has its own time.
  if (!versions.has(text)) versions.set(text, versions.size + 1);
  const ctx = pluginContext({ apiKey: sim.apiKey, jsonData: text, lastUpdatedMS: versions.get(text) });
  if (grafanaConfig) ctx.grafanaConfig = grafanaConfig;
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: model, from: T0, to: T0 + 60_000, intervalMS: 1000 }]);
  return res.responses.A;
}

async function assertAnswersNormally(what) {
  const r = await panel(() => GOOD_PAGE);
  assert.equal(r.error, '', what);
  assert.equal(r.status, 200, what);
  assert.deepEqual(decodeFrame(new Uint8Array(r.frames[0])).fields[1].values, [1.5], what);
}

const tokenOf = (body) => JSON.parse(body).pageToken ?? '';
const emptyPage = (token) => JSON.stringify({ data: [], nextPageToken: token });

test('a page chain that would not end fails its query at once, naming the bound', async () => {
  const padding = 'x'.repeat(200_000);
  const cases = [
    { name: 'an endless distinct token, bounded by the page count',
      jsonData: { dataPageLimit: 20 }, pages: (n) => emptyPage(`t${n}`), requests: 20,
      error: "the service's data pages exceed 20 pages for one request: narrow the time range, " +
        'or raise dataPageLimit in the datasource settings' },
    { name: 'an endless distinct token with large pages, bounded by the bytes',
      jsonData: { dataLimitMB: 1 }, pages: (n) => JSON.stringify({ data: [], nextPageToken: `t${n}`, padding }),
      requests: 6,
      error: "the service's data pages exceed 1048576 bytes for this query: narrow the time range, " +
        'or raise dataLimitMB (1) in the datasource settings' },
    { name: 'a constant token with empty pages',
      pages: () => emptyPage('same'), requests: 2,
      error: 'the service sent a data page token again after 2 pages: its pages would never end' },
    { name: 'a token that comes back after others',
      pages: (n, body) => emptyPage(tokenOf(body) === 'b' ? 'a' : tokenOf(body) === 'a' ? 'b' : 'a'), requests: 3,
      error: 'the service sent a data page token again after 3 pages: its pages would never end' },
  ];
  for (const c of cases) {
    const r = await panel(c.pages, { jsonData: c.jsonData });
    assert.equal(r.error, `error generating getting data: ${c.error}`, c.name);
    assert.equal(r.status, 400, c.name);
    assert.equal(r.errorSource, 'downstream', c.name);
    assert.equal(r.frames.length, 0, c.name);
    assert.equal(dataRequests, c.requests, c.name);
    await assertAnswersNormally(`after ${c.name}`);
  }
});

test('an endless distinct token is bounded by the default page count', async () => {
  const r = await panel((n) => emptyPage(`t${n}`));
  assert.match(r.error, /exceed 10000 pages for one request/);
  assert.equal(r.status, 400);
  assert.equal(dataRequests, 10000);
  await assertAnswersNormally('after 10000 pages');
});

test('an error text quotes at most a few KB of a huge page, body or URL and says how long it was', async () => {
  const big = 5 * 1024 * 1024;
  const malformed = `{"data":[${'x'.repeat(big)}`;
  const body = `{"message":"${'\u00e9'.repeat(big / 2)}"}`;
  const cases = [
    { name: 'a malformed data page', pages: () => malformed,
      start: "error generating getting data: json unmarshal: invalid character 'x' looking for beginning of value - `",
      end: `... (${malformed.length} bytes in all)\``, source: 'downstream' },
    { name: 'a page with a huge "message"', pages: () => body,
      start: 'error generating getting data: \u00e9', end: `... (${big} bytes in all)`, source: 'downstream' },
    { name: 'an error status with a huge body', pages: () => ({ status: 500, text: body }),
      start: 'error generating getting data: API error (status 500): {"message":"\u00e9',
      end: `... (${Buffer.byteLength(body)} bytes in all)`, source: 'downstream' },
  ];
  for (const c of cases) {
    const r = await panel(c.pages);
    assert.equal(r.status, 400, c.name);
    assert.equal(r.errorSource, c.source, c.name);
    assert.ok(Buffer.byteLength(r.error) < 5 * 1024, `${c.name}: ${Buffer.byteLength(r.error)} bytes`);
    assert.ok(r.error.startsWith(c.start), `${c.name}: ${r.error.slice(0, 200)}`);
    assert.ok(r.error.endsWith(c.end), `${c.name}: ${r.error.slice(-200)}`);
    assert.ok(!r.error.includes('\ufffd'), `${c.name}: cut inside a character`);
    await assertAnswersNormally(`after ${c.name}`);
  }

  // A listing URL of 1 MB to a port where nothing listens: the editor gets
  // the call's error, not one that gRPC refuses to carry.
  const ctx = pluginContext({ url: 'http://127.0.0.1:1', apiKey: sim.apiKey });
  const search = `searchTerm=${'a'.repeat(1024 * 1024)}`;
  const err = await plugin.callResource(ctx, { path: 'assets', url: `assets?${search}` }).then(
    () => assert.fail('the listing should fail'), (e) => e);
  assert.ok(Buffer.byteLength(err.details) < 5 * 1024, `${Buffer.byteLength(err.details)} bytes`);
  assert.match(err.details, /^error querying backend: Get "http:\/\/127\.0\.0\.1:1\/api\/v1\/assets\?.*a\.\.\. \(\d+ bytes in all\)": /);
  await assertAnswersNormally('after the listing');
});

test('frames past the response limit fail their own query, not the answer nor the process', async () => {
  const model = query([group({ assets: ['pump-001'], channels: ['vibration'] })]);
  const queries = ['A', 'B'].map((refId) => ({ refId, json: model, from: T0, to: T0 + 60_000, intervalMS: 1000 }));
  const ask = (grafanaConfig) => {
    answer = () => GOOD_PAGE;
    const ctx = pluginContext({ apiKey: sim.apiKey, jsonData: JSON.stringify({ url: service.url }) });
    if (grafanaConfig) ctx.grafanaConfig = grafanaConfig;
    return plugin.queryData(ctx, queries).then((res) => res.responses);
  };

  const whole = await ask();
  const frameBytes = whole.A.frames[0].length;
  assert.equal(whole.B.frames[0].length, frameBytes);
  // Room for A's frame and half of B's.
  const limit = frameBytes + Math.floor(frameBytes / 2);
  const cut = await ask({ GF_RESPONSE_LIMIT: String(limit) });
  assert.deepEqual([cut.A.status, cut.A.error, cut.A.frames.length], [200, '', 1]);
  assert.deepEqual([cut.B.status, cut.B.errorSource, cut.B.frames.length], [400, 'plugin', 0]);
  assert.equal(cut.B.error, `the data frames of this query take the response past ${limit} bytes: ` +
    'narrow the time range, raise the interval or split the query');
  assert.ok(await plugin.ping());
  await assertAnswersNormally('after the response limit');
});

const stamp = (i) => new Date(T0 + i * 1000).toISOString();
const series = (channel, values, { dataType = 'CHANNEL_DATA_TYPE_DOUBLE', ...extra } = {}) =>
  ({ metadata: { dataType, channel: { channelId: channel.id ?? 'c', name: channel.name ?? 'n', ...extra } }, values });
const pageOf = (data) => () => JSON.stringify({ data });

test('answers whose frames would explode fail their own query before the frame is built', async () => {
  const n = 17_000;
  const cases = [
    { name: `${n} one-point series at ${n} distinct instants (a ${n + 1} × ${n} wide frame)`,
      pages: pageOf(Array.from({ length: n }, (_, i) =>
        series({ id: `c${i}`, name: `n${i}` }, [{ timestamp: stamp(i), value: 1 }]))),
      error: `error generating data frame: the wide frame would hold ${n} rows × ${n} value fields ` +
        `(${n * n} cells), more than frameCellLimit (50000000): a wide frame gives every series a cell at every ` +
        'instant of every other series, so series at different instants multiply; narrow the query (fewer ' +
        'channels or runs, a shorter time range), let the service downsample, or raise frameCellLimit in the ' +
        'datasource settings',
      source: 'plugin' },
    { name: 'more points than dataPointLimit',
      jsonData: { dataPointLimit: 1000 },
      pages: pageOf([series({}, Array.from({ length: 1001 }, (_, i) => ({ timestamp: stamp(i), value: i })))]),
      error: 'error generating data frame: the service returned more than 1000 points for this query: narrow the ' +
        'time range, or raise dataPointLimit in the datasource settings',
      source: 'downstream' },
    { name: 'annotations from 20,000 values of a channel with a 60 KB name',
      options: { annotationType: 'channel values' },
      pages: pageOf([series({ id: 'i'.repeat(60_000), name: 'n'.repeat(60_000) },
        Array.from({ length: 20_000 }, (_, i) => ({ timestamp: stamp(i), value: i })))]),
      error: /^error generating data frame: the annotation frame would take \d+ bytes or more \(20000 annotations, each repeating its channel's name and labels\), more than an answer may carry \(1073741824 bytes\)/,
      source: 'plugin' },
  ];
  for (const c of cases) {
    const r = await panel(c.pages, { jsonData: c.jsonData, options: c.options });
    if (c.error instanceof RegExp) assert.match(r.error, c.error, c.name);
    else assert.equal(r.error, c.error, c.name);
    assert.deepEqual([r.status, r.errorSource, r.frames.length], [400, c.source, 0], c.name);
    await assertAnswersNormally(`after ${c.name}`);
  }
});

test('a bit field of 16,000 elements is read in one pass over its series', async () => {
  const n = 16_000;
  const names = Array.from({ length: n }, (_, i) => `e${i}`);
  const r = await panel(pageOf([series({}, names.map((name, i) => ({ name, values: [{ timestamp: stamp(0), value: i }] })),
    { dataType: 'CHANNEL_DATA_TYPE_BIT_FIELD', bitFieldElements: names.map((name, index) => ({ name, index, bitCount: 1 })) })]));
  assert.equal(r.error, '');
  const frame = decodeFrame(new Uint8Array(r.frames[0]));
  assert.equal(frame.fields.length, n + 1);
  const byElement = new Map(frame.fields.slice(1).map((f) => [f.labels.bitfield_element, f.values]));
  assert.deepEqual(byElement.get('e0'), [0]);
  assert.deepEqual(byElement.get(`e${n - 1}`), [n - 1]);
});

test('an enum shown as its texts keeps another type\'s series on its channel, with no empty rows', async () => {
  const r = await panel(pageOf([
    series({ id: 'm', name: 'mode' }, [{ timestamp: stamp(0), value: 1 }],
      { dataType: 'CHANNEL_DATA_TYPE_ENUM', enumTypes: [{ name: 'IDLE', key: 1 }] }),
    series({ id: 'm', name: 'mode' }, [{ timestamp: stamp(5), value: 2.5 }]),
  ]), { options: { enumDisplay: 'string' } });
  assert.equal(r.error, '');
  const frame = decodeFrame(new Uint8Array(r.frames[0]));
  const values = frame.fields.slice(1).map((f) => [f.labels.data_type, f.values]);
  assert.deepEqual(values, [['double', [null, 2.5]], ['enum', ['IDLE', null]]]);
});

// Stated bound: none of the hostile answers above took the process past it.
test('the plugin\'s peak memory over these answers stays under 256 MiB', async () => {
  const status = fs.readFileSync(`/proc/${plugin.proc.pid}/status`, 'utf8');
  const peakKiB = Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
  assert.ok(peakKiB < 256 * 1024, `peak RSS ${peakKiB} KiB`);
});

// What Grafana asks of its plugins in grafanaConfig: its response limit also
// bounds what a query reads from the service, its concurrent query count
// bounds a request's parallel work, and its default error replaces the
// text of the plugin's own failures (the service's stay).
test("Grafana's own limits: response_limit, concurrent query count, user-facing default error", async () => {
  const every = query([group({ assets: ['pump-001'], channels: [regex('.*')] })]);
  const ask = async (grafanaConfig, model = every) => {
    const ctx = pluginContext({ apiKey: sim.apiKey, jsonData: JSON.stringify({ url: service.url }) });
    ctx.grafanaConfig = grafanaConfig;
    const q = { refId: 'A', json: model, from: T0, to: T0 + 60_000, intervalMS: 1000 };
    return (await plugin.queryData(ctx, [q])).responses.A;
  };

  // Pages of about 1 kB that would go on for ever.
  const padding = 'x'.repeat(1000);
  answer = (n) => JSON.stringify({ data: [], nextPageToken: `t${n}`, padding });
  const limited = await ask({ GF_RESPONSE_LIMIT: '5000' });
  assert.deepEqual([limited.status, limited.errorSource], [400, 'downstream']);
  assert.match(limited.error, /the service's data pages exceed 5000 bytes for this query: narrow the time range, or raise Grafana's response_limit \(5000\)$/);
  assert.ok(dataRequests <= 10 * 6, `${dataRequests} data requests`);

  // Batches in flight at once, by default and when Grafana bounds them.
  let inFlight = 0;
  let most = 0;
  answer = async () => {
    most = Math.max(most, ++inFlight);
    await new Promise((r) => setTimeout(r, 30));
    inFlight -= 1;
    return GOOD_PAGE;
  };
  const free = await ask({});
  assert.equal(free.error, '');
  assert.ok(most > 1, `the default ran ${most} batch at a time: the query must have several`);
  most = 0;
  const one = await ask({ GF_CONCURRENT_QUERY_COUNT: '1' });
  assert.equal(one.error, '');
  assert.equal(most, 1);

  const text = 'Something went wrong, ask your Grafana administrator';
  answer = pageOf([series({ id: 'c', name: 'n' }, [{ timestamp: stamp(0), value: 1 }], { dataType: 'CHANNEL_DATA_TYPE_COMPLEX' })]);
  const own = await ask({ GF_USER_FACING_DEFAULT_ERROR: text });
  assert.deepEqual([own.status, own.errorSource, own.error], [400, 'plugin', text]);
  answer = () => ({ status: 500, text: 'boom' });
  const theirs = await ask({ GF_USER_FACING_DEFAULT_ERROR: text });
  assert.deepEqual([theirs.errorSource, theirs.error], ['downstream', 'error generating getting data: API error (status 500): boom']);
  answer = () => GOOD_PAGE;
  await assertAnswersNormally('after the limits of the host');
});

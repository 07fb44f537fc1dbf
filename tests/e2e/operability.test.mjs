// Operability through the real process: the metrics Grafana scrapes
// (CollectMetrics, read here by a strict reader of the text format), whose
// failure a query error is (errorSource), and the one debug line per
// service call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim } from './support.mjs';
import { query, group } from '../support/query.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const MINUTE = 60_000;
const DATA_PATH = '/api/v2/internal/data';

let sim;
let plugin;
let ctx;

before(async () => {
  sim = await startSim();
  plugin = await startPlugin(pluginBinary);
  ctx = pluginContext({ url: sim.url, apiKey: sim.apiKey });
});

after(async () => {
  await plugin?.stop();
  await sim?.stop();
});

const panelQuery = (channels, assets = ['pump-001']) => query([group({ assets, channels })]);

// ---- A strict reader of the text exposition format ------------------------

const NAME = /^[a-zA-Z_:][a-zA-Z0-9_:]*$/;
const LABEL = /^[a-zA-Z_][a-zA-Z0-9_]*$/;
const TYPES = new Set(['counter', 'gauge', 'histogram', 'summary', 'untyped']);

function parseValue(text, where) {
  if (text === '+Inf') return Infinity;
  if (text === '-Inf') return -Infinity;
  if (text === 'NaN') return NaN;
  assert.match(text, /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/, `${where}: value ${text}`);
  return Number(text);
}

// `{a="x",b="y"}` → [{a:'x',b:'y'}, rest]; only \\ \" \n escapes are allowed.
function parseLabels(text, where) {
  const labels = {};
  let i = 1;
  while (text[i] !== '}') {
    const eq = text.indexOf('=', i);
    const name = text.slice(i, eq);
    assert.match(name, LABEL, `${where}: label name`);
    assert.equal(labels[name], undefined, `${where}: label ${name} twice`);
    assert.equal(text[eq + 1], '"', where);
    let value = '';
    let j = eq + 2;
    for (; text[j] !== '"'; j++) {
      assert.ok(j < text.length, `${where}: unterminated label value`);
      if (text[j] === '\\') {
        const esc = { '\\': '\\', '"': '"', n: '\n' }[text[++j]];
        assert.ok(esc !== undefined, `${where}: bad escape \\${text[j]}`);
        value += esc;
      } else {
        assert.notEqual(text[j], '\n', where);
        value += text[j];
      }
    }
    labels[name] = value;
    i = j + 1;
    if (text[i] === ',') i++;
  }
  return [labels, text.slice(i + 1)];
}

// Families by name: {type, help, samples: [{name, labels, value}]}. Fails on
// anything Prometheus' own text parser would refuse, and on what it lets
// pass but the format's rules forbid (a family split up or declared twice).
function parseExposition(text) {
  assert.ok(text === '' || text.endsWith('\n'), 'the text ends with a newline');
  const families = new Map();
  const closed = new Set();
  let current = null;
  const familyOf = (name) => {
    for (const suffix of ['_bucket', '_sum', '_count']) {
      const base = name.slice(0, -suffix.length);
      if (name.endsWith(suffix) && families.get(base)?.type === 'histogram') return base;
    }
    return name;
  };
  const enter = (name, where) => {
    if (current === name) return families.get(name);
    assert.ok(!closed.has(name), `${where}: family ${name} is split up`);
    if (current) closed.add(current);
    current = name;
    if (!families.has(name)) families.set(name, { type: 'untyped', help: undefined, samples: [] });
    return families.get(name);
  };
  text.split('\n').slice(0, -1).forEach((line, n) => {
    const where = `line ${n + 1}: ${line}`;
    const meta = line.match(/^# (HELP|TYPE) (\S+) ?(.*)$/);
    if (meta) {
      const [, kind, name, rest] = meta;
      assert.match(name, NAME, where);
      const f = enter(name, where);
      if (kind === 'HELP') {
        assert.equal(f.help, undefined, `${where}: HELP twice`);
        assert.doesNotMatch(rest.replace(/\\[\\n]/g, ''), /\\/, `${where}: bad escape in HELP`);
        f.help = rest.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
      } else {
        assert.ok(TYPES.has(rest), where);
        assert.equal(f.samples.length, 0, `${where}: TYPE after samples`);
        assert.ok(!f.typed, `${where}: TYPE twice`);
        f.type = rest;
        f.typed = true;
      }
      return;
    }
    if (line.startsWith('#')) return;
    const m = line.match(/^([^{ ]+)(.*)$/);
    assert.ok(m, where);
    const [, name, tail] = m;
    assert.match(name, NAME, where);
    let labels = {};
    let rest = tail;
    if (rest.startsWith('{')) [labels, rest] = parseLabels(rest, where);
    const parts = rest.trim().split(' ');
    assert.ok(rest.startsWith(' ') && parts.length >= 1 && parts.length <= 2, where);
    const f = enter(familyOf(name), where);
    f.samples.push({ name, labels, value: parseValue(parts[0], where) });
  });
  for (const [name, f] of families) if (f.type === 'histogram') checkHistogram(name, f);
  return families;
}

function checkHistogram(name, f) {
  const series = new Map();
  for (const s of f.samples) {
    const { le, ...rest } = s.labels;
    const key = JSON.stringify(rest);
    if (!series.has(key)) series.set(key, { buckets: [], sum: undefined, count: undefined });
    const h = series.get(key);
    if (s.name === `${name}_bucket`) h.buckets.push([parseValue(le, `${name} le`), s.value]);
    else if (s.name === `${name}_sum`) h.sum = s.value;
    else if (s.name === `${name}_count`) h.count = s.value;
    else assert.fail(`${name}: stray sample ${s.name}`);
  }
  for (const [key, h] of series) {
    const where = `${name}${key}`;
    assert.ok(h.buckets.length > 0 && h.sum !== undefined && h.count !== undefined, where);
    for (let i = 1; i < h.buckets.length; i++) {
      assert.ok(h.buckets[i][0] > h.buckets[i - 1][0], `${where}: le ascending`);
      assert.ok(h.buckets[i][1] >= h.buckets[i - 1][1], `${where}: cumulative`);
    }
    assert.deepEqual(h.buckets.at(-1), [Infinity, h.count], `${where}: +Inf bucket is the count`);
  }
}

const valueOf = (families, name, labels = {}) => {
  const family = families.get(name.replace(/_(bucket|sum|count)$/, '')) ?? families.get(name);
  const matching = family?.samples.filter((s) => s.name === name &&
    Object.entries(labels).every(([k, v]) => s.labels[k] === v)) ?? [];
  return matching.reduce((sum, s) => sum + s.value, 0);
};

// ---- Tests ------------------------------------------------------------------

test('the reader refuses what the format forbids', () => {
  const bad = {
    'an unknown escape': '# TYPE a counter\na{x="\\t"} 1\n',
    'a family split up': '# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n',
    'a second TYPE': '# TYPE a gauge\n# TYPE a gauge\na 1\n',
    'a histogram without +Inf': '# TYPE h histogram\nh_bucket{le="1"} 1\nh_sum 1\nh_count 1\n',
    'a bucket count falling': '# TYPE h histogram\nh_bucket{le="1"} 2\nh_bucket{le="+Inf"} 1\nh_sum 1\nh_count 1\n',
    'a bad value': '# TYPE a gauge\na one\n',
  };
  for (const [name, text] of Object.entries(bad)) assert.throws(() => parseExposition(text), name);
});

test('a happy query: one debug line per service call, nothing at info, and the metrics that count it', async () => {
  await sim.control('DELETE', '/_sim/requests');
  const firstLine = plugin.stderrLines.length;
  const res = await plugin.queryData(ctx, [
    { refId: 'A', json: panelQuery(['motor.temperature', 'pump.pressure']), from: T0, to: T0 + 10 * MINUTE },
  ]);
  assert.deepEqual([res.responses.A.status, res.responses.A.error, res.responses.A.errorSource], [200, '', '']);
  const frame = decodeFrame(new Uint8Array(res.responses.A.frames[0]));
  const points = frame.fields.slice(1).reduce((n, f) => n + f.values.filter((v) => v !== null).length, 0);
  assert.ok(points > 0);
  const { requests: seen } = await sim.control('GET', '/_sim/requests');
  assert.ok(seen.length >= 2, 'the lookups and the data request reached kivo-sim');

  const lines = plugin.stderrLines.slice(firstLine).map((l) => JSON.parse(l));
  assert.deepEqual(lines.filter((l) => l['@level'] === 'info'), []);
  const calls = lines.filter((l) => l['@message'] === 'kivo service call');
  assert.equal(calls.length, seen.length);
  assert.ok(calls.every((c) => c['@level'] === 'debug' && c.status === 200 && c.bytes > 0 &&
    /^\d+\.\d{3}ms$/.test(c.duration)));
  const count = (list) => list.reduce((m, k) => m.set(k, (m.get(k) ?? 0) + 1), new Map());
  assert.deepEqual(count(calls.map((c) => `${c.method} ${c.path}`)), count(seen.map((r) => `${r.method} ${r.path}`)));
  for (const line of plugin.stderrLines) {
    assert.ok(!line.includes(sim.apiKey), 'the key is never logged');
    assert.ok(!line.includes('filter='), 'no query string is logged');
  }

  const families = parseExposition(await plugin.collectMetrics(ctx));
  const dataCalls = seen.filter((r) => r.path === DATA_PATH).length;
  const ok = { endpoint: DATA_PATH, status_class: '2xx' };
  assert.equal(valueOf(families, 'kivo_service_requests_total', ok), dataCalls);
  assert.equal(valueOf(families, 'kivo_service_request_duration_seconds_count', { endpoint: DATA_PATH }), dataCalls);
  assert.equal(valueOf(families, 'kivo_service_requests_total'), seen.length);
  assert.ok(valueOf(families, 'kivo_service_received_bytes_total', { endpoint: DATA_PATH }) > 0);
  assert.equal(valueOf(families, 'kivo_data_points_received_total'), points);
  assert.ok(valueOf(families, 'kivo_cache_misses_total', { cache: 'assets_name' }) >= 1);
  assert.equal(valueOf(families, 'kivo_queries_in_flight'), 0);
  assert.equal(valueOf(families, 'kivo_datasource_instances'), 1);
  for (const name of ['process_cpu_seconds_total', 'process_resident_memory_bytes', 'process_open_fds',
    'process_threads', 'process_start_time_seconds']) {
    assert.ok(valueOf(families, name) > 0, name);
  }
  for (const [name, f] of families) {
    assert.ok(name.startsWith('kivo_') || name.startsWith('process_'), name);
    assert.ok(f.typed && f.help, `${name} has TYPE and HELP`);
  }

  // The same query again answers its lookups from the caches.
  await plugin.queryData(ctx, [
    { refId: 'A', json: panelQuery(['motor.temperature', 'pump.pressure']), from: T0, to: T0 + 10 * MINUTE },
  ]);
  const again = parseExposition(await plugin.collectMetrics(ctx));
  assert.ok(valueOf(again, 'kivo_cache_hits_total', { cache: 'assets_name' }) >
    valueOf(families, 'kivo_cache_hits_total', { cache: 'assets_name' }));
});

test('errorSource: the service failing is downstream, our own failure is plugin', async (t) => {
  const good = panelQuery(['motor.temperature']);
  const cases = [
    { name: 'a 503 from the data endpoint', fault: { method: 'POST', path: DATA_PATH, status: 503 },
      status: 400, source: 'downstream', error: /^error generating getting data: API error \(status 503\)/ },
    { name: 'a 500 from a lookup', fault: { method: 'GET', path: '/api/v1/assets', status: 500 },
      json: panelQuery(['motor.temperature'], ['pump-002']),
      status: 400, source: 'downstream', error: /^error generating queries: .*API error \(status 500\)/ },
    { name: 'a data page with a message', fault: { method: 'POST', path: DATA_PATH, message: 'quota exceeded' },
      status: 400, source: 'downstream', error: /quota exceeded$/ },
    { name: 'a data page that is not JSON', fault: { method: 'POST', path: DATA_PATH, malformed: true },
      status: 400, source: 'downstream', error: /json unmarshal/ },
    { name: 'a connection closed mid-body', fault: { method: 'POST', path: DATA_PATH, close: 64 },
      status: 400, source: 'downstream', error: /^error generating getting data: / },
    { name: 'a query document that is not an object', json: '[1,2]',
      status: 400, source: 'plugin', error: /^json unmarshal: / },
    { name: 'an asset that does not exist', json: panelQuery(['motor.temperature'], ['no-such-asset']),
      status: 400, source: 'plugin', error: /^error generating queries: / },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await sim.control('DELETE', '/_sim/faults');
      if (c.fault) await sim.control('POST', '/_sim/faults', c.fault);
      try {
        const res = await plugin.queryData(ctx, [{ refId: 'A', json: c.json ?? good, from: T0, to: T0 + MINUTE }]);
        const r = res.responses.A;
        assert.equal(r.status, c.status, r.error);
        assert.match(r.error, c.error);
        assert.equal(r.errorSource, c.source);
      } finally {
        await sim.control('DELETE', '/_sim/faults');
      }
    });
  }
  const families = parseExposition(await plugin.collectMetrics(ctx));
  assert.ok(valueOf(families, 'kivo_service_requests_total', { endpoint: DATA_PATH, status_class: '5xx' }) >= 1);
  assert.ok(valueOf(families, 'kivo_service_requests_total', { endpoint: '/api/v1/assets', status_class: '5xx' }) >= 1);
});

test('errorSource of service annotations: a failing service is downstream', async () => {
  await sim.control('POST', '/_sim/faults', { method: 'GET', path: '/api/v1/annotations', status: 502 });
  try {
    const res = await plugin.queryData(ctx, [
      { refId: 'A', json: { queryVersion: '2.1', annotationType: 'annotationsQuery' }, from: T0, to: T0 + MINUTE },
    ]);
    const r = res.responses.A;
    assert.deepEqual([r.status, r.errorSource], [400, 'downstream']);
    assert.match(r.error, /^error listing Kivo annotations: API error \(status 502\)/);
  } finally {
    await sim.control('DELETE', '/_sim/faults');
  }
});

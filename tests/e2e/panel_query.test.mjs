// Panel queries end to end: plugin-host drives the real binary against
// kivo-sim, and every frame is compared cell by cell with a frame built here
// from the query and kivo-sim's dataset: the sub-queries the query selects,
// planned here in the order the fetch promises, fetched here for the query's
// range and interval (every page), in batch order. The plugin's own requests
// are only checked against that plan, never used to build the expectation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, assertHclogLine } from './support.mjs';
import { query, group } from '../support/query.mjs';
import { assertTimeSeriesMulti } from '../support/dataplane.mjs';

const DATA_PATH = '/api/v2/internal/data';
const T0 = Date.parse('2024-01-01T00:00:00Z');
const MINUTE = 60_000;

let sim;
let plugin;
let ctx;
let channelNames; // channel ID → name, from kivo-sim's dataset
let dataset;

before(async () => {
  sim = await startSim();
  plugin = await startPlugin(pluginBinary);
  ctx = pluginContext({ url: sim.url, apiKey: sim.apiKey });
  dataset = await sim.control('GET', '/_sim/dataset');
  channelNames = new Map(dataset.channels.map((c) => [c.channelId, c.name]));
});

after(async () => {
  await plugin?.stop();
  await sim?.stop();
});

// ---- The plan, from the query and the dataset ------------------------------

const SUPPORTED = new Set(['DOUBLE', 'FLOAT', 'INT_32', 'UINT_32', 'BOOL', 'STRING', 'INT_64', 'UINT_64', 'ENUM',
  'BIT_FIELD'].map((t) => `CHANNEL_DATA_TYPE_${t}`));
const nameMatches = (name, q, asRegex) => (asRegex ? new RegExp(`^(?:${q})$`).test(name) : name === q);

// The sub-queries of the query in plan order: per group its channels (by
// channel query, then asset, in dataset order) over its runs, then its
// calculated channels (by calculated query, asset, combination of the
// references' channels, run). A calculated channel planned without a run
// gets a key of ours, which the table maps to its name and references.
function planQuery(model) {
  const subQueries = [];
  const calculated = new Map();
  for (const g of model.channelDataQueries) {
    const assets = g.assetQueries.flatMap((q) => dataset.assets.filter((a) => a.name === q.assetName));
    const assetIds = assets.map((a) => a.assetId);
    const runs = (g.runQueries ?? []).flatMap((q) =>
      dataset.runs.filter((r) => assetIds.includes(r.assetId) && r.name === q.runName).map((r) => r.runId));
    const channelsOf = (assetId, name, asRegex) => dataset.channels.filter((c) =>
      c.assetId === assetId && nameMatches(c.name, name, asRegex));
    for (const q of g.channelQueries ?? []) {
      for (const assetId of assetIds) {
        for (const c of channelsOf(assetId, q.channelName, q.nameAsRegex)) {
          if (!SUPPORTED.has(c.dataType)) continue;
          if (!runs.length) subQueries.push({ channel: { channelId: c.channelId } });
          for (const runId of runs) subQueries.push({ channel: { channelId: c.channelId, runId } });
        }
      }
    }
    for (const cq of g.calculatedChannelQueries ?? []) {
      for (const assetId of assetIds) {
        let combos = [[]];
        for (const r of cq.channelReferences) {
          const found = channelsOf(assetId, r.channelName, r.nameAsRegex);
          combos = combos.flatMap((combo) => found.map((c) => [...combo, { channelReference: r.channelReference,
            channelId: c.channelId }]));
        }
        for (const references of combos) {
          for (const runId of runs.length ? runs : [undefined]) {
            // With a run the key is the name, which the service names the series by.
            const channelKey = runId ? cq.name : `${assetId}-${cq.name}-${String(subQueries.length).padStart(8, '0')}`;
            if (!runId) calculated.set(channelKey, { name: cq.name, references });
            subQueries.push({ calculatedChannel: {
              channelKey, expression: { expression: cq.expression, expressionChannelReferences: references },
              ...(runId ? { runId } : {}), combineRunData: !!model.combineRuns,
            } });
          }
        }
      }
    }
  }
  return { subQueries, calculated };
}

// The fetch's batches: ceil(n/10)-sized consecutive runs of the plan.
function batchesOf(subQueries) {
  const size = Math.ceil(subQueries.length / 10);
  const out = [];
  for (let i = 0; i < subQueries.length; i += size) out.push(subQueries.slice(i, i + size));
  return out;
}

async function fetchBatch(subQueries, from, to, sampleMs) {
  const pages = [];
  let body = {
    queries: subQueries, startTime: new Date(from).toISOString(), endTime: new Date(to).toISOString(), sampleMs,
    pageSize: 10000,
  };
  for (;;) {
    const res = await fetch(sim.url + DATA_PATH, {
      method: 'POST',
      headers: { Authorization: `Bearer ${sim.apiKey}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200);
    const page = JSON.parse(await res.text());
    assert.equal(page.message ?? '', '', 'kivo-sim reported a failure');
    pages.push(page);
    if (!page.nextPageToken) return { subQueries, pages };
    body = { ...body, pageToken: page.nextPageToken };
  }
}

// What the plugin asked for, set against the plan: the same sub-queries (a
// calculated channel's key aside: it is drawn afresh), the query's range
// and interval, every page of each chain once.
async function checkRequests(plan, from, to, sampleMs) {
  const { requests } = await sim.control('GET', `/_sim/requests?path=${DATA_PATH}`);
  const sent = requests.map((r) => JSON.parse(r.body));
  const canon = (q) => JSON.stringify(q.calculatedChannel ? { ...q, calculatedChannel: { ...q.calculatedChannel,
    channelKey: undefined } } : q);
  const firsts = sent.filter((b) => !('pageToken' in b));
  assert.deepEqual(firsts.flatMap((b) => b.queries).map(canon).sort(), plan.subQueries.map(canon).sort(),
    'the plugin asked for other sub-queries than the query selects');
  assert.deepEqual(firsts.map((b) => b.queries.length).sort(), batchesOf(plan.subQueries).map((b) => b.length).sort(),
    'batch sizes');
  for (const b of sent) {
    assert.deepEqual([Date.parse(b.startTime), Date.parse(b.endTime), b.sampleMs], [from, to, sampleMs], 'range');
  }
  const tokens = sent.filter((b) => 'pageToken' in b).map((b) => b.pageToken);
  assert.equal(new Set(tokens).size, tokens.length, 'a page asked for twice');
}

// ---- The frame those series make ------------------------------------------

const SHORT_TYPE = {
  CHANNEL_DATA_TYPE_DOUBLE: 'double', CHANNEL_DATA_TYPE_FLOAT: 'float', CHANNEL_DATA_TYPE_INT_32: 'int32',
  CHANNEL_DATA_TYPE_INT_64: 'int64', CHANNEL_DATA_TYPE_UINT_32: 'uint32', CHANNEL_DATA_TYPE_UINT_64: 'uint64',
  CHANNEL_DATA_TYPE_BOOL: 'bool', CHANNEL_DATA_TYPE_STRING: 'string', CHANNEL_DATA_TYPE_ENUM: 'enum',
  CHANNEL_DATA_TYPE_BIT_FIELD: 'bitfield',
};
const FIELD_TYPE = {
  double: 'float64', float: 'float32', int32: 'int32', int64: 'int64', uint32: 'uint32', uint64: 'uint64',
  bool: 'bool', string: 'string', bitfield: 'uint32',
};
const SPECIAL_FLOATS = { NaN: NaN, Inf: Infinity, Infinity, '-Inf': -Infinity, '-Infinity': -Infinity };
const SAFE = 9007199254740991n;

function instantNs(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(?:Z|([+-])(\d\d):(\d\d))$/.exec(text);
  assert.ok(m, `not an RFC 3339 instant: ${text}`);
  const [, y, mo, d, h, mi, s, frac = '', sign, oh = '0', om = '0'] = m;
  const seconds = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s) / 1000 - (sign === '-' ? -1 : 1) * (+oh * 3600 + +om * 60);
  return BigInt(seconds) * 1_000_000_000n + BigInt(frac.padEnd(9, '0'));
}

function decodeValue(type, v) {
  switch (type) {
    case 'double':
    case 'float': {
      const n = typeof v === 'string' ? SPECIAL_FLOATS[v] : v;
      assert.equal(typeof n, 'number', `kivo-sim served ${JSON.stringify(v)} as a ${type}`);
      return type === 'float' ? Math.fround(n) : n;
    }
    case 'int64':
    case 'uint64':
      return BigInt(v);
    default:
      return v;
  }
}

// Instant → value of one key, later points and later series winning.
function keyValues(key) {
  const values = new Map();
  const type = SHORT_TYPE[key.meta.dataType];
  for (const s of key.series) {
    if (type === 'bitfield') {
      for (const el of s.values ?? []) {
        if (el.name !== key.element) continue;
        for (const p of el.values) values.set(instantNs(p.timestamp), p.value);
      }
    } else if (type === 'enum') {
      const labels = new Map(s.metadata.channel.enumTypes.map((e) => [e.key, e.name]));
      for (const p of s.values ?? []) {
        const label = labels.get(p.value);
        const text = key.enumMode === 'combined' ? (label === undefined ? `${p.value}` : `[${p.value}] ${label}`)
          : key.enumMode === 'string' ? (label ?? `${p.value}`) : p.value;
        values.set(instantNs(p.timestamp), text);
      }
    } else {
      for (const p of s.values ?? []) values.set(instantNs(p.timestamp), decodeValue(type, p.value));
    }
  }
  return values;
}

const labelText = (labels) => Object.keys(labels).sort().map((k) => `${k}=${labels[k]}`).join(', ');
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The wide frame of the series in fetched order, for the query's options;
// `calculated` maps a calculated channel's key to its name and references.
function expectedFrame(series, calculated, { combineRuns = false, groupByChannelName = false, enumDisplay = '' }) {
  const keys = new Map();
  const addTo = (parts, s, extra = {}) => {
    const id = JSON.stringify(parts);
    if (!keys.has(id)) keys.set(id, { meta: s.metadata, series: [], ...extra });
    keys.get(id).series.push(s);
  };
  for (const s of series) {
    const { dataType, channel, run } = s.metadata;
    const ident = groupByChannelName ? channel.name : channel.channelId;
    const runId = combineRuns ? '' : run.runId;
    if (dataType === 'CHANNEL_DATA_TYPE_ENUM') {
      for (const mode of enumDisplay === 'combined' ? ['combined'] : ['string', 'value'])
        addTo([ident, runId, 'enum', mode], s, { enumMode: mode });
    } else if (dataType === 'CHANNEL_DATA_TYPE_BIT_FIELD') {
      for (const el of channel.bitFieldElements) addTo([ident, runId, 'bits', el.name], s, { element: el.name });
    } else {
      addTo([ident, runId, groupByChannelName ? dataType : ''], s);
    }
  }

  const perKey = [...keys.values()].map((key) => ({ key, values: keyValues(key) }));
  const instants = new Set(perKey.flatMap(({ values }) => [...values.keys()]));
  const time = [...instants].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

  const fields = [];
  for (const { key, values } of perKey) {
    const { meta } = key;
    const type = SHORT_TYPE[meta.dataType];
    const calc = calculated.get(meta.channel.channelId);
    let name = calc ? calc.name : meta.channel.name;
    const labels = {};
    for (const r of calc?.references ?? []) {
      labels[r.channelReference] = channelNames.get(r.channelId);
      labels[`${r.channelReference}_id`] = r.channelId;
    }
    if (!combineRuns) {
      if (meta.run.name) labels.run = meta.run.name;
      if (meta.run.runId) labels.run_id = meta.run.runId;
    }
    const multiAsset = groupByChannelName && key.series.some((s) => s.metadata.asset.assetId !== meta.asset.assetId);
    if (!multiAsset) {
      if (meta.asset.name) labels.asset = meta.asset.name;
      if (meta.asset.assetId) labels.asset_id = meta.asset.assetId;
    }
    if (key.element) labels.bitfield_element = key.element;
    if (!calc && !multiAsset) labels.channel_id = meta.channel.channelId;
    labels.data_type = type;

    let fieldType = FIELD_TYPE[type];
    if (key.enumMode) {
      fieldType = key.enumMode === 'value' ? 'uint32' : 'string';
      if (enumDisplay === 'string' || enumDisplay === 'value') {
        if (key.enumMode !== enumDisplay) continue;
      } else if (key.enumMode !== 'combined') {
        name += `_${key.enumMode}`;
      }
    }
    fields.push({ name, type: fieldType, nullable: true, labels, values: time.map((t) => values.get(t) ?? null) });
  }
  fields.sort((a, b) => byteOrder(a.name, b.name) || byteOrder(labelText(a.labels), labelText(b.labels)));

  const notices = [];
  for (const f of fields) {
    if (f.type !== 'int64' && f.type !== 'uint64') continue;
    const present = f.values.filter((v) => v !== null);
    if (!present.some((v) => v > SAFE || v < -SAFE)) continue;
    const min = present.reduce((a, b) => (b < a ? b : a));
    const max = present.reduce((a, b) => (b > a ? b : a));
    notices.push({
      severity: 'warning',
      text: `Field '${f.name}' (asset: ${f.labels.asset || 'unknown'}) contains ${f.type.toUpperCase()} values ` +
        `outside JavaScript's safe integer range (min: ${min}, max: ${max}). Values may not be displayed correctly.`,
    });
  }
  return {
    name: 'response',
    meta: { type: 'timeseries-wide', typeVersion: [0, 1], ...(notices.length ? { notices } : {}) },
    fields: [{ name: 'time', type: 'time', nullable: false, labels: {}, values: time }, ...fields],
  };
}

const sameCell = (a, b) => (typeof a === 'bigint' || typeof b === 'bigint' ? a === b : Object.is(a, b));
const show = (v) => (typeof v === 'bigint' ? `${v}n` : Object.is(v, -0) ? '-0' : JSON.stringify(v) ?? String(v));

function assertSameFrame(got, want) {
  assert.equal(got.name, want.name);
  assert.deepEqual(got.meta, want.meta);
  const describe = (f) => `${f.name} {${labelText(f.labels)}} ${f.type}${f.nullable ? '?' : ''}`;
  assert.deepEqual(got.fields.map(describe), want.fields.map(describe), 'fields, their labels and order');
  const time = want.fields[0].values;
  want.fields.forEach((wf, i) => {
    const gv = got.fields[i].values;
    assert.equal(gv.length, wf.values.length, `${describe(wf)}: row count`);
    const row = wf.values.findIndex((v, r) => !sameCell(gv[r], v));
    if (row >= 0)
      assert.fail(`${describe(wf)} row ${row} (${time[row]} ns): got ${show(gv[row])}, want ${show(wf.values[row])}`);
  });
}

// Runs one panel query and checks its frame against the one the query and
// the dataset make; returns it and the batches fetched here.
async function runAndCompare({ model, from, to, intervalMS = 1000 }) {
  await sim.control('DELETE', '/_sim/requests');
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: model, from, to, intervalMS }]);
  const r = res.responses.A;
  assert.deepEqual([r.status, r.error, r.frames.length], [200, '', 1]);
  const got = decodeFrame(new Uint8Array(r.frames[0]));
  assert.equal(got.refId, 'A');

  const plan = planQuery(model);
  assert.ok(plan.subQueries.length > 0, 'the query selects nothing');
  const sampleMs = model.skipDownsampling ? 0 : intervalMS;
  await checkRequests(plan, from, to, sampleMs);
  const batches = [];
  for (const b of batchesOf(plan.subQueries)) batches.push(await fetchBatch(b, from, to, sampleMs));
  const series = batches.flatMap((b) => b.pages.flatMap((p) => p.data));
  assertSameFrame(got, expectedFrame(series, plan.calculated, model));
  await checkAlertFrames({ model, from, to, intervalMS }, expectedFrame(series, plan.calculated,
    { ...model, enumDisplay: 'value' }));
  return { got, batches };
}

// The same query as an alert rule runs it: every frame keeps the data-plane
// contract, and they are the wide frame's numeric series (enums as their
// numbers), each over its own instants; text series are left out and named.
async function checkAlertFrames({ model, from, to, intervalMS }, wide) {
  const headers = { FromAlert: 'true', 'X-Cache-Skip': 'true' };
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: model, from, to, intervalMS }], undefined, headers);
  const r = res.responses.A;
  const time = wide.fields[0].values;
  const numeric = wide.fields.slice(1).filter((f) => f.type !== 'string');
  const texts = wide.fields.slice(1).filter((f) => f.type === 'string').map((f) => JSON.stringify(f.name));
  if (numeric.length === 0 && texts.length > 0) {
    assert.equal(r.status, 400);
    assert.match(r.error, new RegExp(`^error generating data frame: no numeric series to evaluate: ${texts.join(', ')}`));
    return;
  }
  assert.deepEqual([r.status, r.error, r.frames.length], [200, '', numeric.length], 'one frame per numeric series');
  const asNumber = (v) => (typeof v === 'boolean' ? Number(v) : Number(v));
  r.frames.forEach((bytes, i) => {
    const got = decodeFrame(new Uint8Array(bytes));
    const want = numeric[i];
    const what = `alert frame ${want.name} {${labelText(want.labels)}}`;
    assertTimeSeriesMulti(got, what);
    assert.equal(got.fields[1].name, want.name, what);
    assert.deepEqual(got.fields[1].labels, want.labels, what);
    const rows = want.values.flatMap((v, row) => (v === null ? [] : [row]));
    assert.deepEqual(got.fields[0].values, rows.map((row) => time[row]), `${what}: its own instants`);
    const values = rows.map((row) => asNumber(want.values[row]));
    const bad = values.findIndex((v, k) => !Object.is(got.fields[1].values[k], v));
    if (bad >= 0) assert.fail(`${what} point ${bad}: got ${show(got.fields[1].values[bad])}, want ${show(values[bad])}`);
  });
  if (texts.length > 0) {
    const notices = decodeFrame(new Uint8Array(r.frames[0])).meta.notices.map((n) => n.text);
    assert.ok(notices.includes(`left out of this alert query, as alert rules read numbers only: ${texts.join(', ')} (text)`),
      notices.join('\n'));
  }
}

// ---- Cases ----------------------------------------------------------------

const EVERY_TYPE = [
  'motor.temperature', 'motor.speed', 'pump.pressure', 'pump.flow', 'position', 'cycle_count', 'odometer',
  'packet_count', 'valve.open', 'operator.note', 'mode', 'status', 'sensor.glitch',
];

const servedSeries = (batches, channel) => batches.flatMap((b) => b.pages.flatMap((p) => p.data))
  .filter((s) => s.metadata.channel.name === channel);
const servedValues = (batches, channel) => servedSeries(batches, channel).flatMap((s) => s.values.map((v) => v.value));

test('panel queries give the frame their selection of the dataset makes, cell by cell', async (t) => {
  const cases = [
    ...['', 'combined', 'string', 'value'].map((enumDisplay) => ({
      name: `every data type of one asset, enumDisplay ${JSON.stringify(enumDisplay)}`,
      model: query([group({ assets: ['pump-001'], channels: EVERY_TYPE })], { enumDisplay }),
      from: T0, to: T0 + 10 * MINUTE,
      check({ got, batches }) {
        // The range holds the awkward values, so the comparison covers them.
        const glitch = servedValues(batches, 'sensor.glitch');
        for (const s of ['NaN', 'Infinity', '-Infinity']) assert.ok(glitch.includes(s), `no ${s} served`);
        const notes = servedValues(batches, 'operator.note');
        for (const c of ['\n', '\t', '"', '\\', '\u00b0'])
          assert.ok(notes.some((n) => n.includes(c)), `no ${JSON.stringify(c)} served`);
        const labelled = new Set(servedSeries(batches, 'mode')[0].metadata.channel.enumTypes.map((e) => e.key));
        assert.ok(servedValues(batches, 'mode').some((k) => !labelled.has(k)), 'no enum key without a label');
        const odometer = got.fields.find((f) => f.name === 'odometer');
        assert.ok(odometer.values.some((v) => v !== null && v > SAFE && Number(v) !== Number(v + 1n)));
        assert.ok(got.fields.find((f) => f.name === 'packet_count').values.some((v) => v > 2n ** 63n));
        assert.ok(got.fields.find((f) => f.name === 'cycle_count').values.includes(null), 'no null cells');
        assert.equal(got.meta.notices.length, 2);
      },
    })),
    {
      name: 'calculated channels, one per combination of references',
      model: query([group({
        assets: ['pump-001'],
        channels: ['motor.temperature'],
        calculated: [{
          name: 'temp minus pressure',
          expression: '(a - b) * 2',
          channelReferences: [
            { channelReference: 'a', channelName: 'motor\\.(temperature|speed)', nameAsRegex: true },
            { channelReference: 'b', channelName: 'pump.pressure' },
          ],
        }],
      })]),
      from: T0, to: T0 + 5 * MINUTE,
      check({ got }) {
        const calc = got.fields.filter((f) => f.name === 'temp minus pressure');
        assert.deepEqual(calc.map((f) => f.labels.a).sort(), ['motor.speed', 'motor.temperature']);
        for (const f of calc) {
          assert.deepEqual(Object.keys(f.labels).sort(), ['a', 'a_id', 'asset', 'asset_id', 'b', 'b_id', 'data_type']);
          assert.equal(f.type, 'float64');
        }
      },
    },
    {
      name: 'several pages of one series',
      model: query([group({ assets: ['pump-001'], channels: ['vibration', 'motor.temperature'] })]),
      from: T0, to: T0 + 35 * MINUTE, intervalMS: 100,
      check({ got, batches }) {
        assert.ok(Math.max(...batches.map((b) => b.pages.length)) >= 3, 'fewer than three pages');
        assert.equal(got.fields[0].values.length, 35 * 600 + 1);
      },
    },
    ...[false, true].map((combineRuns) => ({
      name: `two runs of one asset, combineRuns ${combineRuns}`,
      model: query([group({
        assets: ['pump-001'],
        runs: ['calibration-01', 'endurance-01'],
        channels: ['motor.temperature', 'mode', 'status'],
        // With runs the service names the series by the calculated channel's name.
        calculated: [{ name: 'double', expression: 'x * 2', channelReferences: [
          { channelReference: 'x', channelName: 'motor.temperature' }] }],
      })], { combineRuns }),
      from: T0, to: T0 + 2 * 1440 * MINUTE, intervalMS: 10 * MINUTE,
      check({ got }) {
        const runs = combineRuns ? [undefined] : ['calibration-01', 'endurance-01'];
        for (const name of ['motor.temperature', 'double'])
          assert.deepEqual(got.fields.filter((f) => f.name === name).map((f) => f.labels.run), runs, name);
      },
    })),
    {
      name: 'grouped by channel name over two assets',
      model: query([group({
        assets: ['pump-001', 'pump-002'], channels: ['motor.temperature', 'mode', 'packet_count'],
      })], { groupByChannelName: true, enumDisplay: 'combined' }),
      from: T0, to: T0 + 2 * MINUTE,
      check({ got }) {
        assert.deepEqual(got.fields.map((f) => f.name), ['time', 'mode', 'motor.temperature', 'packet_count']);
        for (const f of got.fields.slice(1)) assert.deepEqual(Object.keys(f.labels), ['data_type']);
        assert.match(got.meta.notices[0].text, /^Field 'packet_count' \(asset: unknown\) contains UINT64 values/);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => c.check(await runAndCompare(c)));
  }
});

test('a batch: hidden queries get no entry, a query that is not a JSON object gets 400 and the next one runs',
  async () => {
    const visible = query([group({ assets: ['pump-001'], channels: ['motor.temperature'] })]);
    const res = await plugin.queryData(ctx, [
      { refId: 'HIDDEN', json: { ...visible, hide: true }, from: T0, to: T0 + MINUTE },
      { refId: 'BAD', json: '[1,2]', from: T0, to: T0 + MINUTE },
      { refId: 'OK', json: visible, from: T0, to: T0 + MINUTE },
    ]);
    const r = res.responses;
    assert.deepEqual(Object.keys(r).sort(), ['BAD', 'OK']);
    assert.equal(r.BAD.status, 400);
    assert.match(r.BAD.error, /^json unmarshal: failed to parse query JSON "\[1,2\]": \S/);
    assert.equal(r.BAD.frames.length, 0);
    assert.deepEqual([r.OK.status, r.OK.error, r.OK.frames.length], [200, '', 1]);
    const frame = decodeFrame(new Uint8Array(r.OK.frames[0]));
    assert.deepEqual(frame.fields.map((f) => [f.name, f.values.length]), [['time', 61], ['motor.temperature', 61]]);
  });

// grpc-js settles the host's call itself; the plugin must notice, stop
// fetching (no further page is asked for) and serve the next query.
test('a call cancelled or past its deadline mid-fetch stops the fetch; the next query is answered', async (t) => {
  const LATENCY_MS = 2000;
  const paged = { // three pages when nothing stops it
    refId: 'A', json: query([group({ assets: ['pump-001'], channels: ['vibration'] })]),
    from: T0, to: T0 + 35 * MINUTE, intervalMS: 100,
  };
  const dataRequests = async () => (await sim.control('GET', `/_sim/requests?path=${DATA_PATH}`)).requests.length;
  const cases = [
    {
      name: 'cancelled by the host', code: 1,
      start() {
        // Keep hold of the grpc-js call that host.mjs makes, to cancel it.
        let call;
        const client = plugin.data;
        client.QueryData = (...args) => (call = Object.getPrototypeOf(client).QueryData.apply(client, args));
        const settled = plugin.queryData(ctx, [paged]);
        delete client.QueryData;
        return { settled, onFirstRequest: () => call.cancel() };
      },
    },
    {
      name: 'deadline expired', code: 4,
      start: () => ({ settled: plugin.queryData(ctx, [paged], LATENCY_MS / 2), onFirstRequest() {} }),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await sim.control('DELETE', '/_sim/requests');
      await sim.control('POST', '/_sim/faults', { fault: `POST ${DATA_PATH}=latency:${LATENCY_MS}` });
      try {
        const { settled, onFirstRequest } = c.start();
        let done = false;
        const outcome = settled.then(() => null, (e) => e).finally(() => { done = true; });
        while (!done && (await dataRequests()) === 0) await sleep(10);
        onFirstRequest();
        const err = await outcome;
        assert.equal(err?.code, c.code, `the host's call: ${err ?? 'answered'}`);
        // Had the fetch gone on, page 2 would be asked for once page 1 came back.
        await sleep(LATENCY_MS + 500);
        assert.equal(await dataRequests(), 1, 'the plugin went on fetching');
      } finally {
        await sim.control('DELETE', '/_sim/faults');
      }
      assert.equal((await plugin.ping()).status, 'SERVING');
      await runAndCompare({ ...paged, model: paged.json });
    });
  }
});

test('the plugin logs hclog lines, no errors, and never the API key', () => {
  assert.ok(plugin.stderrLines.length > 0);
  for (const line of plugin.stderrLines) {
    assertHclogLine(line);
    assert.notEqual(JSON.parse(line)['@level'], 'error', line);
    assert.ok(!line.includes(sim.apiKey), 'the API key reached the log');
  }
});

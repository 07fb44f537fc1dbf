// Incremental refresh through the real process: a datasource with it on
// answers each refresh of "the last hours" with the frame of one without it,
// while asking the service only for the newest part of the range. Against
// kivo-sim's fixed data, and against a data endpoint whose points the test
// writes: late points inside the overlap window, series over many pages,
// failures and a deadline in the middle of a refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, startDataStandIn } from './support.mjs';
import { query, group } from '../support/query.mjs';

const DATA_PATH = '/api/v2/internal/data';
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const NS = 1_000_000n;

let sim;
let plugin;
let world;

before(async () => {
  sim = await startSim(['--dataset', 'small', '--epoch', 'today']);
  plugin = await startPlugin(pluginBinary);
  world = await startWorld(sim);
});

after(async () => {
  await plugin?.stop();
  await world?.close();
  await sim?.stop();
});

const model = query([group({ assets: ['pump-001'], channels: ['motor.temperature', 'mode', 'status'] })]);

const context = (uid, url, jsonData) =>
  pluginContext({ uid, apiKey: sim.apiKey, jsonData: JSON.stringify({ url, ...jsonData }) });

async function panel(ctx, from, to, intervalMS, deadlineMs) {
  const q = { refId: 'A', json: model, from, to, intervalMS, maxDataPoints: 1440 };
  return (await plugin.queryData(ctx, [q], deadlineMs)).responses.A;
}

async function frameOf(ctx, from, to, intervalMS) {
  const r = await panel(ctx, from, to, intervalMS);
  assert.equal(r.error, '');
  return decodeFrame(r.frames[0]);
}

// The same frame, down to the Arrow bytes (decoded first, for a readable diff).
function assertSameFrames(got, want, what) {
  assert.equal(got.error, '', what);
  assert.equal(want.error, '', what);
  assert.equal(got.frames.length, 1, what);
  assert.deepEqual(decodeFrame(got.frames[0]), decodeFrame(want.frames[0]), what);
  assert.ok(Buffer.from(got.frames[0]).equals(Buffer.from(want.frames[0])), `${what}: Arrow bytes differ`);
}

// RFC 3339 text with up to nine fraction digits, in Unix nanoseconds.
function nanosOf(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z$/.exec(text);
  assert.ok(m, `not an RFC 3339 UTC time: ${text}`);
  return BigInt(Date.parse(`${m[1]}Z`)) * NS + BigInt((m[2] ?? '').padEnd(9, '0'));
}
const floorTo = (t, step) => (step > 0n ? t - (t % step) : t);

// Every data request of a refresh after the first (bodies, each page's
// included) asks either for the tail, from no earlier than the overlap
// window before the previous end (on a sample boundary) to the new end, or
// for the range's first, partial sample interval alone. Returns the tail's.
function assertOnlyTail(bodies, { from, to, prevTo, overlapMs, sampleMs }, what) {
  const step = BigInt(sampleMs) * NS;
  const fromNs = BigInt(from) * NS;
  const toNs = BigInt(to) * NS;
  const tailFrom = floorTo(BigInt(prevTo - overlapMs) * NS, step);
  const headTo = floorTo(fromNs, step) + step;
  const tail = bodies.filter((b) => {
    const start = nanosOf(b.startTime);
    const end = nanosOf(b.endTime);
    if (step > 0n && fromNs % step !== 0n && start === fromNs && end < headTo) return false;
    assert.ok(start >= tailFrom && end === toNs, `${what}: asked for ${b.startTime} .. ${b.endTime}; only the tail ` +
      `from ${new Date(Number(tailFrom / NS)).toISOString()} or the first bucket may be`);
    return true;
  });
  assert.ok(tail.length > 0, `${what}: no tail fetched`);
  return tail;
}

async function simDataRequests() {
  const { requests } = await sim.control('GET', `/_sim/requests?path=${DATA_PATH}`);
  await sim.control('DELETE', '/_sim/requests');
  return requests.map((r) => JSON.parse(r.body));
}

test('refreshes with incremental refresh on give the frames of full fetches, fetching only the tail', async () => {
  const full = context('full', sim.url, {});
  const incremental = context('incremental', sim.url, { incrementalQuerying: true, incrementalQueryOverlapWindow: '1m' });
  for (const intervalMS of [60_000, 1000]) {
    const span = intervalMS === 1000 ? HOUR / 2 : 6 * HOUR;
    let prevTo;
    for (let refresh = 0; refresh < 4; refresh++) {
      const to = Date.now();
      const from = to - span;
      const want = await frameOf(full, from, to, intervalMS);
      await simDataRequests();
      const got = await frameOf(incremental, from, to, intervalMS);
      assert.deepEqual(got, want, `interval ${intervalMS}, refresh ${refresh}`);
      const bodies = await simDataRequests();
      if (refresh === 0) {
        assert.ok(bodies.every((b) => nanosOf(b.startTime) === BigInt(from) * NS), 'the first refresh fetches the whole range');
      } else {
        assertOnlyTail(bodies, { from, to, prevTo, overlapMs: MINUTE, sampleMs: intervalMS }, `refresh ${refresh}`);
      }
      prevTo = to;
      await sleep(700);
    }
  }
});

// ---- A data endpoint whose points the test writes ------------------------

// The panel's channels as the service would serve them, from points on a
// grid per channel (period and phase in ms) that the test may edit: a point
// added off the grid, a value changed, a point removed, as late data do.
// Pages hold PAGE points (a bit field's point counts once, as the service
// counts it), so every series runs across pages. The rest of the service is
// kivo-sim's. `log` has every data request's body and whether its page ended
// inside a series; `fault(body)` may answer a request instead ({status,
// text}) or hold it until the plugin drops it ('hold').
const PAGE = 16;
const GRID = {
  CHANNEL_DATA_TYPE_DOUBLE: { period: 1000, phase: 250 },
  CHANNEL_DATA_TYPE_ENUM: { period: 5000, phase: 0 },
  CHANNEL_DATA_TYPE_BIT_FIELD: { period: 2000, phase: 500 },
};

async function startWorld(simService) {
  const dataset = await simService.control('GET', '/_sim/dataset');
  const channels = new Map(dataset.channels.map((c) => [c.channelId, c]));
  const assetNames = new Map(dataset.assets.map((a) => [a.assetId, a.name]));
  const edits = new Map(); // channel name -> Map(ms -> value, or null: removed)

  const gridValue = (c, t) => {
    switch (c.dataType) {
      case 'CHANNEL_DATA_TYPE_DOUBLE': return Math.round(Math.sin(t / 7000) * 1e6) / 1e3;
      case 'CHANNEL_DATA_TYPE_ENUM': return c.enumTypes[Math.floor(t / 5000) % c.enumTypes.length].key;
      default: return Math.floor(t / 2000) % 4096;
    }
  };
  const ceilDiv = (a, b) => (a + b - 1n) / b;

  // [t, value] of the points in [start, end] (nanoseconds, both included),
  // the first of every sampleMs interval when it down-samples.
  function pointsOf(c, start, end, sampleMs) {
    const { period, phase } = GRID[c.dataType];
    const lo = Number(ceilDiv(start, NS));
    const hi = Number(end / NS);
    const points = new Map();
    for (let t = Math.ceil((lo - phase) / period) * period + phase; t <= hi; t += period) points.set(t, gridValue(c, t));
    for (const [t, v] of edits.get(c.name) ?? []) if (t >= lo && t <= hi) points.set(t, v);
    const sorted = [...points].filter(([, v]) => v !== null).sort((a, b) => a[0] - b[0]);
    if (!(sampleMs > period)) return sorted;
    return sorted.filter(([t], i) => i === 0 || Math.floor(t / sampleMs) !== Math.floor(sorted[i - 1][0] / sampleMs));
  }

  function values(c, points) {
    const list = (value) => points.map(([t, v]) => ({ timestamp: new Date(t).toISOString(), value: value(v) }));
    if (c.dataType !== 'CHANNEL_DATA_TYPE_BIT_FIELD') return list((v) => v);
    return c.bitFieldElements.map((e) => ({ name: e.name, values: list((v) => (v >> e.index) & ((1 << e.bitCount) - 1)) }));
  }

  function page(body) {
    const series = body.queries.map((q) => {
      const c = channels.get(q.channel.channelId);
      const sampledMs = body.sampleMs > GRID[c.dataType].period ? body.sampleMs : 0;
      return { c, sampledMs, points: pointsOf(c, nanosOf(body.startTime), nanosOf(body.endTime), body.sampleMs) };
    });
    let [k, offset] = body.pageToken ? body.pageToken.split('.').map(Number) : [0, 0];
    let budget = PAGE;
    let cut = false;
    const data = [];
    while (k < series.length && budget > 0) {
      const { c, sampledMs, points } = series[k];
      const take = Math.min(budget, points.length - offset);
      data.push({
        metadata: {
          dataType: c.dataType, sampledMs,
          asset: { assetId: c.assetId, name: assetNames.get(c.assetId) }, run: { runId: '', name: '' },
          channel: { channelId: c.channelId, name: c.name, enumTypes: c.enumTypes, bitFieldElements: c.bitFieldElements },
        },
        values: values(c, points.slice(offset, offset + take)),
      });
      budget -= take;
      offset += take;
      if (offset < points.length) {
        cut = true;
        break;
      }
      k += 1;
      offset = 0;
    }
    return { text: JSON.stringify({ data, nextPageToken: k < series.length ? `${k}.${offset}` : '' }), cut };
  }

  const log = [];
  const w = {
    log,
    fault: null,
    edit(channelName, t, value) {
      if (!edits.has(channelName)) edits.set(channelName, new Map());
      edits.get(channelName).set(t, value);
    },
    // The data request bodies since the last call, each with `cut`.
    take: () => log.splice(0),
  };
  const service = await startDataStandIn(simService, async (text, res) => {
    const body = JSON.parse(text);
    const entry = { ...body, cut: false };
    log.push(entry);
    const f = w.fault?.(body);
    if (f === 'hold') {
      // Until the plugin aborts the transfer; a bound only a hang reaches.
      await new Promise((resolve) => {
        const bound = setTimeout(resolve, 20_000);
        res.once('close', () => { clearTimeout(bound); resolve(); });
      });
      return { status: 503, text: '{"code":14,"message":"held too long"}' };
    }
    if (f) return f;
    const p = page(body);
    entry.cut = p.cut;
    return p.text;
  });
  w.url = service.url;
  w.close = service.close;
  return w;
}

const OVERLAP = 2 * MINUTE;
const SPAN = 30 * MINUTE;

test('late and changed points inside the overlap window, series over many pages: the frame of a full fetch, only the tail asked for', async () => {
  for (const intervalMS of [1, 5000]) {
    const full = context(`world-full-${intervalMS}`, world.url, {});
    const incremental = context(`world-incremental-${intervalMS}`, world.url,
      { incrementalQuerying: true, incrementalQueryOverlapWindow: '2m' });
    // Refreshes 7 s apart ending between a minute before now and now, so
    // each ends within the overlap window of the plugin's clock; the sample
    // interval's boundaries fall anywhere in the range.
    const first = Date.now() - MINUTE + 1237;
    let prevTo;
    for (let refresh = 0; refresh < 8; refresh++) {
      const what = `interval ${intervalMS}, refresh ${refresh}`;
      const to = first + refresh * 7001;
      const from = to - SPAN;
      if (refresh > 0) {
        // Late data, all inside the overlap window before the last end, each
        // in a sample interval of its own: a point that becomes its
        // interval's first, a changed value that is one, a removed point, a
        // changed bit field.
        world.edit('motor.temperature', Math.floor((prevTo - 40_000) / 5000) * 5000 + 1, 1000 + refresh);
        world.edit('motor.temperature', Math.floor((prevTo - 20_000) / 5000) * 5000 + 250, -500 - refresh);
        world.edit('mode', Math.floor((prevTo - 30_000) / 5000) * 5000, null);
        world.edit('status', Math.floor((prevTo - 50_000) / 10_000) * 10_000 + 500, 4095 - refresh);
      }
      const want = await panel(full, from, to, intervalMS);
      if (refresh > 0) {
        const late = decodeFrame(want.frames[0]).fields.some((f) => f.values.includes(1000 + refresh));
        assert.ok(late, `${what}: the late point is in the full fetch's frame`);
      }
      world.take();
      const got = await panel(incremental, from, to, intervalMS);
      assertSameFrames(got, want, what);

      const bodies = world.take();
      if (refresh === 0) {
        for (const b of bodies) assert.ok(nanosOf(b.startTime) === BigInt(from) * NS && nanosOf(b.endTime) === BigInt(to) * NS);
        assert.ok(bodies.some((b) => b.cut), `${what}: a series across pages`);
      } else {
        const tail = assertOnlyTail(bodies, { from, to, prevTo, overlapMs: OVERLAP, sampleMs: intervalMS }, what);
        assert.ok(tail.some((b) => b.cut), `${what}: a series of the tail across pages`);
      }
      prevTo = to;
    }
  }
});

test('a failure in the middle of a refresh fails the query as a full fetch would, and keeps nothing', async () => {
  const secondPages = (body) => body.pageToken !== undefined && body.pageToken !== '';
  const cases = [
    { name: 'a second page fails with 500',
      fault: (b) => secondPages(b) && { status: 500, text: '{"code":13,"message":"storage unavailable"}' } },
    { name: 'a second page carries a "message"',
      fault: (b) => secondPages(b) && { text: '{"data":[],"nextPageToken":"","message":"quota exceeded"}' } },
    { name: 'the deadline passes during a second page', fault: (b) => secondPages(b) && 'hold', deadlineMs: 1500 },
  ];
  const intervalMS = 5000;
  for (const c of cases) {
    const full = context(`fail-full-${c.name}`, world.url, {});
    const incremental = context(`fail-incremental-${c.name}`, world.url,
      { incrementalQuerying: true, incrementalQueryOverlapWindow: '1m' });
    const answer = (ctx, from, to) => panel(ctx, from, to, intervalMS, c.deadlineMs).then(
      (r) => ({ status: r.status, error: r.error, errorSource: r.errorSource, frames: r.frames.length }),
      (e) => ({ grpcCode: e.code }));

    // Kept up to 50 s before now; the failed refresh ends 30 s after now,
    // more than the overlap window later, so that whatever it left behind
    // would hide points from the next refresh.
    const keptTo = Date.now() - 50_000;
    assertSameFrames(await panel(incremental, keptTo - SPAN, keptTo, intervalMS),
      await panel(full, keptTo - SPAN, keptTo, intervalMS), c.name);

    const failedTo = Date.now() + 30_000;
    world.fault = c.fault;
    const want = await answer(full, failedTo - SPAN, failedTo);
    world.take();
    const got = await answer(incremental, failedTo - SPAN, failedTo);
    const asked = world.take();
    world.fault = null;
    assert.ok(want.grpcCode !== undefined || want.status >= 400, `${c.name}: the full fetch failed: ${JSON.stringify(want)}`);
    assert.deepEqual(got, want, c.name);
    assert.ok(asked.some((b) => nanosOf(b.startTime) > BigInt(failedTo - SPAN) * NS + 60_000n * NS && secondPages(b)),
      `${c.name}: the failure came in the tail's second page`);

    const to = failedTo + 5000;
    const wantNext = await panel(full, to - SPAN, to, intervalMS);
    world.take();
    assertSameFrames(await panel(incremental, to - SPAN, to, intervalMS), wantNext, `${c.name}: the refresh after`);
    assertOnlyTail(world.take(), { from: to - SPAN, to, prevTo: keptTo, overlapMs: MINUTE, sampleMs: intervalMS },
      `${c.name}: the refresh after`);
  }
});

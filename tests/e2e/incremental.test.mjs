// Incremental refresh through the real process: a datasource with it on
// answers each refresh of "the last hours" with the frame of one without it,
// while asking the service only for the newest part of the range.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim } from './support.mjs';
import { query, group } from '../support/query.mjs';

const DATA_PATH = '/api/v2/internal/data';
const HOUR = 3_600_000;

let sim;
let plugin;

before(async () => {
  sim = await startSim(['--dataset', 'small', '--epoch', 'today']);
  plugin = await startPlugin(pluginBinary);
});

after(async () => {
  await plugin?.stop();
  await sim?.stop();
});

const model = query([group({ assets: ['pump-001'], channels: ['motor.temperature', 'mode', 'status'] })]);

const context = (uid, jsonData) =>
  pluginContext({ uid, apiKey: sim.apiKey, jsonData: JSON.stringify({ url: sim.url, ...jsonData }) });

async function frameOf(ctx, from, to, intervalMS) {
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: model, from, to, intervalMS, maxDataPoints: 1440 }]);
  const r = res.responses.A;
  assert.equal(r.error, '');
  return decodeFrame(r.frames[0]);
}

async function dataStarts() {
  const { requests } = await sim.control('GET', `/_sim/requests?path=${DATA_PATH}`);
  await sim.control('DELETE', '/_sim/requests');
  return requests.map((r) => Date.parse(JSON.parse(r.body).startTime));
}

test('refreshes with incremental refresh on give the frames of full fetches, fetching only the tail', async () => {
  const full = context('full', {});
  const incremental = context('incremental', { incrementalQuerying: true, incrementalQueryOverlapWindow: '1m' });
  for (const intervalMS of [60_000, 1000]) {
    const span = intervalMS === 1000 ? HOUR / 2 : 6 * HOUR;
    for (let refresh = 0; refresh < 4; refresh++) {
      const to = Date.now();
      const from = to - span;
      const want = await frameOf(full, from, to, intervalMS);
      await dataStarts();
      const got = await frameOf(incremental, from, to, intervalMS);
      assert.deepEqual(got, want, `interval ${intervalMS}, refresh ${refresh}`);
      const starts = await dataStarts();
      if (refresh === 0) {
        assert.ok(starts.every((s) => s === from), 'the first refresh fetches the whole range');
      } else {
        assert.ok(starts.some((s) => s > to - 3 * 60_000), `refresh ${refresh} fetched ${starts}`);
        assert.ok(starts.every((s) => s === from || s > to - 3 * 60_000), 'nothing else fetched');
      }
      await sleep(700);
    }
  }
});

// Data pages as the service may write them, through the real process: a
// stand-in passes every call on to kivo-sim but answers the data endpoint
// with the page under test, and the panel's frame must hold what Go's
// decoder reads from it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, startDataStandIn } from './support.mjs';
import { query, group } from '../support/query.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');

let sim;
let service;
let plugin;
let page = '';

before(async () => {
  sim = await startSim();
  service = await startDataStandIn(sim, () => page);
  plugin = await startPlugin(pluginBinary);
});

after(async () => {
  await plugin?.stop();
  await service?.close();
  await sim?.stop();
});

const series = (dataType, values) =>
  `{"data":[{"metadata":{"dataType":"${dataType}","channel":{"channelId":"c","name":"n"}},"values":${values}}]}`;
const point = (value, after = '') => `[{"timestamp":"2024-01-01T00:00:00Z","value":${value}${after}}]`;

async function panel(text) {
  page = text;
  const model = query([group({ assets: ['pump-001'], channels: ['vibration'] })]);
  const ctx = pluginContext({ url: service.url, apiKey: sim.apiKey });
  const res = await plugin.queryData(ctx, [{ refId: 'A', json: model, from: T0, to: T0 + 60_000, intervalMS: 1000 }]);
  return res.responses.A;
}

test('escaped texts, long fractions and escaped specials read as Go reads them', async () => {
  const longName = `"\\u0078${'x'.repeat(100)}":1`;
  const cases = [
    { name: 'a string value followed by a long escaped member name',
      page: series('CHANNEL_DATA_TYPE_STRING', point('"0123456789abcdef\\n0123456789"', `,${longName}`)),
      want: '0123456789abcdef\n0123456789' },
    { name: 'a string value followed by an escaped member name',
      page: series('CHANNEL_DATA_TYPE_STRING', point('"a\\nb"', ',"\\u0078yz":1')), want: 'a\nb' },
    { name: 'a fraction of 21 digits, written with blanks',
      page: series('CHANNEL_DATA_TYPE_DOUBLE', `[ {"timestamp":"2024-01-01T00:00:00Z","value":0.30000000000000000004}]`),
      want: 0.3 },
    { name: 'a 64-bit integer written with escapes',
      page: series('CHANNEL_DATA_TYPE_INT_64', point('"\\u0031\\u0032"', ',"\\u0078":1')), want: 12n },
    { name: 'NaN written with escapes',
      page: series('CHANNEL_DATA_TYPE_DOUBLE', point('"\\u004e\\u0061\\u004e"')), want: NaN },
  ];
  for (const c of cases) {
    const r = await panel(c.page);
    assert.equal(r.error, '', c.name);
    assert.equal(r.status, 200, c.name);
    const frame = decodeFrame(new Uint8Array(r.frames[0]));
    assert.equal(frame.fields.length, 2, c.name);
    assert.deepEqual(frame.fields[1].values, [c.want], c.name);
  }
});

test('a series whose "values" is null has no points and fails nothing', async () => {
  for (const dataType of ['CHANNEL_DATA_TYPE_DOUBLE', 'CHANNEL_DATA_TYPE_STRING', 'CHANNEL_DATA_TYPE_BIT_FIELD']) {
    const r = await panel(series(dataType, 'null'));
    assert.equal(r.error, '', dataType);
    assert.equal(r.status, 200, dataType);
  }
});

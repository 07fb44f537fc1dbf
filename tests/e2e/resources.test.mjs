// The query editor's resources through the real protocol, against kivo-sim:
// what the editor gets back, and (from the simulator's request log) what
// went on to the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { pluginBinary, startSim, assertHclogLine } from './support.mjs';

let plugin;
let sim;
let dataset;

before(async () => {
  sim = await startSim();
  dataset = await sim.control('GET', '/_sim/dataset');
  plugin = await startPlugin(pluginBinary);
});

after(async () => {
  await plugin?.stop();
  await sim?.stop();
});

const ctx = (uid = 'kivo-ds') => pluginContext({ url: sim.url, apiKey: sim.apiKey, uid });

// The one answer of a resource call: status, headers and body as text.
async function call(path, { query, method = 'GET', body = '', uid } = {}) {
  const url = query === undefined ? path : `${path}?${query}`;
  const messages = await plugin.callResource(ctx(uid), { path, method, url, body });
  assert.equal(messages.length, 1, `${path}: one answer`);
  const [m] = messages;
  return { status: m.code, headers: m.headers, body: m.body.toString('utf8') };
}

async function requests(path) {
  const log = await sim.control('GET', `/_sim/requests?path=${encodeURIComponent(path)}`);
  return log.requests;
}
const forget = () => sim.control('DELETE', '/_sim/requests');

test('assets: the first "limit" is the page size, everything is forwarded, one page only', async () => {
  const cases = [
    { query: undefined, pageSize: '200' },
    { query: 'limit=0', pageSize: '200' },
    { query: 'limit=abc', pageSize: '200' },
    { query: 'limit=5&x=b&x=a', pageSize: '5' },
    { query: 'limit=3000000000', pageSize: '3000000000' },  // no upper bound
  ];
  for (const c of cases) {
    await forget();
    const res = await call('assets', { query: c.query });
    assert.equal(res.status, 200, c.query);
    assert.deepEqual(res.headers, {});
    const sent = await requests('/api/v1/assets');
    assert.equal(sent.length, 1, c.query);
    assert.deepEqual(sent[0].params.page_size, [c.pageSize], c.query);
    if (c.query?.includes('x=')) assert.deepEqual([sent[0].params.limit, sent[0].params.x], [['5'], ['b', 'a']]);
  }

  await forget();
  const res = await call('assets', { query: 'limit=1' });
  const [first] = dataset.assets;
  assert.equal(res.body, JSON.stringify({ assets: [{ assetId: first.assetId, name: first.name }] }));
  assert.equal((await requests('/api/v1/assets')).length, 1);
});

test('channels: names become a literal search term, only when given', async () => {
  const asset = dataset.assets[0];
  const cases = [
    { names: 'motor.speed,pump.flow', searchTerm: ['(motor\\.speed)|(pump\\.flow)'], channelNames: undefined },
    { names: 'a,,b', searchTerm: ['(a)|()|(b)'], channelNames: undefined },
    { names: '', searchTerm: undefined, channelNames: [''] },
  ];
  for (const c of cases) {
    await forget();
    const res = await call('channels',
      { query: `assetIds=${asset.assetId}&isSearchRegexp=true&channelNames=${c.names}` });
    assert.equal(res.status, 200, c.names);
    const [sent] = await requests('/api/v1/channels:search');
    assert.deepEqual(sent.params.searchTerm, c.searchTerm, c.names);
    assert.deepEqual(sent.params.channelNames, c.channelNames, c.names);
    assert.deepEqual(sent.params.page_size, ['200']);
  }

  const res = await call('channels',
    { query: `assetIds=${asset.assetId}&isSearchRegexp=true&channelNames=motor.speed,pump.flow` });
  const want = dataset.channels
    .filter((ch) => ch.assetId === asset.assetId && ['motor.speed', 'pump.flow'].includes(ch.name))
    .map((ch) => ({
      channelId: ch.channelId, name: ch.name, assetId: ch.assetId, assetName: asset.name,
      description: ch.description, unit: ch.unit, dataType: ch.dataType,
    }));
  assert.equal(want.length, 2);
  assert.equal(res.body, JSON.stringify({ channels: want }));
});

test('runs: exactly the editor\'s keys, and null for no records', async () => {
  const run = dataset.runs[0];
  let res = await call('runs', { query: `filter=${encodeURIComponent(`run_id == '${run.runId}'`)}` });
  const runs = JSON.parse(res.body).runs;
  assert.equal(runs.length, 1);
  assert.deepEqual(Object.keys(runs[0]), ['runId', 'name', 'clientKey', 'startTime', 'stopTime']);
  assert.equal(runs[0].runId, run.runId);

  res = await call('runs', { query: "filter=run_id+%3D%3D+'none'" });
  assert.deepEqual([res.status, res.headers, res.body], [200, {}, '{"runs":null}']);
});

test('a malformed query string fails the call without a service request', async () => {
  await forget();
  await assert.rejects(call('assets', { query: 'name=%zz' }), (err) => {
    assert.equal(err.details, 'invalid URL escape "%zz"');
    return true;
  });
  await assert.rejects(call('runs', { query: 'a=1;b=2' }), /invalid semicolon separator in query/);
  assert.deepEqual(await requests(''), []);
});

test('migrate-query: POST only, the current version back', async () => {
  const v21 = { refId: 'A', queryVersion: '2.1', datasource: { uid: 'x' }, channelDataQueries: [] };
  let res = await call('migrate-query', { method: 'GET', body: JSON.stringify(v21) });
  assert.deepEqual([res.status, res.headers, res.body], [404, {}, '']);

  res = await call('migrate-query', { method: 'POST', body: '' });
  assert.equal(res.status, 400);
  assert.match(res.body, /^migrate query: failed to parse query JSON "": /);

  res = await call('migrate-query', { method: 'POST', body: JSON.stringify(v21) });
  assert.equal(res.status, 200);
  const back = JSON.parse(res.body);
  assert.deepEqual(Object.keys(back), ['key', 'hide', 'queryType', 'refId', 'channelDataQueries', 'combineRuns',
    'groupByChannelName', 'enumDisplay', 'skipDownsampling', 'queryVersion', 'annotationType', 'annotationFilter']);
  assert.deepEqual([back.refId, back.queryVersion, back.channelDataQueries], ['A', '2.1', []]);
});

test('resolve and purge work on the caches of their own datasource', async () => {
  const channel = dataset.channels[0];
  const query = JSON.stringify({
    queryVersion: '2.1',
    channelDataQueries: [
      { assetQueries: [{ assetId: channel.assetId }], channelQueries: [{ channelId: channel.channelId }] },
    ],
  });
  const want = JSON.stringify({ assetIds: [channel.assetId], runIds: [], channelIds: [channel.channelId] });
  const resolve = async (uid) => {
    await forget();
    const res = await call('resolve-query-to-kivo-metadata', { method: 'POST', body: query, uid });
    assert.deepEqual([res.status, res.body], [200, want]);
    return (await requests('')).length;
  };

  assert.ok(await resolve('ds-a') > 0, 'a cold cache asks the service');
  assert.equal(await resolve('ds-a'), 0, 'a warm one does not');
  assert.ok(await resolve('ds-b') > 0, 'another datasource has caches of its own');

  const purged = await call('purge-cache', { method: 'POST', body: 'ignored', uid: 'ds-b' });
  assert.deepEqual([purged.status, purged.headers, purged.body], [200, {}, '{}']);
  assert.equal(await resolve('ds-a'), 0, 'a purge of another datasource leaves these alone');
  await call('purge-cache', { uid: 'ds-a' });
  assert.ok(await resolve('ds-a') > 0, 'its own purge empties them');

  for (const line of plugin.stderrLines) {
    assertHclogLine(line);
    assert.ok(!line.includes(sim.apiKey), 'the key is never logged');
  }
});

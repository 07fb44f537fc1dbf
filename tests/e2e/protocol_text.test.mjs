// Texts that are not valid UTF-8 at the protocol boundary: every string the
// plugin answers (health message, query errors, resource headers, gRPC status
// messages) arrives valid, with U+FFFD in place of bad bytes, where Grafana
// would otherwise see a transport error; bytes fields (resource bodies) arrive
// exactly as sent. plugin-host reads strings as strictly as Grafana does.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { buildDir, pluginBinary, startService, assertHclogLine } from './support.mjs';

const bytes = (text) => Buffer.from(text, 'latin1');
const FFFD = '\uFFFD';

describe('the Kivo plugin', () => {
  let plugin;
  let service;

  before(async () => {
    service = await startService((req, res) => {
      res.writeHead(500, '\xff\xfe broken');  // Node writes the status text as Latin-1: raw bytes
      res.end();
    });
    plugin = await startPlugin(pluginBinary);
  });

  after(async () => {
    await plugin?.stop();
    await service?.close();
  });

  test('CheckHealth answers with a valid message whatever bytes reach it', async () => {
    const cases = [
      { name: 'url of invalid bytes', jsonData: bytes('{"url":"\xff\xfe"}') },
      { name: 'invalid bytes in the url error', jsonData: bytes('{"url":"\xff\xfe:x"}'),
        contains: `${FFFD}${FFFD}:x` },
      { name: 'status text of the service', jsonData: JSON.stringify({ url: service.url }),
        message: `Kivo API returned an error: 500 ${FFFD}${FFFD} broken` },
    ];
    for (const c of cases) {
      const res = await plugin.checkHealth(pluginContext({ jsonData: c.jsonData, apiKey: 'k', uid: `ds-${c.name}` }));
      assert.equal(res.status, 'ERROR', c.name);
      assert.ok(res.message.length > 0, c.name);
      if (c.contains) assert.ok(res.message.includes(c.contains), `${c.name}: ${res.message}`);
      if (c.message) assert.equal(res.message, c.message, c.name);
    }
    // protobuf complains on stderr, outside our logger, when it sends bad text.
    for (const line of plugin.stderrLines) assertHclogLine(line);
  });
});

describe('the binding', () => {
  let plugin;

  before(async () => {
    plugin = await startPlugin(path.join(buildDir, 'tests/kivo-test-datasource'));
  });

  after(async () => {
    await plugin?.stop();
  });

  test('query errors become valid text; valid text passes unchanged', async () => {
    const res = await plugin.queryData(pluginContext(), [
      { refId: 'BAD', json: { errorHex: '626164fffe20c3' } },  // "bad", 0xff 0xfe, " ", a cut "é"
      { refId: 'GOOD', json: { error: 'caf\u00e9 \u2713 \u{1F600}', status: 400 } },
    ]);
    const r = res.responses;
    assert.deepEqual([r.BAD.status, r.BAD.error, r.BAD.errorSource], [500, `bad${FFFD}${FFFD} ${FFFD}`, 'plugin']);
    assert.deepEqual([r.GOOD.status, r.GOOD.error], [400, 'caf\u00e9 \u2713 \u{1F600}']);
  });

  test('a failed call reports its error as valid text', async () => {
    await assert.rejects(
      plugin.queryData(pluginContext(), [{ refId: 'A', json: { failHex: '6661696c6564ff' } }]),
      (err) => {
        assert.equal(err.code, 2);  // UNKNOWN
        assert.equal(err.details, `failed${FFFD}`);
        return true;
      },
    );
  });

  test('resource headers become valid text; the body stays byte for byte', async () => {
    const msgs = await plugin.callResource(pluginContext(), { path: 'bytes' });
    assert.equal(msgs.length, 1);
    assert.equal(msgs[0].code, 200);
    assert.deepEqual(msgs[0].headers['X-Text'].values, [`${FFFD}${FFFD} ok ${FFFD}`]);
    assert.deepEqual(msgs[0].body, bytes('\xff\xfe ok \xc3'));
  });

  test('nothing but hclog lines on stderr', () => {
    for (const line of plugin.stderrLines) assertHclogLine(line);
  });
});

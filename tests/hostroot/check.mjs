// Runs the packaged plugin in each root that run.sh made, as Grafana 12.4
// starts a plugin: by its full path, with go-plugin's variables as its whole
// environment. Each: the handshake on the transport the root allows, the
// health check and one panel query against kivo-sim over HTTPS (trusting the
// CA bundle the root holds, nothing else), a frame that the host decodes and
// that equals the frame of the same query outside any root, only hclog lines
// on stderr, and a clean stop.
// Usage: check.mjs --url URL --api-key KEY --ca CA_PEM [--reference BINARY]
//          'NAME|ROOT|BINARY_IN_ROOT|URL_IN_ROOT|tcp or unix' ...
// Prints "ok"/"not ok" per check and one "N passed, N failed" line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { startPlugin, pluginContext } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { url: { type: 'string' }, 'api-key': { type: 'string' }, ca: { type: 'string' }, reference: { type: 'string' } },
});

// What Grafana 12.4 passes a plugin, less its own GF_* variables: no PATH,
// HOME, TMPDIR, LD_LIBRARY_PATH or SSL_CERT_*.
const ENV = {
  grafana_plugin_type: 'datasource',
  PLUGIN_PROTOCOL_VERSIONS: '2',
  PLUGIN_MIN_PORT: '10000',
  PLUGIN_MAX_PORT: '25000',
};
// Emulated arm64 starts and answers slowly.
const DEADLINE_MS = 120_000;

// Doubles, an enum, a bit field and a calculated channel over one hour.
const QUERY = {
  queryVersion: '2.1',
  channelDataQueries: [{
    assetQueries: [{ assetName: 'pump-001' }],
    channelQueries: [
      { channelName: 'motor.temperature' }, { channelName: 'pump.pressure' },
      { channelName: 'mode' }, { channelName: 'status' },
    ],
    calculatedChannelQueries: [{
      name: 'temperature °F',
      expression: 't * 9 / 5 + 32',
      channelReferences: [{ channelReference: 't', channelName: 'motor.temperature' }],
    }],
  }],
};
const FROM = Date.parse('2024-01-01T00:00:00Z');
const PANEL = { refId: 'A', json: QUERY, from: FROM, to: FROM + 3_600_000, intervalMS: 120_000 };

let passed = 0;
let failed = 0;
function report(name, error) {
  if (error) {
    failed++;
    console.log(`not ok ${name}: ${error.message.split('\n').slice(0, 6).join('\n')}`);
  } else {
    passed++;
    console.log(`ok ${name}`);
  }
}

// Starts the plugin, asks for health and the panel, stops it. Each step's
// outcome is kept (an Error where it failed), so that one failure does not
// hide the others.
async function run(start, ctx) {
  const stderr = [];
  const out = { stderr };
  let plugin;
  try {
    plugin = await startPlugin(null, { ...start, env: ENV, startTimeoutMs: DEADLINE_MS, onStderrLine: (l) => stderr.push(l) });
    out.handshake = plugin.handshake;
  } catch (e) {
    const lines = e.stderr ?? stderr;
    out.handshake = new Error(`${e.message}${lines.length ? `\n${lines.join('\n')}` : ''}`);
    out.health = out.frames = new Error('the plugin did not start');
    return out;
  }
  try {
    out.health = await plugin.checkHealth(ctx, DEADLINE_MS);
  } catch (e) {
    out.health = e;
  }
  try {
    const res = (await plugin.queryData(ctx, [PANEL], DEADLINE_MS)).responses.A;
    if (res.error || res.status !== 200) throw new Error(`status ${res.status}: ${res.error}`);
    out.frames = res.frames.map((bytes) => decodeFrame(new Uint8Array(bytes)));
  } catch (e) {
    out.frames = e;
  }
  out.exit = await plugin.stop();
  return out;
}

function step(name, value, fn) {
  try {
    if (value instanceof Error) throw value;
    fn(value);
    report(name);
  } catch (e) {
    report(name, e);
  }
}

let reference;
if (values.reference) {
  // Outside any root, trusting the test CA through the datasource's own TLS settings.
  const ca = fs.readFileSync(values.ca, 'utf8');
  const ctx = pluginContext({
    jsonData: JSON.stringify({ url: values.url, tlsAuthWithCACert: true }),
    secure: { tlsCACert: ca },
    apiKey: values['api-key'],
  });
  const out = await run({ command: [values.reference] }, ctx);
  step('reference: the panel query outside any root', out.frames, (frames) => {
    assert.equal(frames.length, 1);
    reference = frames;
  });
}

for (const spec of positionals) {
  const [name, root, binary, url, transport] = spec.split('|');
  const ctx = pluginContext({ url, apiKey: values['api-key'] });
  const out = await run({ command: ['/usr/sbin/chroot', root, binary], rootDir: root }, ctx);

  step(`${name}: handshake on ${transport}`, out.handshake, (line) => {
    const want = transport === 'unix' ? /^1\|2\|unix\|\/tmp\/plugin\d+\|grpc$/ : /^1\|2\|tcp\|127\.0\.0\.1:\d+\|grpc$/;
    assert.match(line, want);
  });
  step(`${name}: CheckHealth over HTTPS`, out.health, (res) => {
    assert.equal(`${res.status}: ${res.message}`, 'OK: Successfully connected to the Kivo API');
  });
  step(`${name}: a panel query's frame, decoded${reference ? ', equal to the one outside' : ''}`, out.frames, (frames) => {
    assert.equal(frames.length, 1);
    const names = frames[0].fields.map((f) => f.name);
    for (const want of ['time', 'motor.temperature', 'pump.pressure', 'mode_value', 'status', 'temperature °F']) {
      assert.ok(names.includes(want), `no field ${want} in ${names.join(', ')}`);
    }
    assert.ok(frames[0].fields[0].values.length > 0, 'no rows');
    if (reference) assert.deepStrictEqual(frames, reference);
  });
  if (out.exit) {
    step(`${name}: only hclog lines on stderr, exit 0 on Shutdown`, out.exit, ({ code }) => {
      const other = out.stderr.filter((l) => {
        try {
          return typeof JSON.parse(l)['@message'] !== 'string';
        } catch {
          return true;
        }
      });
      assert.deepEqual(other, []);
      assert.equal(code, 0);
    });
  }
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

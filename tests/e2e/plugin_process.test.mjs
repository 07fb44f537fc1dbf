// The plugin process as Grafana meets it: handshake, health check, resource
// routing, logs, and stopping.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { startPlugin, pluginContext, grafanaEnv } from '../../tools/plugin-host/host.mjs';
import { pluginBinary, startService, assertHclogLine } from './support.mjs';

const OK = 0;
const CANCELLED = 1;

const API_KEY = 'e2e-secret-key-5f1c';

test('started by hand it prints the go-plugin message and exits 1', () => {
  const r = spawnSync(pluginBinary, [], { env: {}, encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr,
    'This binary is a plugin. These are not meant to be executed directly.\n' +
    'Please execute the program that consumes these plugins, which will\n' +
    'load any plugins automatically\n');
});

describe('a plugin started as Grafana starts it', () => {
  let plugin;
  let service;
  let status = 200;

  before(async () => {
    service = await startService((req, res) => {
      if (req.url.startsWith('/api/v1/me') && req.headers.authorization === `Bearer ${API_KEY}`) {
        res.writeHead(status, status === 200 ? { 'Content-Type': 'application/json' } : {});
        res.end(status === 204 ? undefined : '{"userId":"u1"}');
      } else {
        res.writeHead(401, 'Unauthorized');
        res.end('{"message":"invalid api key"}');
      }
    });
    // An almost empty environment, as Grafana may give: no PATH, HOME or TMPDIR.
    plugin = await startPlugin(pluginBinary, { env: grafanaEnv() });
  });

  after(async () => {
    await plugin?.stop();
    await service?.close();
  });

  test('announces a unix socket in the handshake line', () => {
    assert.match(plugin.handshake, /^1\|2\|unix\|\/tmp\/plugin\d+\|grpc$/);
    assert.ok(fs.statSync(plugin.socketPath).isSocket());
  });

  test('answers the framework health ping', async () => {
    const res = await plugin.ping('plugin');
    assert.equal(res.status, 'SERVING');
  });

  test('CheckHealth reports each outcome with its message', async () => {
    const cases = [
      { name: 'ok', ctx: { url: service.url, apiKey: API_KEY }, status: 'OK',
        message: 'Successfully connected to the Kivo API' },
      { name: 'path prefix is replaced', ctx: { url: `${service.url}/some/prefix`, apiKey: API_KEY }, status: 'OK',
        message: 'Successfully connected to the Kivo API' },
      { name: 'bad key', ctx: { url: service.url, apiKey: 'wrong' }, status: 'ERROR',
        message: 'Kivo API returned an error: 401 Unauthorized' },
      { name: 'no key', ctx: { url: service.url }, status: 'ERROR',
        message: 'Kivo API returned an error: 401 Unauthorized' },
      { name: 'empty url', ctx: { url: '', apiKey: API_KEY }, status: 'ERROR',
        message: 'error querying backend: Get "/api/v1/me": unsupported protocol scheme ""' },
      { name: 'bad jsonData', ctx: { jsonData: '[1,2]', apiKey: API_KEY }, status: 'ERROR',
        messagePrefix: 'error getting api url: json unmarshal: ' },
    ];
    for (const c of cases) {
      const res = await plugin.checkHealth(pluginContext({ ...c.ctx, uid: `ds-${c.name}` }));
      assert.equal(res.status, c.status, c.name);
      if (c.message) assert.equal(res.message, c.message, c.name);
      else assert.ok(res.message.startsWith(c.messagePrefix), `${c.name}: ${res.message}`);
      if (c.status === 'OK') {
        assert.equal(res.jsonDetails.length, 0, c.name);
      } else {
        const details = JSON.parse(res.jsonDetails.toString('utf8'));
        assert.ok(details.verboseMessage.length > 0, c.name);
        assert.ok(!res.jsonDetails.toString('utf8').includes(API_KEY), c.name);
        if (c.name === 'bad key') assert.equal(details.apiUrl, `${service.url}/api/v1/me`);
      }
    }
    status = 204;
    const res = await plugin.checkHealth(pluginContext({ url: service.url, apiKey: API_KEY }));
    status = 200;
    assert.equal(res.status, 'ERROR');
    assert.equal(res.message, 'Kivo API returned an error: 204 No Content');
    const probe = service.requests.find((r) => r.url === '/api/v1/me');
    assert.equal(probe.method, 'GET');
    assert.equal(probe.body, '');
  });

  test('an unknown resource path answers 404 with no headers and no body', async () => {
    for (const p of ['nope', 'Assets', '/assets', 'assets/']) {
      const msgs = await plugin.callResource(pluginContext({ url: service.url, apiKey: API_KEY }), { path: p });
      assert.equal(msgs.length, 1, p);
      assert.equal(msgs[0].code, 404, p);
      assert.deepEqual(msgs[0].headers, {}, p);
      assert.equal(msgs[0].body.length, 0, p);
    }
  });

  test('ignores SIGINT', async () => {
    plugin.proc.kill('SIGINT');
    await new Promise((r) => setTimeout(r, 100));
    const res = await plugin.ping('plugin');
    assert.equal(res.status, 'SERVING');
  });

  test('writes only hclog JSON lines on stderr and never the API key', () => {
    for (const line of plugin.stderrLines) assertHclogLine(line);
    const all = plugin.stdoutLines.join('\n') + plugin.stderrLines.join('\n');
    assert.ok(!all.includes(API_KEY));
    assert.deepEqual(plugin.stdoutLines, [plugin.handshake]);
  });
});

describe('stopping', () => {
  test('Shutdown ends the stdio stream and the process cleanly and removes the socket', async () => {
    const plugin = await startPlugin(pluginBinary);
    const socket = plugin.socketPath;
    await plugin.shutdown();
    assert.equal((await plugin.stdio.ended).code, OK);
    plugin.close();
    const { code } = await plugin.exited;
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(socket));
  });

  test('a stdio stream the host cancels ends; a new one stays open until Shutdown', async () => {
    const plugin = await startPlugin(pluginBinary);
    plugin.stdio.call.cancel();
    assert.equal((await plugin.stdio.ended).code, CANCELLED);
    const again = plugin.openStdio();
    assert.equal((await plugin.ping('plugin')).status, 'SERVING');
    assert.equal((await plugin.stop()).code, 0);
    const ended = await again.ended;
    assert.equal(ended.code, OK);
    assert.deepEqual(ended.data, []);
  });

  test('SIGTERM ends the process cleanly and removes the socket', async () => {
    const plugin = await startPlugin(pluginBinary);
    plugin.close();
    plugin.proc.kill('SIGTERM');
    const { code } = await plugin.exited;
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(plugin.socketPath));
  });

  test('the socket goes where PLUGIN_UNIX_SOCKET_DIR says', async () => {
    const dir = fs.mkdtempSync('/tmp/kivo-sock-');
    const plugin = await startPlugin(pluginBinary, { env: grafanaEnv({ PLUGIN_UNIX_SOCKET_DIR: dir }) });
    assert.ok(plugin.socketPath.startsWith(`${dir}/plugin`));
    assert.equal((await plugin.stop()).code, 0);
    fs.rmSync(dir, { recursive: true });
  });
});

describe('where no unix socket can be made', () => {
  // An empty root has no /tmp; a deep directory makes a path sockaddr_un cannot hold.
  const deep = `/tmp/kivo-deep-${'d'.repeat(100)}`;
  const cases = [
    { name: 'no socket directory', dir: '/nonexistent-kivo-dir' },
    { name: 'socket path over 107 bytes', dir: deep, make: true },
  ];
  for (const c of cases) {
    test(`${c.name}: serves gRPC on loopback TCP and says so in the handshake`, async () => {
      if (c.make) fs.mkdirSync(c.dir, { recursive: true });
      try {
        const plugin = await startPlugin(pluginBinary, { env: grafanaEnv({ PLUGIN_UNIX_SOCKET_DIR: c.dir }) });
        assert.match(plugin.handshake, /^1\|2\|tcp\|127\.0\.0\.1:\d+\|grpc$/);
        assert.equal((await plugin.ping('plugin')).status, 'SERVING');
        assert.equal((await plugin.stop()).code, 0);
        if (c.make) assert.deepEqual(fs.readdirSync(c.dir), []);
      } finally {
        if (c.make) fs.rmSync(c.dir, { recursive: true, force: true });
      }
    });
  }
});

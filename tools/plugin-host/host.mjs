// Starts a backend plugin exactly as Grafana does and talks to it over the
// plugin protocol: the go-plugin handshake on stdout, gRPC on the unix socket
// it announces, hclog lines on stderr.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';
import protobuf from 'protobufjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const protoDir = path.resolve(here, '../../proto');

// Grafana's protobuf (Go) refuses a string field that is not valid UTF-8 and
// fails the call; protobufjs would quietly replace the bytes. Read strictly,
// so that a reply Grafana could not read fails here too.
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
function readStrictString() {
  return strictUtf8.decode(this.bytes());
}
protobuf.Reader.prototype.string = readStrictString;
protobuf.BufferReader.prototype.string = readStrictString;

const loaded = protoLoader.loadSync(
  [path.join(protoDir, 'backend.proto'), path.join(protoDir, 'plugin.proto'), path.join(here, 'health.proto')],
  { keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true, includeDirs: [protoDir] },
);
const pkg = grpc.loadPackageDefinition(loaded);

// The environment Grafana gives a plugin (without its own, which tests add).
export function grafanaEnv(extra = {}) {
  return {
    grafana_plugin_type: 'datasource',
    PLUGIN_PROTOCOL_VERSIONS: '2',
    PLUGIN_MIN_PORT: '10000',
    PLUGIN_MAX_PORT: '25000',
    GF_VERSION: '10.4.1',
    GF_EDITION: 'Open Source',
    ...extra,
  };
}

// The plugin context of a call for one datasource.
export function pluginContext({
  url = '', apiKey, jsonData, uid = 'kivo-ds', id = 1, lastUpdatedMS = 1,
  pluginVersion = '1.0.0', userAgent = 'Grafana/10.4.1 (linux; amd64)', secure = {},
} = {}) {
  const json = jsonData !== undefined ? jsonData : JSON.stringify({ url });
  const decrypted = { ...secure };
  if (apiKey !== undefined) decrypted.apiKey = apiKey;
  return {
    orgId: 1,
    pluginId: 'kivo-grafana-datasource',
    dataSourceInstanceSettings: {
      id, uid, name: 'Kivo', url: '', jsonData: Buffer.from(json), decryptedSecureJsonData: decrypted,
      lastUpdatedMS: String(lastUpdatedMS),
    },
    pluginVersion,
    userAgent,
  };
}

// `metadata`: the call's gRPC metadata as an object ({ traceparent }, say).
function unary(client, method, req, deadlineMs, metadata = {}) {
  return new Promise((resolve, reject) => {
    const opts = deadlineMs ? { deadline: Date.now() + deadlineMs } : {};
    const md = new grpc.Metadata();
    for (const [k, v] of Object.entries(metadata)) md.set(k, v);
    client[method](req, md, opts, (err, res) => (err ? reject(err) : resolve(res)));
  });
}

export class Plugin {
  // rootDir: the plugin runs in this root (chroot), where the unix socket
  // it announces is a path.
  constructor(proc, handshake, { rootDir } = {}) {
    this.proc = proc;
    this.handshake = handshake;
    const [, , network, address] = handshake.split('|');
    this.socketPath = network === 'unix' ? (rootDir ? path.join(rootDir, address) : address) : null;
    const target = network === 'unix' ? `unix://${this.socketPath}` : address;
    const creds = grpc.credentials.createInsecure();
    const opts = { 'grpc.max_receive_message_length': -1 };
    this.data = new pkg.pluginv2.Data(target, creds, opts);
    this.diagnostics = new pkg.pluginv2.Diagnostics(target, creds, opts);
    this.resource = new pkg.pluginv2.Resource(target, creds, opts);
    this.controller = new pkg.plugin.GRPCController(target, creds, opts);
    this.health = new pkg.grpc.health.v1.Health(target, creds, opts);
    this.stdioClient = new pkg.plugin.GRPCStdio(target, creds, opts);
    this.stdio = this.openStdio();
  }

  // The stream go-plugin's host opens at once to collect redirected output.
  // `ended` resolves with the stream's final status and what it sent; it
  // never rejects.
  openStdio() {
    const call = this.stdioClient.StreamStdio({});
    const data = [];
    call.on('data', (m) => data.push(m));
    const ended = new Promise((resolve) => {
      call.on('status', (s) => resolve({ code: s.code, details: s.details, data }));
    });
    call.on('error', () => {});  // the status above carries it
    return { call, ended };
  }

  checkHealth(pluginContext, deadlineMs, metadata = {}) {
    return unary(this.diagnostics, 'CheckHealth', { pluginContext, headers: {} }, deadlineMs, metadata);
  }

  // Resolves with the plugin's metrics as Prometheus exposition text.
  async collectMetrics(pluginContext = {}, deadlineMs) {
    const res = await unary(this.diagnostics, 'CollectMetrics', { pluginContext }, deadlineMs);
    return res.metrics ? res.metrics.prometheus.toString('utf8') : '';
  }

  // queries: [{refId, json (object or string), from, to (epoch ms), intervalMS, maxDataPoints}];
  // headers as Grafana forwards them ({ FromAlert: 'true' } for an alert rule);
  // metadata as the call carries it ({ traceparent }).
  queryData(pluginContext, queries, deadlineMs, headers = {}, metadata = {}) {
    const req = {
      pluginContext,
      headers,
      queries: queries.map((q) => ({
        refId: q.refId,
        maxDataPoints: String(q.maxDataPoints ?? 1000),
        intervalMS: String(q.intervalMS ?? 1000),
        timeRange: { fromEpochMS: String(q.from ?? 0), toEpochMS: String(q.to ?? 0) },
        json: Buffer.from(typeof q.json === 'string' ? q.json : JSON.stringify(q.json ?? {})),
        queryType: q.queryType ?? '',
      })),
    };
    return unary(this.data, 'QueryData', req, deadlineMs, metadata);
  }

  // Resolves with every message of the response stream.
  callResource(pluginContext, { path: p, method = 'GET', url, body = '', headers = {} }) {
    return new Promise((resolve, reject) => {
      const messages = [];
      const call = this.resource.CallResource({
        pluginContext, path: p, method, url: url ?? p, headers, body: Buffer.from(body),
      });
      call.on('data', (m) => messages.push(m));
      call.on('error', reject);
      call.on('end', () => resolve(messages));
    });
  }

  ping(service = 'plugin') {
    return unary(this.health, 'Check', { service });
  }

  shutdown() {
    return unary(this.controller, 'Shutdown', {}).catch(() => {});
  }

  close() {
    for (const c of [this.data, this.diagnostics, this.resource, this.controller, this.health, this.stdioClient]) {
      c.close();
    }
  }

  // Stops the plugin as Grafana does: Shutdown, then SIGKILL after 2 s.
  async stop() {
    await this.shutdown();
    this.close();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 2000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// Starts the binary and waits for its handshake line (at most startTimeoutMs).
// command: [program, ...args] to run instead of the binary itself, such as
// ['chroot', root, '/plugin/binary']; rootDir: the root it runs in.
export function startPlugin(binary, { env = grafanaEnv(), startTimeoutMs = 60000, onStderrLine, command, rootDir } = {}) {
  return new Promise((resolve, reject) => {
    const [file, ...args] = command ?? [binary];
    const proc = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const stdoutLines = [];
    const stderrLines = [];
    let plugin = null;
    const exited = new Promise((res) => proc.on('close', (code, signal) => res({ code, signal })));
    createInterface({ input: proc.stderr }).on('line', (l) => {
      stderrLines.push(l);
      if (onStderrLine) onStderrLine(l);
    });
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error('timeout while waiting for plugin to start'));
    }, startTimeoutMs);
    createInterface({ input: proc.stdout }).on('line', (l) => {
      stdoutLines.push(l);
      if (plugin) return;
      clearTimeout(timer);
      const parts = l.trim().split('|');
      if (parts.length < 4 || parts[0] !== '1' || parts[1] !== '2' || parts[4] !== 'grpc') {
        proc.kill('SIGKILL');
        reject(new Error(`Unrecognized remote plugin message: ${l}`));
        return;
      }
      plugin = new Plugin(proc, l, { rootDir });
      plugin.stdoutLines = stdoutLines;
      plugin.stderrLines = stderrLines;
      plugin.exited = exited;
      resolve(plugin);
    });
    exited.then(({ code }) => {
      if (!plugin) {
        clearTimeout(timer);
        const err = new Error(`plugin exited before we could connect (code ${code})`);
        err.code = code;
        err.stderr = stderrLines;
        // Give the stderr reader a moment to see the last lines.
        setTimeout(() => reject(err), 50);
      }
    });
  });
}

export function healthStatusText(res) {
  return `${res.status}: ${res.message}`;
}

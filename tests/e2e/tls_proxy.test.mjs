// TLS trust and proxies through the real process. kivo-sim serves HTTPS with
// a certificate from a CA this test makes; the plugin is told the host's
// roots by SSL_CERT_FILE and SSL_CERT_DIR (both, so that the roots of this
// machine cannot leak in: each replaces only its own list) and reaches the
// service through a CONNECT proxy on loopback that counts its tunnels.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import tls from 'node:tls';
import path from 'node:path';
import { startPlugin, pluginContext, grafanaEnv } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim } from './support.mjs';
import { query, group } from '../support/query.mjs';

const NO_ROOTS = 'no trusted CA certificates found on this host: install the system\'s CA certificates ' +
  '(the ca-certificates package) or set the CA certificate in the datasource\'s TLS settings (With CA Cert)';

// Never proxied, whatever the environment says, so the service behind the
// proxy goes by a name that only the proxy resolves (.test never resolves).
const SERVICE_NAME = 'kivo.test';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const PANEL = {
  refId: 'A', from: T0, to: T0 + 60_000, intervalMS: 1000,
  json: query([group({ assets: ['pump-001'], channels: ['motor.temperature'] })]),
};

// An address of this machine that is not loopback: the service there is
// proxied unless NO_PROXY names it, and can be reached directly.
function lanAddress() {
  for (const addresses of Object.values(os.networkInterfaces())) {
    for (const a of addresses ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

// A test root and a server certificate it signs for `names` (subjectAltName entries).
function makeCertificates(dir, names) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2', '-subj', '/CN=Kivo e2e root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${SERVICE_NAME}`);
  fs.writeFileSync(path.join(dir, 'server.ext'), `subjectAltName=${names.join(',')}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.crt', '-days', '2', '-extfile', 'server.ext');
  return { ca: path.join(dir, 'ca.crt'), cert: path.join(dir, 'server.crt'), key: path.join(dir, 'server.key') };
}

// A CONNECT proxy on loopback. It keeps every CONNECT (target and head) and
// every byte a client sent it, resolves SERVICE_NAME to `serviceAddress`,
// and refuses requests meant to be forwarded in the clear.
async function startProxy(serviceAddress) {
  const tunnels = [];
  const received = [];
  let forwarded = 0;
  const server = http.createServer((req, res) => {
    forwarded += 1;
    res.writeHead(502);
    res.end();
  });
  server.on('connect', (req, client, head) => {
    tunnels.push({ target: req.url, head: [`${req.method} ${req.url}`, ...req.rawHeaders].join('\n') });
    const colon = req.url.lastIndexOf(':');
    const host = req.url.slice(0, colon);
    const upstream = net.connect(Number(req.url.slice(colon + 1)), host === SERVICE_NAME ? serviceAddress : host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      client.on('data', (d) => received.push(d));
      client.pipe(upstream);
      upstream.pipe(client);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    tunnelsTo: (host) => tunnels.filter((t) => t.target.startsWith(`${host}:`)).length,
    tunnels,
    received: () => Buffer.concat(received),
    forwarded: () => forwarded,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

let dir;
let certs;
let sim;       // HTTPS on 127.0.0.1
let lanSim;    // HTTPS on the machine's other address, when it has one
let proxy;
const lan = lanAddress();

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-tls-'));
  fs.mkdirSync(path.join(dir, 'no-certs'));
  fs.writeFileSync(path.join(dir, 'empty.pem'), '');
  certs = makeCertificates(dir, [`DNS:${SERVICE_NAME}`, 'IP:127.0.0.1', ...(lan ? [`IP:${lan}`] : [])]);
  const tls = ['--tls-cert', certs.cert, '--tls-key', certs.key];
  sim = await startSim(['--dataset', 'small', ...tls]);
  if (lan) lanSim = await startSim(['--dataset', 'small', '--host', lan, ...tls]);
  proxy = await startProxy('127.0.0.1');
});

after(async () => {
  await sim?.stop();
  await lanSim?.stop();
  await proxy?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const port = (url) => new URL(url).port;
const frames = (res) => res.responses.A.frames.map((f) => Buffer.from(f).toString('base64'));

describe('a plugin that trusts the test root, behind a proxy', () => {
  let plugin;
  let panelFrames;

  before(async () => {
    plugin = await startPlugin(pluginBinary, {
      env: grafanaEnv({
        SSL_CERT_FILE: certs.ca, SSL_CERT_DIR: path.join(dir, 'no-certs'),
        HTTPS_PROXY: proxy.url, NO_PROXY: ['intranet.example', lan ?? 'no-lan-address.example'].join(','),
        // Go takes the upper-case names first; libcurl, left to itself, the lower-case ones.
        https_proxy: 'http://127.0.0.1:9', no_proxy: '*',
      }),
    });
  });

  after(async () => {
    await plugin?.stop();
  });

  test('loopback goes direct: health check and a panel query over HTTPS', async () => {
    const ctx = pluginContext({ url: sim.url, apiKey: sim.apiKey });
    assert.match(sim.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    const health = await plugin.checkHealth(ctx);
    assert.deepEqual([health.status, health.message], ['OK', 'Successfully connected to the Kivo API']);
    const res = await plugin.queryData(ctx, [PANEL]);
    const r = res.responses.A;
    assert.deepEqual([r.status, r.error, r.frames.length], [200, '', 1]);
    const frame = decodeFrame(new Uint8Array(r.frames[0]));
    assert.ok(frame.fields[0].values.length > 0, 'no rows');
    panelFrames = frames(res);
    assert.equal(proxy.tunnels.length, 0);
  });

  test('a host not in NO_PROXY goes through the proxy, which never sees the API key', async () => {
    const ctx = pluginContext({ url: `https://${SERVICE_NAME}:${port(sim.url)}`, apiKey: sim.apiKey, uid: 'via-proxy' });
    const health = await plugin.checkHealth(ctx);
    assert.deepEqual([health.status, health.message], ['OK', 'Successfully connected to the Kivo API']);
    const res = await plugin.queryData(ctx, [PANEL]);
    assert.deepEqual([res.responses.A.status, res.responses.A.error], [200, '']);
    assert.deepEqual(frames(res), panelFrames, 'the same frame as direct');

    assert.ok(proxy.tunnelsTo(SERVICE_NAME) > 0, 'no tunnel to the service');
    assert.equal(proxy.forwarded(), 0);
    for (const t of proxy.tunnels) {
      assert.equal(t.target, `${SERVICE_NAME}:${port(sim.url)}`);
      assert.doesNotMatch(t.head, /authorization|bearer/i);
      assert.ok(!t.head.includes(sim.apiKey));
    }
    assert.ok(proxy.received().length > 0);
    assert.ok(!proxy.received().includes(sim.apiKey), 'the key passed the proxy in the clear');
  });

  // Needs an address that is not loopback (loopback never goes through a
  // proxy): the machine's own, where a second kivo-sim listens.
  test('a host in NO_PROXY goes direct', { skip: !lan && 'no non-loopback IPv4 address on this machine' }, async () => {
    const before = proxy.tunnels.length;
    const ctx = pluginContext({ url: lanSim.url, apiKey: lanSim.apiKey, uid: 'no-proxy' });
    const health = await plugin.checkHealth(ctx);
    assert.deepEqual([health.status, health.message], ['OK', 'Successfully connected to the Kivo API']);
    assert.equal(proxy.tunnels.length, before);
    assert.equal(proxy.tunnelsTo(lan), 0);
  });
});

describe('a plugin on a host without trusted roots', () => {
  let plugin;

  before(async () => {
    // An empty bundle file ends Go's search of the bundle files as a full one would.
    plugin = await startPlugin(pluginBinary, {
      env: grafanaEnv({ SSL_CERT_FILE: path.join(dir, 'empty.pem'), SSL_CERT_DIR: path.join(dir, 'no-certs') }),
    });
  });

  after(async () => {
    await plugin?.stop();
  });

  test('says so on the health check and the query, and the datasource\'s own TLS settings still work', async () => {
    const caPem = fs.readFileSync(certs.ca, 'utf8');
    const cases = [
      { name: 'no CA', jsonData: {}, secure: {}, ok: false },
      { name: 'CA in the settings', jsonData: { tlsAuthWithCACert: true }, secure: { tlsCACert: caPem }, ok: true },
      { name: 'verification skipped', jsonData: { tlsSkipVerify: true }, secure: {}, ok: true },
    ];
    for (const c of cases) {
      const ctx = pluginContext({
        jsonData: JSON.stringify({ url: sim.url, ...c.jsonData }), apiKey: sim.apiKey, secure: c.secure, uid: c.name,
      });
      const health = await plugin.checkHealth(ctx);
      const res = await plugin.queryData(ctx, [PANEL]);
      const r = res.responses.A;
      if (c.ok) {
        assert.deepEqual([health.status, health.message], ['OK', 'Successfully connected to the Kivo API'], c.name);
        assert.deepEqual([r.status, r.error, r.frames.length], [200, '', 1], c.name);
      } else {
        assert.equal(health.status, 'ERROR', c.name);
        assert.equal(health.message, `error querying backend: Get "${sim.url}/api/v1/me": ${NO_ROOTS}`);
        assert.match(JSON.parse(health.jsonDetails.toString('utf8')).verboseMessage, /TLS failed.*trusted/);
        assert.equal(r.frames.length, 0);
        assert.ok(r.error.endsWith(`": ${NO_ROOTS}`), r.error);
      }
    }
  });
});

// A TLS stand-in in front of a plain-HTTP kivo-sim: it terminates TLS with
// `cert` (the test root's, for the name kivo.internal only), asks for a
// client certificate signed by its own client root and refuses a handshake
// without one, and keeps the server name each client asked for, the client
// certificate's name and the Host header it carried.
async function startTlsStandIn(upstreamPort, { key, cert, clientCa }) {
  const seen = [];
  const server = tls.createServer({ key, cert, ca: clientCa, requestCert: true, rejectUnauthorized: true }, (socket) => {
    const entry = { servername: socket.servername, client: socket.getPeerCertificate()?.subject?.CN, host: null };
    seen.push(entry);
    const upstream = net.connect(upstreamPort, '127.0.0.1');
    socket.once('data', (d) => { entry.host = /\r\nhost: *([^\r]*)/i.exec(d.toString('latin1'))?.[1] ?? null; });
    socket.pipe(upstream);
    upstream.pipe(socket);
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  server.on('tlsClientError', () => seen.push({ refused: true }));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((r) => server.close(r)),
  };
}

describe('the datasource\'s TLS settings against a TLS stand-in', () => {
  let plainSim;
  let standIn;
  let silent;  // accepts connections and never answers a handshake
  let plugin;
  let pem;

  before(async () => {
    const tlsDir = path.join(dir, 'stand-in');
    fs.mkdirSync(tlsDir);
    const openssl = (...args) => execFileSync('openssl', args, { cwd: tlsDir, stdio: ['ignore', 'ignore', 'pipe'] });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    const root = (name, cn) => openssl('req', '-x509', ...ec, '-keyout', `${name}.key`, '-out', `${name}.crt`, '-days',
      '2', '-subj', `/CN=${cn}`, '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
    const leaf = (name, cn, ca, ext) => {
      openssl('req', '-new', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${cn}`);
      fs.writeFileSync(path.join(tlsDir, `${name}.ext`), ext);
      openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.crt`, '-CAkey', `${ca}.key`, '-CAcreateserial',
        '-out', `${name}.crt`, '-days', '2', '-extfile', `${name}.ext`);
    };
    root('server-root', 'Kivo stand-in root');
    root('client-root', 'Kivo client root');
    root('other-root', 'Some other root');
    leaf('server', 'kivo.internal', 'server-root', 'subjectAltName=DNS:kivo.internal\nextendedKeyUsage=serverAuth\n');
    leaf('client', 'kivo-client', 'client-root', 'extendedKeyUsage=clientAuth\n');
    pem = (name) => fs.readFileSync(path.join(tlsDir, name), 'utf8');

    plainSim = await startSim(['--dataset', 'small']);
    standIn = await startTlsStandIn(Number(port(plainSim.url)), {
      key: pem('server.key'), cert: pem('server.crt'), clientCa: pem('client-root.crt'),
    });
    silent = net.createServer(() => {});
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    // No roots of the host: only the settings can make the stand-in trusted.
    plugin = await startPlugin(pluginBinary, {
      env: grafanaEnv({ SSL_CERT_FILE: path.join(dir, 'empty.pem'), SSL_CERT_DIR: path.join(dir, 'no-certs') }),
    });
  });

  after(async () => {
    await plugin?.stop();
    await standIn?.close();
    silent?.close();
    await plainSim?.stop();
  });

  test('own CA, client certificate, server name and skipped verification, each needed where it should be', async () => {
    const client = { tlsClientCert: pem('client.crt'), tlsClientKey: pem('client.key') };
    const ca = { tlsCACert: pem('server-root.crt') };
    const full = { tlsAuth: true, tlsAuthWithCACert: true, serverName: 'kivo.internal' };
    const cases = [
      { name: 'own CA, client certificate, server name', jsonData: full, secure: { ...ca, ...client }, ok: true },
      { name: 'no server name: the certificate does not name 127.0.0.1', jsonData: { ...full, serverName: '' },
        secure: { ...ca, ...client }, ok: false },
      { name: 'another server name', jsonData: { ...full, serverName: 'kivo.other' }, secure: { ...ca, ...client },
        ok: false },
      { name: 'no client certificate', jsonData: { ...full, tlsAuth: false }, secure: ca, ok: false, refused: true },
      { name: 'another CA', jsonData: full, secure: { tlsCACert: pem('other-root.crt'), ...client }, ok: false },
      { name: 'verification skipped: no CA, no server name', jsonData: { tlsAuth: true, tlsSkipVerify: true },
        secure: client, ok: true },
    ];
    for (const c of cases) {
      standIn.seen.length = 0;
      const ctx = pluginContext({
        jsonData: JSON.stringify({ url: standIn.url, ...c.jsonData }), apiKey: plainSim.apiKey, secure: c.secure,
        uid: c.name,
      });
      const health = await plugin.checkHealth(ctx);
      if (c.ok) {
        assert.deepEqual([health.status, health.message], ['OK', 'Successfully connected to the Kivo API'], c.name);
        const res = await plugin.queryData(ctx, [PANEL]);
        assert.deepEqual([res.responses.A.status, res.responses.A.error], [200, ''], c.name);
        const conn = standIn.seen.find((e) => !e.refused);
        assert.equal(conn.client, 'kivo-client', c.name);
        // The server name goes into the handshake; the Host header keeps the URL's.
        assert.equal(conn.servername || '', c.jsonData.serverName ?? '', c.name);
        assert.equal(conn.host, new URL(standIn.url).host, c.name);
      } else {
        assert.equal(health.status, 'ERROR', c.name);
        assert.ok(health.message.startsWith(`error querying backend: Get "${standIn.url}/api/v1/me": `), health.message);
        assert.ok(!health.message.includes(plainSim.apiKey));
        if (c.refused) assert.ok(standIn.seen.some((e) => e.refused), `${c.name}: the stand-in refused no handshake`);
        assert.ok(!standIn.seen.some((e) => e.host), `${c.name}: a request got through`);
      }
    }
  });

  // Go gives the handshake its own time-out; the dial's and the client's are far longer here.
  test('a handshake that never ends fails after httpTLSHandshakeTimeout', async () => {
    const ctx = pluginContext({
      jsonData: JSON.stringify({
        url: `https://127.0.0.1:${silent.address().port}`, tlsSkipVerify: true,
        httpTLSHandshakeTimeout: 1, dialTimeout: 60, timeout: 120,
      }),
      apiKey: plainSim.apiKey, uid: 'silent',
    });
    const health = await plugin.checkHealth(ctx);
    assert.equal(health.status, 'ERROR');
    assert.equal(health.message,
      `error querying backend: Get "https://127.0.0.1:${silent.address().port}/api/v1/me": net/http: TLS handshake timeout`);
  });
});

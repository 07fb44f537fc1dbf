// Checks a packaged plugin: every file Grafana needs, plugin.json's fields,
// and a backend binary that starts with the go-plugin handshake.
// Usage: node check-package.mjs DIST_DIR [ZIP]. Prints "ok"/"not ok" per
// check and one "N passed, N failed" line; exit status 1 on any failure.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { check, finish } from './checks.mjs';

const [dist, zip] = process.argv.slice(2);
if (!dist) {
  console.error('usage: check-package.mjs DIST_DIR [ZIP]');
  process.exit(2);
}
const ID = 'kivo-grafana-datasource';
const BINARY = 'gpx_kivo_linux_amd64';

function expect(cond, msg) {
  if (!cond) {
    throw new Error(msg);
  }
}

const files = [
  'plugin.json',
  'module.js',
  'module.js.map',
  'img/logo.svg',
  'README.md',
  'CHANGELOG.md',
  'LICENSE',
  BINARY,
];

await check('every file is present and not empty', () => {
  const missing = files.filter((f) => !fs.existsSync(path.join(dist, f)) || fs.statSync(path.join(dist, f)).size === 0);
  expect(missing.length === 0, `missing or empty: ${missing.join(', ')}`);
});

await check('plugin.json declares the backend datasource', () => {
  const p = JSON.parse(fs.readFileSync(path.join(dist, 'plugin.json'), 'utf8'));
  const want = {
    type: 'datasource',
    id: ID,
    backend: true,
    executable: 'gpx_kivo',
    alerting: true,
    annotations: true,
    metrics: true,
  };
  for (const [k, v] of Object.entries(want)) {
    expect(p[k] === v, `${k} is ${JSON.stringify(p[k])}, want ${JSON.stringify(v)}`);
  }
  expect(/^\d+\.\d+\.\d+/.test(p.info?.version ?? ''), `info.version ${p.info?.version}`);
  expect(/^\d{4}-\d\d-\d\d$/.test(p.info?.updated ?? ''), `info.updated ${p.info?.updated}`);
  expect(p.info?.logos?.small && fs.existsSync(path.join(dist, p.info.logos.small)), 'logo missing');
  expect(Array.isArray(p.info?.links) && p.info.links.length > 0, 'no links');
  expect(/^>=\d+\.\d+\.\d+$/.test(p.dependencies?.grafanaDependency ?? ''), 'grafanaDependency');
});

await check('module.js is an AMD module with its source map', () => {
  const js = fs.readFileSync(path.join(dist, 'module.js'), 'utf8');
  // Grafana's SystemJS loads it through its AMD extra; banner comments may lead.
  expect(/^(\/\*[^]*?\*\/\s*)*define\(\[/.test(js.trimStart()), 'module.js is not define([...], factory)');
  expect(js.includes('sourceMappingURL=module.js.map'), 'no source map reference');
  JSON.parse(fs.readFileSync(path.join(dist, 'module.js.map'), 'utf8'));
});

const binary = path.join(dist, BINARY);

await check('the backend is a stripped executable, mode 755', () => {
  const st = fs.statSync(binary);
  expect((st.mode & 0o777) === 0o755, `mode ${(st.mode & 0o777).toString(8)}`);
  const head = Buffer.alloc(4);
  const fd = fs.openSync(binary, 'r');
  fs.readSync(fd, head, 0, 4, 0);
  fs.closeSync(fd);
  expect(head.toString('latin1') === '\x7fELF', 'not an ELF file');
  const sections = execFileSync('readelf', ['-S', '-W', binary], { encoding: 'utf8' });
  expect(!/\.symtab/.test(sections), 'not stripped (.symtab present)');
});

await check('the backend starts with the go-plugin handshake', async () => {
  const sockets = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-pkg-'));
  const env = {
    PATH: process.env.PATH,
    grafana_plugin_type: 'datasource',
    PLUGIN_PROTOCOL_VERSIONS: '2',
    PLUGIN_UNIX_SOCKET_DIR: sockets,
    GF_VERSION: '10.4.0',
  };
  const proc = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  // 'close' never comes when the binary cannot be started at all.
  let started = true;
  const exited = new Promise((resolve) => {
    proc.on('close', resolve);
    proc.on('error', () => {
      started = false;
      resolve();
    });
  });
  try {
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no handshake within 20 s')), 20000);
      createInterface({ input: proc.stdout }).once('line', (l) => {
        clearTimeout(timer);
        resolve(l);
      });
      proc.once('close', (code) => {
        clearTimeout(timer);
        reject(new Error(`exited with ${code} before the handshake`));
      });
      proc.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
    expect(/^1\|2\|unix\|\S+\|grpc(\|.*)?$/.test(line.trim()), `unexpected handshake: ${line}`);
  } finally {
    if (started) {
      proc.kill('SIGTERM');
    }
    await exited;
    fs.rmSync(sockets, { recursive: true, force: true });
  }
});

if (zip) {
  await check('the zip holds one top-level folder with the same files', () => {
    const listing = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
    const tops = new Set(listing.map((n) => n.split('/')[0]));
    expect(tops.size === 1 && tops.has(ID), `top-level entries: ${[...tops].join(', ')}`);
    const missing = files.filter((f) => !listing.includes(`${ID}/${f}`));
    expect(missing.length === 0, `missing in zip: ${missing.join(', ')}`);
    const modes = execFileSync('zipinfo', [zip, `${ID}/${BINARY}`], { encoding: 'utf8' });
    expect(/-rwxr-xr-x/.test(modes), `binary mode in zip: ${modes.trim()}`);
  });
}

finish();

// Checks a packaged plugin: every file Grafana needs, plugin.json's fields,
// each platform's backend self-contained (a static launcher; the program, its
// loader and every library it needs inside the plugin folder), and a backend
// that starts with the go-plugin handshake.
// Usage: node check-package.mjs DIST_DIR [ZIP] [--platforms amd64,arm64]
// (default both). Prints "ok"/"not ok" per check and one "N passed, N failed"
// line; exit status 1 on any failure.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

import { check, finish } from './checks.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: { platforms: { type: 'string', default: 'amd64,arm64' } },
});
const [dist, zip] = positionals;
if (!dist) {
  console.error('usage: check-package.mjs DIST_DIR [ZIP] [--platforms amd64,arm64]');
  process.exit(2);
}
const ID = 'kivo-grafana-datasource';
const PROGRAM = 'kivo-grafana-datasource';
// What the launcher of each platform runs (src/launcher/launcher.c).
const PLATFORMS = {
  amd64: { machine: 'Advanced Micro Devices X86-64', loader: 'ld-linux-x86-64.so.2', nodeArch: 'x64' },
  arm64: { machine: 'AArch64', loader: 'ld-linux-aarch64.so.1', nodeArch: 'arm64' },
};
const platforms = values.platforms.split(',').filter(Boolean);
for (const p of platforms) {
  if (!PLATFORMS[p]) {
    console.error(`check-package.mjs: unknown platform ${p}`);
    process.exit(2);
  }
}
const launcherOf = (p) => `gpx_kivo_linux_${p}`;
const libDirOf = (p) => `lib/linux_${p}`;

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
  ...platforms.flatMap((p) => [
    launcherOf(p),
    `${libDirOf(p)}/${PROGRAM}`,
    `${libDirOf(p)}/${PLATFORMS[p].loader}`,
  ]),
];
// Executed: by Grafana, by the launcher.
const executables = platforms.flatMap((p) => [launcherOf(p), `${libDirOf(p)}/${PLATFORMS[p].loader}`]);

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

const readelf = (args, file) => execFileSync('readelf', ['-W', ...args, file], { encoding: 'utf8' });
const isElf = (file) => {
  const head = Buffer.alloc(4);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, head, 0, 4, 0);
  fs.closeSync(fd);
  return head.toString('latin1') === '\x7fELF';
};
const machineOf = (file) => /Machine:\s+(.*)/.exec(readelf(['-h'], file))?.[1].trim();
const dynamicOf = (file, tag) =>
  [...readelf(['-d'], file).matchAll(new RegExp(`\\(${tag}\\)[^\\[]*\\[(.*)\\]`, 'g'))].map((m) => m[1]);
const interpOf = (file) => /Requesting program interpreter: (.*)\]/.exec(readelf(['-l'], file))?.[1];

for (const p of platforms) {
  const { machine, loader, nodeArch } = PLATFORMS[p];
  const launcher = path.join(dist, launcherOf(p));
  const libDir = path.join(dist, libDirOf(p));

  await check(`linux/${p}: the launcher is a static, stripped ${machine} executable, mode 755`, () => {
    const st = fs.statSync(launcher);
    expect((st.mode & 0o777) === 0o755, `mode ${(st.mode & 0o777).toString(8)}`);
    expect(isElf(launcher), 'not an ELF file');
    expect(machineOf(launcher) === machine, `machine ${machineOf(launcher)}`);
    const segments = readelf(['-l'], launcher);
    expect(!/\bINTERP\b/.test(segments), 'it names a loader (PT_INTERP): not static');
    expect(!/\bDYNAMIC\b/.test(segments), 'it has a dynamic section: not static');
    expect(!/\.symtab/.test(readelf(['-S'], launcher)), 'not stripped (.symtab present)');
  });

  // Grafana's host has none of the build machine's libraries: whatever the
  // program or a library needs must be in lib/linux_<arch>, found by name.
  await check(`linux/${p}: the program, its loader and every library it needs are in ${libDirOf(p)}`, () => {
    const names = fs.readdirSync(libDir);
    const problems = [];
    for (const name of names) {
      const file = path.join(libDir, name);
      const st = fs.lstatSync(file);
      if (!st.isFile()) {
        problems.push(`${name} is not a plain file`);
        continue;
      }
      if (!isElf(file)) {
        problems.push(`${name} is not an ELF file`);
        continue;
      }
      if (machineOf(file) !== machine) {
        problems.push(`${name} is for ${machineOf(file)}`);
      }
      if (/\.symtab/.test(readelf(['-S'], file))) {
        problems.push(`${name} is not stripped`);
      }
      for (const missing of dynamicOf(file, 'NEEDED').filter((n) => !names.includes(n))) {
        problems.push(`${name} needs ${missing}, which is not shipped`);
      }
      for (const tag of ['RPATH', 'RUNPATH']) {
        for (const dirs of dynamicOf(file, tag)) {
          problems.push(`${name} searches ${dirs} (${tag})`);
        }
      }
    }
    // The loader runs first, on nothing but itself.
    const ld = path.join(libDir, loader);
    if (fs.existsSync(ld)) {
      if (interpOf(ld)) {
        problems.push(`${loader} names a loader itself`);
      }
      if (dynamicOf(ld, 'NEEDED').length) {
        problems.push(`${loader} needs ${dynamicOf(ld, 'NEEDED').join(', ')}`);
      }
    }
    // The program's own PT_INTERP (a host path) is never used: the launcher
    // runs it through the shipped loader.
    expect(interpOf(path.join(libDir, PROGRAM)), `${PROGRAM} is not a dynamic executable`);
    expect(problems.length === 0, problems.join('; '));
  });

  // The loader's own resolution, where it can run: every library from the folder.
  if (nodeArch === process.arch) {
    await check(`linux/${p}: the shipped loader resolves every library inside the folder`, () => {
      const out = execFileSync(
        path.join(libDir, loader),
        ['--library-path', libDir, '--inhibit-cache', '--list', path.join(libDir, PROGRAM)],
        { encoding: 'utf8', env: {} },
      );
      const real = fs.realpathSync(libDir);
      const outside = out.split('\n').filter((l) => l.includes('=>') && !l.includes(`=> ${libDir}/`) && !l.includes(`=> ${real}/`));
      expect(outside.length === 0, `outside the folder: ${outside.map((l) => l.trim()).join('; ')}`);
      expect(!/not found|version .* not found/.test(out), out.trim());
    });
  }
}

const native = platforms.find((p) => PLATFORMS[p].nodeArch === process.arch);
const binary = native && path.join(dist, launcherOf(native));

await check(`the backend (linux/${native}) starts with the go-plugin handshake, given no PATH`, async () => {
  expect(binary, `no platform of this machine (${process.arch}) in the package`);
  const sockets = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-pkg-'));
  const env = {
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
  await check('the zip holds one top-level folder with every file of the folder', () => {
    const listing = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
    const tops = new Set(listing.map((n) => n.split('/')[0]));
    expect(tops.size === 1 && tops.has(ID), `top-level entries: ${[...tops].join(', ')}`);
    const shipped = fs.readdirSync(dist, { recursive: true }).filter((f) => fs.statSync(path.join(dist, f)).isFile());
    const missing = shipped.filter((f) => !listing.includes(`${ID}/${f}`));
    expect(missing.length === 0, `missing in zip: ${missing.join(', ')}`);
    const modes = execFileSync('zipinfo', [zip, ...executables.map((f) => `${ID}/${f}`)], { encoding: 'utf8' });
    const lines = modes.split('\n').filter((l) => l.trim());
    expect(lines.length === executables.length, `executables in zip: ${modes.trim()}`);
    const notExecutable = lines.filter((l) => !/^-rwxr-xr-x/.test(l));
    expect(notExecutable.length === 0, `not mode 755 in zip: ${notExecutable.join('; ')}`);
  });
}

finish();

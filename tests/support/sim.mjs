// The built binaries and kivo-sim on loopback, shared by the end-to-end
// tests, the fault matrix and the node benchmarks.
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The binaries of KIVO_BUILD_DIR, else of `fallback` under the tree's root:
// the tests use build/, the benchmarks build-release/ (bench/support.mjs).
export function buildTree(fallback) {
  const buildDir = process.env.KIVO_BUILD_DIR || path.resolve(root, fallback);
  return {
    buildDir,
    pluginBinary: path.join(buildDir, 'src/kivo-grafana-datasource'),
    simBinary: path.join(buildDir, 'tools/kivo-sim/kivo-sim'),
  };
}

export const { buildDir, pluginBinary, simBinary } = buildTree('build');

// kivo-sim with a fresh key; `args` are its own flags (its dataset is small
// unless they say otherwise). `control(method, path, body)` talks to its
// /_sim/ API (faults, request log, dataset); `requests(path)` reads the
// request log, of one path when given, and `clear()` empties it. `stderr`
// takes spawn's values: its log lines show beside a test's by default.
export async function startSim(args = [], { binary = simBinary, stderr = 'inherit' } = {}) {
  const apiKey = `sim-${Math.random().toString(16).slice(2)}`;
  const proc = spawn(binary, ['--port', '0', '--api-key', apiKey, ...args], { stdio: ['ignore', 'pipe', stderr] });
  // Taken now, so that stop() also returns when it has already gone.
  const exited = new Promise((r) => proc.once('exit', r));
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`kivo-sim exited with ${code}`)));
  });
  const control = async (method, p, body) => {
    const res = await fetch(url + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  };
  return {
    url,
    apiKey,
    pid: proc.pid,
    control,
    requests: async (p) =>
      (await control('GET', p ? `/_sim/requests?path=${encodeURIComponent(p)}` : '/_sim/requests')).requests,
    clear: () => control('DELETE', '/_sim/requests'),
    stop: () => {
      proc.kill('SIGTERM');
      return exited;
    },
  };
}

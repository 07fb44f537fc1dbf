// Shared pieces of the node benchmarks: the binaries, kivo-sim on loopback,
// a process's CPU time and peak memory from /proc, and the rows that
// scripts/bench.sh gathers into its table.
import fs from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { pluginContext } from '../tools/plugin-host/host.mjs';
import { buildTree, startSim as startSimOf } from '../tests/support/sim.mjs';

// A release tree unless KIVO_BUILD_DIR names another; either binary may be
// replaced on its own.
const tree = buildTree('build-release');
export const { buildDir } = tree;
export const pluginBinary = process.env.KIVO_PLUGIN_BINARY || tree.pluginBinary;
export const simBinary = process.env.KIVO_SIM_BINARY || tree.simBinary;

export const DATA_PATH = '/api/v2/internal/data';

// kivo-sim of that tree (tests/support/sim.mjs); its log lines would only
// add to bench.log.
export const startSim = (args = [], options = {}) =>
  startSimOf(args, { binary: simBinary, stderr: 'ignore', ...options });

// The plugin context of a datasource on `sim`, with `jsonData` added. Its
// HTTP time-out is raised from 30 s: on a loaded machine a burst of panels
// can keep the service busy longer, and a time-out would end the run.
export function simContext(sim, jsonData = {}) {
  return pluginContext({ jsonData: JSON.stringify({ url: sim.url, timeout: 300, ...jsonData }), apiKey: sim.apiKey });
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// User plus system CPU time of a process so far (all its threads), in ms.
export function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime and stime are fields 14 and 15.
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(rest[11]) + Number(rest[12])) * 1000) / ticksPerSecond;
}

// A /proc/<pid>/status value in kB ("VmHWM", "VmRSS"), as bytes.
export function statusBytes(pid, key) {
  const m = new RegExp(`^${key}:\\s*(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : NaN;
}

// One row of the table: `ratio` is measured against the goal's reference
// (null when the goal is not a ratio); `met` says whether the goal holds.
export function row({ figure, goal, measured, ratio = null, met }) {
  const line = JSON.stringify({ figure, goal, measured, ratio, met });
  if (process.env.KIVO_BENCH_ROWS) fs.appendFileSync(process.env.KIVO_BENCH_ROWS, `${line}\n`);
  else console.log(line);
}

export const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

// With KIVO_BENCH_PERF=FILE, `perf record` of the process until stopPerf()
// (call graphs as KIVO_BENCH_PERF_GRAPH says: fp by default, dwarf for a
// build without frame pointers); without it, nothing.
export async function startPerf(pid) {
  if (!process.env.KIVO_BENCH_PERF) return null;
  const graph = process.env.KIVO_BENCH_PERF_GRAPH || 'fp';
  const perf = spawn('perf', ['record', '--call-graph', graph, '-o', process.env.KIVO_BENCH_PERF, '-p', String(pid)],
    { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));
  return perf;
}

export async function stopPerf(perf) {
  if (!perf) return;
  perf.kill('SIGINT');
  await new Promise((r) => perf.once('exit', r));
}

#!/usr/bin/env node
// The dashboard of dashboard.mjs over the last 24 hours (intervalMS 60000, so
// the service down-samples; maxDataPoints 1440), refreshed every 5 s in real
// time, six times after the first, through the real plugin process against
// kivo-sim; once as the datasource is by default and once with incremental
// querying on (jsonData incrementalQuerying, overlap window 10m). Per refresh
// after the first: the bytes and points the data endpoint sent (kivo-sim's
// request log) and the plugin's CPU time.
//
// KIVO_BENCH_PERF=FILE records the plugin with `perf record` over the
// refreshes with incremental querying on (startPerf in support.mjs).
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin } from '../tools/plugin-host/host.mjs';
import { pluginBinary, startSim, simContext, cpuMs, row, mb, DATA_PATH, startPerf, stopPerf } from './support.mjs';
import { refresh } from './dashboard.mjs';

const REFRESHES = 6;
const EVERY_MS = 5000;
const DAY_MS = 24 * 3600_000;

async function measure(sim, incremental) {
  const plugin = await startPlugin(pluginBinary);
  try {
    const ctx = simContext(sim, incremental ? { incrementalQuerying: true, incrementalQueryOverlapWindow: '10m' } : {});
    const run = async () => {
      const now = Date.now();
      await refresh(plugin, ctx, { from: now - DAY_MS, to: now, intervalMS: 60_000, maxDataPoints: 1440 });
    };
    await run();
    const perf = incremental ? await startPerf(plugin.proc.pid) : null;
    const totals = { bytes: 0, points: 0, cpu: 0 };
    for (let i = 0; i < REFRESHES; i++) {
      const next = Date.now() + EVERY_MS;
      await sim.clear();
      await sleep(Math.max(0, next - Date.now()));
      const cpu = cpuMs(plugin.proc.pid);
      await run();
      totals.cpu += cpuMs(plugin.proc.pid) - cpu;
      for (const r of await sim.requests()) {
        if (r.path !== DATA_PATH) continue;
        totals.bytes += r.responseBytes;
        totals.points += r.points ?? 0;
      }
    }
    await stopPerf(perf);
    const per = { bytes: totals.bytes / REFRESHES, points: totals.points / REFRESHES, cpu: totals.cpu / REFRESHES };
    console.log(`incremental ${incremental ? 'on' : 'off'}: per refresh ${per.bytes.toFixed(0)} bytes, ` +
      `${per.points.toFixed(0)} points, plugin CPU ${per.cpu.toFixed(0)} ms`);
    return per;
  } finally {
    await plugin.stop();
  }
}

const sim = await startSim(['--dataset', 'large', '--threads', '1024', '--request-log', '100000']);
try {
  const full = await measure(sim, false);
  const incremental = await measure(sim, true);
  const text = (p) => `${mb(p.bytes)}, ${Math.round(p.points)} points, ${p.cpu.toFixed(0)} ms CPU`;
  const name = '24 h dashboard, refresh every 5 s';
  row({ figure: `${name}, incremental off: per refresh`, goal: 'reference', measured: text(full), met: null });
  const ratios = [
    ['bytes fetched', 'bytes', 0.1],
    ['points fetched', 'points', 0.1],
    ['plugin CPU', 'cpu', 0.25],
  ];
  for (const [what, key, goal] of ratios) {
    const ratio = full[key] > 0 ? incremental[key] / full[key] : null;
    row({
      figure: `${name}, incremental on: ${what} per refresh`,
      goal: goal === null ? '-' : `<= ${goal}x of off`,
      measured: key === 'bytes' ? mb(incremental.bytes) : key === 'points' ? `${Math.round(incremental.points)}`
        : `${incremental.cpu.toFixed(0)} ms`,
      ratio,
      met: goal === null ? null : ratio !== null && ratio <= goal,
    });
  }
} finally {
  await sim.stop();
}

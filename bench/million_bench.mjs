#!/usr/bin/env node
// One panel query of a million points end to end: plugin-host calls the real
// plugin over gRPC, kivo-sim serves four double channels at 1 s for 250,000 s
// (skipDownsampling), in pages of 10,000 points.
//
// - the plugin's CPU time (user + system, /proc/<pid>/stat) over the call
//   against kivo-sim's over the same call, which wrote the JSON: goal <= 1.5x;
// - the call's wall time;
// - the peak RSS (VmHWM) of the fresh plugin process above its RSS after the
//   warm-up call, against the Arrow bytes it sent: goal <= 3x.
//
// KIVO_BENCH_PERF=FILE records the plugin with `perf record` during the call
// (startPerf in support.mjs).
import { startPlugin } from '../tools/plugin-host/host.mjs';
import { decodeFrame } from '../tools/plugin-host/arrow.mjs';
import { pluginBinary, startSim, simContext, cpuMs, statusBytes, row, mb, startPerf, stopPerf } from './support.mjs';
import { query, group } from '../tests/support/query.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const CHANNELS = ['motor.temperature', 'pump.pressure', 'pump.flow', 'sensor.glitch'];
const SECONDS = 250_000;
const panel = query([group({ assets: ['pump-001'], channels: CHANNELS })], { skipDownsampling: true });

const sim = await startSim();
const plugin = await startPlugin(pluginBinary);
try {
  const ctx = simContext(sim);
  // The instance and its caches exist before the measured call, as on a
  // dashboard that is open; the metadata lookups are not what is measured.
  const warm = await plugin.queryData(ctx, [{ refId: 'A', json: panel, from: T0, to: T0 + 1000 }]);
  if (warm.responses.A.error) throw new Error(warm.responses.A.error);
  const idle = statusBytes(plugin.proc.pid, 'VmHWM');

  const perf = await startPerf(plugin.proc.pid);
  const pluginBefore = cpuMs(plugin.proc.pid);
  const simBefore = cpuMs(sim.pid);
  const start = process.hrtime.bigint();
  const res = await plugin.queryData(ctx, [{
    refId: 'A', json: panel, from: T0, to: T0 + (SECONDS - 1) * 1000, intervalMS: 1000, maxDataPoints: 1_000_000,
  }]);
  const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
  const pluginCpu = cpuMs(plugin.proc.pid) - pluginBefore;
  const simCpu = cpuMs(sim.pid) - simBefore;
  const peak = statusBytes(plugin.proc.pid, 'VmHWM');
  await stopPerf(perf);

  const r = res.responses.A;
  if (r.error) throw new Error(r.error);
  const arrowBytes = r.frames.reduce((n, f) => n + f.length, 0);
  let points = 0;
  for (const f of r.frames) {
    for (const field of decodeFrame(f).fields.slice(1)) points += field.values.filter((v) => v !== null).length;
  }
  if (points !== CHANNELS.length * SECONDS) throw new Error(`expected ${CHANNELS.length * SECONDS} points, got ${points}`);
  const perMillion = 1e6 / points;
  console.log(`million: ${points} points, wall ${wallMs.toFixed(0)} ms, plugin CPU ${pluginCpu} ms, ` +
    `kivo-sim CPU ${simCpu} ms, Arrow ${arrowBytes} bytes, VmHWM ${peak} (after warm-up ${idle})`);

  const cpuRatio = pluginCpu / simCpu;
  row({
    figure: '1M-point panel via gRPC: plugin CPU vs kivo-sim CPU',
    goal: '<= 1.5x',
    measured: `${(pluginCpu * perMillion).toFixed(0)} ms vs ${(simCpu * perMillion).toFixed(0)} ms`,
    ratio: cpuRatio,
    met: cpuRatio <= 1.5,
  });
  row({
    figure: '1M-point panel via gRPC: wall time',
    goal: '-',
    measured: `${(wallMs * perMillion).toFixed(0)} ms`,
    met: null,
  });
  const rssRatio = (peak - idle) / arrowBytes;
  row({
    figure: '1M-point panel: plugin peak RSS above idle vs Arrow bytes sent',
    goal: '<= 3x',
    measured: `${mb(peak * perMillion)} (${mb(idle)} before) vs ${mb(arrowBytes * perMillion)}`,
    ratio: rssRatio,
    met: rssRatio <= 3,
  });
} finally {
  await plugin.stop();
  await sim.stop();
}

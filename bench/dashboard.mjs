// A dashboard of 50 panels over kivo-sim's large dataset, shared by the
// dashboard and incremental-refresh benchmarks: assets and channels chosen by
// name and by regex, in a fixed mix.
import { query as queryDoc, group, regex } from '../tests/support/query.mjs';

const KINDS = ['pump', 'turbine', 'press', 'fan', 'compressor', 'mixer'];

// Panel i as a version 2.1 query document.
export function panelQuery(i) {
  const kind = KINDS[i % KINDS.length];
  const n = String(1 + (i % 7)).padStart(3, '0');
  const selection = [
    { assets: [`${kind}-${n}`], channels: ['motor.temperature', 'pump.pressure'] },
    { assets: [regex(`^${kind}-00[1-3]$`)], channels: [regex('sensor\\.0[1-3]')] },
    { assets: [`${kind}-${n}`], channels: [regex('^motor\\.')] },
    { assets: [regex(`^${kind}-00[4-5]$`)], channels: ['pump.flow', 'position'] },
    { assets: [`${kind}-${n}`, `${kind}-010`], channels: ['sensor.04', regex('sensor\\.0[56]')] },
  ][i % 5];
  return queryDoc([group(selection)]);
}

export const PANELS = 50;

// One refresh: every panel as its own QueryData call, all at once, as the
// panels of an open dashboard are. Rejects when a panel fails.
export async function refresh(plugin, ctx, { from, to, intervalMS, maxDataPoints, panels = PANELS, query = panelQuery }) {
  const calls = [];
  for (let i = 0; i < panels; i++) {
    const q = { refId: 'A', json: query(i), from, to, intervalMS, maxDataPoints };
    calls.push(plugin.queryData(ctx, [q]).then((res) => {
      const r = res.responses.A;
      if (!r || r.error) throw new Error(`panel ${i}: ${r ? r.error : 'no response'}`);
      return r.frames.reduce((n, f) => n + f.length, 0);
    }));
  }
  const sizes = await Promise.all(calls);
  return sizes.reduce((a, b) => a + b, 0);
}

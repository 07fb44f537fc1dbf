#!/usr/bin/env node
// A dashboard through the real plugin process against kivo-sim (large
// dataset), counted in kivo-sim's request log:
//
// - 50 panels (dashboard.mjs) refreshed twice: the metadata requests (every
//   request but the data endpoint's) of the second refresh. Goal: none, the
//   caches answer.
// - 100 identical panels sent at once to a fresh plugin process: the channel
//   searches per (assets, search term). Goal: exactly one each, concurrent
//   callers wait for the first one's answer.
import { startPlugin } from '../tools/plugin-host/host.mjs';
import { pluginBinary, startSim, simContext, row, DATA_PATH } from './support.mjs';
import { refresh } from './dashboard.mjs';
import { query, group, regex } from '../tests/support/query.mjs';

const T0 = Date.parse('2024-01-01T00:00:00Z');
const range = { from: T0, to: T0 + 10 * 60_000, intervalMS: 1000, maxDataPoints: 1000 };
// Four assets by regex, two channel regexes: eight searches when each runs once.
const identical = query([group({
  assets: [regex('^pump-00[1-4]$')],
  channels: [regex('sensor\\.0[1-3]'), regex('^motor\\.')],
})]);
const metadata = (requests) => requests.filter((r) => r.path !== DATA_PATH);

// Enough workers for every connection of 100 concurrent panels: an idle
// keep-alive connection holds one.
const sim = await startSim(['--dataset', 'large', '--threads', '1024', '--request-log', '100000']);
try {
  // Two refreshes of the dashboard.
  let plugin = await startPlugin(pluginBinary);
  const ctx = simContext(sim);
  try {
    await refresh(plugin, ctx, range);
    const first = metadata(await sim.requests()).length;
    await sim.clear();
    await refresh(plugin, ctx, range);
    const second = metadata(await sim.requests());
    console.log(`dashboard: ${first} metadata requests on the first refresh, ${second.length} on the second`);
    for (const r of second.slice(0, 10)) console.log(`  second refresh: ${r.method} ${r.path}?${r.query}`);
    row({
      figure: 'dashboard of 50 panels, 2nd refresh: metadata requests',
      goal: '0',
      measured: `${second.length} (1st refresh: ${first})`,
      met: second.length === 0,
    });
  } finally {
    await plugin.stop();
  }

  // 100 identical panels at once, cold caches.
  await sim.clear();
  plugin = await startPlugin(pluginBinary);
  try {
    // One minute of data: the searches are what counts here.
    await refresh(plugin, ctx, { ...range, to: range.from + 60_000, panels: 100, query: () => identical });
    const searches = new Map();
    for (const r of await sim.requests()) {
      if (r.path !== '/api/v1/channels:search') continue;
      const key = `${r.params.assetIds ?? ''} | ${r.params.searchTerm ?? ''}`;
      searches.set(key, (searches.get(key) ?? 0) + 1);
    }
    const counts = [...searches.values()];
    const worst = counts.length ? Math.max(...counts) : 0;
    console.log(`100 identical panels: ${counts.reduce((a, b) => a + b, 0)} channel searches over ${counts.length} (assets, term) pairs`);
    for (const [k, n] of searches) if (n > 1) console.log(`  ${n}x ${k}`);
    row({
      figure: '100 identical panels at once, cold: searches per (asset, term)',
      goal: '1',
      measured: `max ${worst} over ${counts.length} pairs`,
      ratio: worst,
      met: worst === 1 && counts.every((n) => n === 1),
    });
  } finally {
    await plugin.stop();
  }
} finally {
  await sim.stop();
}

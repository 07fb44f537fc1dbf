// The fault matrix's table: the operations of a round, how many of each run
// at once, the datasources they run on, and the cells (one kivo-sim fault
// each, or the host giving up on its calls) with the failure each should give.
import { pluginContext } from '../../tools/plugin-host/host.mjs';
import { query, group } from '../support/query.mjs';

export const DATA = '/api/v2/internal/data';
const T0 = Date.parse('2024-01-01T00:00:00Z');
const MINUTE = 60_000;

// Cancellation and deadline cells: every answer this late, the deadline
// this short; four times both under ThreadSanitizer, whose plugin may need
// more than the deadline to reach the data endpoint at all (the driver scales
// them once it knows).
export const ABANDON = { latencyMs: 2500, deadlineMs: 1000 };
const TIMEOUT_S = 1; // the time-out datasources' jsonData "timeout"

// ---- Operations -------------------------------------------------------------

const PLAIN = query([group({ assets: ['pump-001', 'pump-002'], channels: ['motor.temperature', 'mode', 'status'] })]);
const CALCULATED = query([group({
  assets: ['pump-001'],
  calculated: [{
    name: 'temp minus pressure',
    expression: '(a - b) * 2',
    channelReferences: [
      { channelReference: 'a', channelName: 'motor\\.(temperature|speed)', nameAsRegex: true },
      { channelReference: 'b', channelName: 'pump.pressure' },
    ],
  }],
})]);
const PAGED = query([group({ assets: ['compressor-001'], channels: ['vibration'] })]); // 10 Hz: two pages

// Where an operation meets the service: 'data' (only the data endpoint; its
// lookups are cached), 'plan' (lookups, then data), 'list' (a list endpoint of
// its own) or 'none' (answered from the caches).
export const OPS = {
  plain: { kind: 'panel', reach: 'data', q: { json: PLAIN, from: T0, to: T0 + 5 * MINUTE } },
  calculated: { kind: 'panel', reach: 'data', q: { json: CALCULATED, from: T0, to: T0 + 5 * MINUTE } },
  paged: { kind: 'panel', reach: 'data', q: { json: PAGED, from: T0, to: T0 + 17 * MINUTE, intervalMS: 100 } },
  coldPlain: { kind: 'panel', reach: 'plan', cold: true, ref: 'plain' },
  coldCalculated: { kind: 'panel', reach: 'plan', cold: true, ref: 'calculated' },
  annotations: {
    kind: 'annotations', reach: 'list',
    q: { json: { queryVersion: '2.1', annotationType: 'annotationsQuery' }, from: T0, to: T0 + 3 * 1440 * MINUTE },
  },
  assets: { kind: 'listing', reach: 'list', r: { path: 'assets', query: 'limit=50' } },
  runs: { kind: 'listing', reach: 'list', r: { path: 'runs', query: "filter=name+%3D%3D+'endurance-01'" } },
  channels: { kind: 'listing', reach: 'list', r: { path: 'channels', query: 'searchTerm=motor' } },
  resolve: {
    kind: 'resolve', reach: 'none',
    r: { path: 'resolve-query-to-kivo-metadata', method: 'POST', body: JSON.stringify(CALCULATED) },
  },
  coldResolve: { kind: 'resolve', reach: 'plan', cold: true, ref: 'resolve' },
  // Our own failure, beside the service's: it must stay "plugin".
  badQuery: { kind: 'own', reach: 'none', q: { json: '[1,2]', from: T0, to: T0 + MINUTE } },
};
for (const [name, op] of Object.entries(OPS)) {
  op.name = name;
  if (op.ref) Object.assign(op, { q: OPS[op.ref].q, r: OPS[op.ref].r });
}

// How many of each run at once in a round: 100 panel queries, or 20 in the
// short run (every fault either way).
export const MIX = {
  short: { plain: 4, calculated: 4, paged: 4, coldPlain: 4, coldCalculated: 4, annotations: 3, assets: 1, runs: 1,
    channels: 1, resolve: 1, coldResolve: 1, badQuery: 1 },
  full: { plain: 22, calculated: 22, paged: 22, coldPlain: 17, coldCalculated: 17, annotations: 10, assets: 3, runs: 3,
    channels: 3, resolve: 3, coldResolve: 3, badQuery: 2 },
};

// The datasources on `sim`, by name: plain ones, ones whose time-out the
// time-out cell passes, ones whose point bound every panel query passes; warm
// and cold (purged before each round) of each.
export function datasources(sim) {
  const make = (uid, jsonData) => pluginContext({ url: sim.url, apiKey: sim.apiKey, uid, jsonData });
  const tmo = JSON.stringify({ url: sim.url, timeout: TIMEOUT_S });
  const lim = JSON.stringify({ url: sim.url, dataPointLimit: 10 });
  return {
    warm: make('fm-warm'), cold: make('fm-cold'), tmoWarm: make('fm-tmo-warm', tmo), tmoCold: make('fm-tmo-cold', tmo),
    limWarm: make('fm-lim-warm', lim), limCold: make('fm-lim-cold', lim),
  };
}

// ---- Faults -----------------------------------------------------------------

// A cell: its kivo-sim faults (a function when they depend on ABANDON), which
// operations they reach (`target`: 'all' or 'data'), and the text inside the
// failing stage's prefix (`inner`, a substring or a pattern; `exact`: all of
// it). `once`: the fault hits one operation only. `timeoutDs`/`limitDs`: the
// round runs on those datasources. `abandon`: the host cancels its calls or
// gives them a deadline.
const ALL = { method: '*', path: '*' };
const ON_DATA = { method: 'POST', path: DATA };
const status = (code, body) => ({
  name: `status ${code}`, faults: [{ ...ALL, status: code, body }], target: 'all',
  inner: `API error (status ${code}): ${body}`,
});
export const CELLS = [
  {
    name: 'time-out', faults: [{ ...ALL, latencyMs: (TIMEOUT_S + 1) * 1000 }], target: 'all', timeoutDs: true,
    inner: /error querying backend: .*(timed out|Timeout)/,
  },
  status(500, '{"code":13,"message":"internal failure"}'),
  status(502, '<html>bad gateway</html>'),
  status(503, '{"code":14,"message":"service unavailable"}'),
  status(429, '{"code":8,"message":"rate limit exceeded"}'),
  {
    name: 'page message', faults: [{ ...ON_DATA, message: 'quota exceeded: try later' }], target: 'data',
    inner: 'quota exceeded: try later', exact: true,
  },
  { name: 'malformed', faults: [{ ...ALL, malformed: true }], target: 'all', inner: 'json unmarshal: ' },
  { name: 'truncated', faults: [{ ...ALL, truncate: true }], target: 'all', inner: 'json unmarshal: ' },
  {
    name: 'closed mid-body', faults: [{ ...ALL, close: true }], target: 'all',
    inner: /error (querying backend|reading response): /,
  },
  {
    name: 'second page', faults: [{ ...ON_DATA, status: 500, body: 'second page lost', after: 1, times: 1 }],
    target: 'data', inner: 'API error (status 500): second page lost', exact: true, once: true,
  },
  // Answers past the datasource's bounds (here a bound of 10 points, which
  // every panel query passes): the panel queries fail, nothing else does.
  {
    name: 'oversized', faults: [], target: 'data', limitDs: true, panelPrefix: 'error generating data frame: ',
    inner: 'the service returned more than 10 points for this query: narrow the time range, or raise ' +
      'dataPointLimit in the datasource settings',
    exact: true,
  },
  { name: 'cancelled', faults: () => [{ ...ALL, latencyMs: ABANDON.latencyMs }], abandon: 'cancel' },
  { name: 'deadline', faults: () => [{ ...ALL, latencyMs: ABANDON.latencyMs }], abandon: 'deadline' },
];

#!/usr/bin/env node
// The fault matrix: one plugin process, the real protocol, kivo-sim with one
// fault switched on at a time. Each cell runs a concurrent round of panel
// queries (plain, calculated-channel, multi-page; planned from warm and from
// cold caches), annotation queries and resource calls under the fault, then
// switches it off and runs a clean round whose answers must equal the
// fault-free reference. Per cell it checks the answers (statuses, texts, no
// frames on a failed query), errorSource, that a cancelled or expired call
// stopped fetching, that the process lives and answers ping, threads and file
// descriptors back to the baseline, RSS within a bound, the API key in no
// log line nor answer, and no sanitizer report on stderr.
//
//   node tests/faults/matrix.mjs [--short] [--binary PATH] [--cells NAME,...] [--verbose]
//
// The binaries come from KIVO_BUILD_DIR (default build/); --binary replaces
// the plugin only (an ASan or TSan build, say). Prints a table and
// "N passed, N failed"; exits 1 on any failure.
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin, pluginContext, grafanaEnv } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary as builtPlugin, startSim } from '../e2e/support.mjs';

const { values: opts } = parseArgs({
  options: {
    short: { type: 'boolean' }, binary: { type: 'string' }, cells: { type: 'string' }, verbose: { type: 'boolean' },
  },
});
const SHORT = Boolean(opts.short);
const BINARY = opts.binary ?? builtPlugin;

const DATA = '/api/v2/internal/data';
const T0 = Date.parse('2024-01-01T00:00:00Z');
const MINUTE = 60_000;
const GRPC_CANCELLED = 1;
const GRPC_UNKNOWN = 2; // a resource handler's error
const GRPC_DEADLINE_EXCEEDED = 4;
// Cancellation and deadline cells: every answer this late, the deadline
// this short; four times both under ThreadSanitizer, whose plugin may need
// more than the deadline to reach the data endpoint at all.
let LATENCY_MS = 2500;
let DEADLINE_MS = 1000;
const TIMEOUT_S = 1; // the time-out datasources' jsonData "timeout"
// A sanitizer's report on the plugin's stderr fails the cell it appears in.
const SANITIZER = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer/;

// ---- Operations -------------------------------------------------------------

const query = (groups, options = {}) => ({ queryVersion: '2.1', channelDataQueries: groups, ...options });
const group = ({ assets, channels = [], calculated = [] }) => ({
  assetQueries: assets.map((assetName) => ({ assetName })),
  channelQueries: channels.map((channelName) => ({ channelName })),
  calculatedChannelQueries: calculated,
});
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
const OPS = {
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
const MIX = SHORT
  ? { plain: 4, calculated: 4, paged: 4, coldPlain: 4, coldCalculated: 4, annotations: 3, assets: 1, runs: 1,
    channels: 1, resolve: 1, coldResolve: 1, badQuery: 1 }
  : { plain: 22, calculated: 22, paged: 22, coldPlain: 17, coldCalculated: 17, annotations: 10, assets: 3, runs: 3,
    channels: 3, resolve: 3, coldResolve: 3, badQuery: 2 };

// ---- Faults -----------------------------------------------------------------

const ALL = { method: '*', path: '*' };
const ON_DATA = { method: 'POST', path: DATA };
const status = (code, body) => ({
  name: `status ${code}`, faults: [{ ...ALL, status: code, body }], target: 'all',
  inner: `API error (status ${code}): ${body}`,
});
const CELLS = [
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
  { name: 'cancelled', faults: () => [{ ...ALL, latencyMs: LATENCY_MS }], abandon: 'cancel' },
  { name: 'deadline', faults: () => [{ ...ALL, latencyMs: LATENCY_MS }], abandon: 'deadline' },
];

// ---- Plumbing ---------------------------------------------------------------

let sim;
let plugin;
let ctxs; // datasource name → plugin context
const refs = new Map(); // op name → reference outcome text

function datasources() {
  const make = (uid, jsonData) => pluginContext({ url: sim.url, apiKey: sim.apiKey, uid, jsonData });
  const tmo = JSON.stringify({ url: sim.url, timeout: TIMEOUT_S });
  const lim = JSON.stringify({ url: sim.url, dataPointLimit: 10 });
  return {
    warm: make('fm-warm'), cold: make('fm-cold'), tmoWarm: make('fm-tmo-warm', tmo), tmoCold: make('fm-tmo-cold', tmo),
    limWarm: make('fm-lim-warm', lim), limCold: make('fm-lim-cold', lim),
  };
}

// Numbers JSON cannot hold (NaN, infinities, -0, BigInt) as tagged texts.
const canonical = (v) => JSON.stringify(v, (_, x) => {
  if (typeof x === 'bigint') return `${x}n`;
  if (typeof x === 'number' && (!Number.isFinite(x) || Object.is(x, -0))) return `#${Object.is(x, -0) ? '-0' : x}`;
  return x;
});

// Starts one operation; `abandon` cancels it at `abandon.signal` or gives it a
// deadline. Resolves with a plain outcome, never rejects.
function start(op, ctx, abandon) {
  let call;
  let settled;
  if (op.q) {
    // Keep hold of the grpc-js call that host.mjs makes, to cancel it.
    const client = plugin.data;
    client.QueryData = (...a) => (call = Object.getPrototypeOf(client).QueryData.apply(client, a));
    settled = plugin.queryData(ctx, [{ refId: 'A', ...op.q }], abandon?.deadlineMs)
      .then((res) => {
        const r = res.responses.A;
        let frames;
        try {
          frames = r.frames.map((f) => canonical(decodeFrame(new Uint8Array(f))));
        } catch (e) {
          frames = [`undecodable: ${e.message}`];
        }
        return { status: r.status, error: r.error, errorSource: r.errorSource, frames };
      });
    delete client.QueryData;
  } else {
    // host.mjs's callResource takes no deadline; the same call with one.
    const { path, query: qs, method = 'GET', body = '' } = op.r;
    const url = qs ? `${path}?${qs}` : path;
    const req = { pluginContext: ctx, path, method, url, headers: {}, body: Buffer.from(body) };
    call = plugin.resource.CallResource(req, abandon?.deadlineMs ? { deadline: Date.now() + abandon.deadlineMs } : {});
    settled = new Promise((resolve, reject) => {
      const answers = [];
      call.on('data', (m) => answers.push({ status: m.code, body: m.body.toString('utf8') }));
      call.on('error', reject);
      call.on('end', () => resolve({ answers }));
    });
  }
  abandon?.signal?.then(() => call.cancel());
  return settled.catch((e) => ({ code: e.code, details: e.details ?? String(e) }));
}

const show = (o) => (o.frames ? canonical({ ...o, frames: o.frames.map((f) => `${f.length} chars`) }) : canonical(o));
const sameAsReference = (op, o) => canonical(o) === refs.get(op.ref ?? op.name);

function procStatus(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { threads: threads(pid).counted, rssKb: field('VmRSS') };
}

// The plugin's threads by name. gRPC's timer manager starts and ends timer
// threads ("grpc_global_timer") of its own accord; they are not counted.
function threads(pid) {
  const names = [];
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      names.push(fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
    } catch {
      // ended meanwhile
    }
  }
  const counted = names.filter((n) => !n.startsWith('grpc_global_tim')).length;
  return { counted, names: names.sort().join(' ') };
}

// The plugin's open descriptors: the HTTP connection pool (TCP connections to
// kivo-sim, and sockets in no table at all: pooled connections that the
// service closed and that were reset, which libcurl drops when it next looks
// at that datasource's pool) and all others.
function descriptors(pid, simPort) {
  const port = simPort.toString(16).toUpperCase().padStart(4, '0');
  const simSockets = new Set();
  const known = new Set();
  for (const table of ['tcp', 'tcp6', 'udp', 'udp6', 'unix']) {
    const lines = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').trim().split('\n').slice(1);
    for (const l of lines) {
      const cols = l.trim().split(/\s+/);
      const inode = table === 'unix' ? cols[6] : cols[9];
      known.add(inode);
      if (table.startsWith('tcp') && cols[2].endsWith(`:${port}`)) simSockets.add(inode);
    }
  }
  let pooled = 0;
  const other = [];
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = '';
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue; // closed meanwhile
    }
    const socket = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    if (socket && (simSockets.has(socket) || !known.has(socket))) pooled++;
    else other.push(socket ? 'socket' : target.replace(/^(anon_inode:|pipe:).*$/, '$1').replace(/^\/.*/, 'file'));
  }
  return { pooled, other };
}

// ---- Rounds -----------------------------------------------------------------

function roundOps(cell) {
  const list = [];
  for (const [name, n] of Object.entries(MIX)) {
    const op = OPS[name];
    const kind = cell?.timeoutDs ? 'tmo' : cell?.limitDs ? 'lim' : '';
    const ds = kind ? `${kind}${op.cold ? 'Cold' : 'Warm'}` : op.cold ? 'cold' : 'warm';
    for (let i = 0; i < n; i++) list.push({ op, ds });
  }
  // Interleave the kinds, so that no kind starts first every time.
  for (let i = list.length - 1; i > 0; i--) {
    const j = (i * 7919) % (i + 1);
    [list[i], list[j]] = [list[j], list[i]];
  }
  return list;
}

async function purgeCold(cell) {
  for (const ds of ['cold', ...(cell?.timeoutDs ? ['tmoCold'] : []), ...(cell?.limitDs ? ['limCold'] : [])]) {
    await plugin.callResource(ctxs[ds], { path: 'purge-cache', method: 'POST' });
  }
}

async function runRound(cell, abandon) {
  const list = roundOps(cell);
  const outcomes = await Promise.all(list.map(({ op, ds }) => start(op, ctxs[ds], abandon)));
  return list.map((x, i) => ({ ...x, outcome: outcomes[i] }));
}

// The texts a failed operation may start with under a fault (its stage's), or
// null when the fault does not reach it and it must equal the reference.
// `optional`: answered from the caches, it fails only if an entry expired.
function expectedFailure(cell, op) {
  if ((cell.target === 'data' && op.kind !== 'panel') || op.kind === 'own') return null;
  const prefixes = {
    panel: cell.panelPrefix ? [cell.panelPrefix]
      : op.cold && cell.target === 'all' ? ['error generating queries: '] : ['error generating getting data: '],
    annotations: ['error listing Kivo annotations: '],
    listing: [''],
    resolve: ['generate queries: ', 'lookup channels: '],
  }[op.kind];
  return { prefixes, optional: op.reach === 'none' };
}

function innerMatches(cell, text, prefixes) {
  return prefixes.some((p) => {
    if (!text.startsWith(p)) return false;
    const inner = text.slice(p.length);
    if (cell.exact) return inner === cell.inner;
    return typeof cell.inner === 'string' ? inner.includes(cell.inner) : cell.inner.test(inner);
  });
}

// One outcome under a fault: null when it is right, else what is wrong.
function judgeFaulted(cell, { op }, o, problems) {
  const expected = expectedFailure(cell, op);
  if (!expected) {
    if (!sameAsReference(op, o)) return `${op.name}: not the reference answer: ${show(o)}`;
    return null;
  }
  if ((cell.once || expected.optional) && sameAsReference(op, o)) return null;
  // A lookup whose cache entry expired during the run meets the fault in planning.
  const planning = op.kind === 'panel' && !op.cold ? ['error generating queries: '] : [];
  const { prefixes } = expected;
  if (o.status === 499) return `${op.name}: 499 without a cancellation: ${show(o)}`;
  switch (op.kind) {
    case 'panel':
    case 'annotations':
      if (o.status !== 400) return `${op.name}: status ${o.status}, want 400: ${show(o)}`;
      if (o.frames.length) return `${op.name}: a failed query carries ${o.frames.length} frame(s)`;
      if (!innerMatches(cell, o.error, [...prefixes, ...planning])) {
        return `${op.name}: error text ${JSON.stringify(o.error)}`;
      }
      if (o.errorSource !== 'downstream') problems.errorSource.push(`${op.name}: errorSource "${o.errorSource}"`);
      return null;
    case 'listing':
      if (o.code !== GRPC_UNKNOWN) return `${op.name}: ${show(o)}, want a failed call`;
      return innerMatches(cell, o.details, prefixes) ? null : `${op.name}: call error ${JSON.stringify(o.details)}`;
    case 'resolve': {
      const a = o.answers?.[0];
      if (o.answers?.length !== 1 || a.status !== 400) return `${op.name}: ${show(o)}, want one answer 400`;
      return innerMatches(cell, a.body, prefixes) ? null : `${op.name}: body ${JSON.stringify(a.body)}`;
    }
  }
  return `${op.name}: unknown kind`;
}

// The host gave up: the call ends with its gRPC code. Under a deadline the
// plugin's own context expires at the same instant, and its answer may win the
// race: then it must be the failure a deadline gives (400, not 499).
const DEADLINE_ANSWER = { target: 'all', inner: 'context deadline exceeded' };
function judgeAbandoned(cell, r, o, problems) {
  const code = cell.abandon === 'cancel' ? GRPC_CANCELLED : GRPC_DEADLINE_EXCEEDED;
  if (o.code === code) return null;
  if (r.op.reach === 'none' && sameAsReference(r.op, o)) return null; // answered before it was abandoned
  if (cell.abandon === 'deadline' && o.code !== GRPC_CANCELLED) return judgeFaulted(DEADLINE_ANSWER, r, o, problems);
  return `${r.op.name}: ${show(o)}, want gRPC code ${code}`;
}

// ---- The matrix -------------------------------------------------------------

const COLUMNS = ['answers', 'errorSource', 'stopped', 'alive', 'clean', 'threads', 'fds', 'rss', 'key', 'sanitizer'];
const rows = [];

function newRow(name) {
  const row = { name, results: {}, notes: [] };
  rows.push(row);
  return row;
}
function record(row, column, problems) {
  if (problems === null) {
    row.results[column] = '-';
    return;
  }
  row.results[column] = problems.length ? 'FAIL' : 'ok';
  for (const p of problems.slice(0, 5)) row.notes.push(`${column}: ${p}`);
  if (problems.length > 5) row.notes.push(`${column}: ... ${problems.length - 5} more`);
}

const simPort = () => Number(new URL(sim.url).port);
let baseline;

// Waits for threads and descriptors to come back (the pool and gRPC's worker
// threads settle within a few seconds), then checks them and RSS.
async function checkResources(row) {
  const pid = plugin.proc.pid;
  let now;
  let fds;
  for (let waited = 0; ; waited += 250) {
    now = procStatus(pid);
    fds = descriptors(pid, simPort());
    const settled = now.threads <= baseline.threads && fds.other.length <= baseline.fds.other.length;
    if (settled || waited >= 10_000) break;
    await sleep(250);
  }
  record(row, 'threads', now.threads <= baseline.threads ? []
    : [`${now.threads} threads (${threads(pid).names}), baseline ${baseline.threads} (${baseline.threadNames})`]);
  const fdProblems = [];
  if (fds.other.length > baseline.fds.other.length) {
    const kinds = (list) => {
      const n = {};
      for (const k of list) n[k] = (n[k] ?? 0) + 1;
      return Object.entries(n).map(([k, c]) => `${c} ${k}`).join(', ');
    };
    fdProblems.push(`descriptors besides the pool: ${kinds(fds.other)}; baseline ${kinds(baseline.fds.other)}`);
  }
  if (fds.pooled > POOL_LIMIT) fdProblems.push(`${fds.pooled} pooled connections, at most ${POOL_LIMIT}`);
  record(row, 'fds', fdProblems);
  record(row, 'rss', now.rssKb <= rssLimitKb ? [] : [`RSS ${now.rssKb} kB, bound ${rssLimitKb} kB`]);
  if (opts.verbose) {
    console.error(`  resources: ${now.threads} threads, ${fds.other.length}+${fds.pooled} fds, ${now.rssKb} kB`);
  }
}

// Idle connections that the HTTP client keeps to kivo-sim: libcurl keeps a
// few per datasource instance (4 seen); allowed: 10 for each of the four.
const POOL_LIMIT = 4 * 10;
let rssLimitKb;

let stderrSeen = 0;
function newStderr() {
  const lines = plugin.stderrLines.slice(stderrSeen);
  stderrSeen = plugin.stderrLines.length;
  return lines;
}

function checkStderrAndTexts(row, texts) {
  const lines = newStderr();
  const reports = lines.filter((l) => SANITIZER.test(l)).map((l) => l.slice(0, 200));
  const first = lines.findIndex((l) => SANITIZER.test(l));
  if (first >= 0) reports[0] += `\n${lines.slice(first + 1, first + 25).join('\n')}`; // the first one's stacks
  record(row, 'sanitizer', reports);
  const leaks = [...lines.filter((l) => l.includes(sim.apiKey)).map((l) => `log line: ${l.slice(0, 160)}`),
    ...texts.filter((t) => t.includes(sim.apiKey)).map((t) => `answer: ${t.slice(0, 160)}`)];
  record(row, 'key', leaks);
}

async function alive(row) {
  const problems = [];
  if (plugin.proc.exitCode !== null || plugin.proc.signalCode !== null) problems.push('the plugin exited');
  else {
    try {
      const res = await plugin.ping();
      if (res.status !== 'SERVING') problems.push(`ping: ${res.status}`);
    } catch (e) {
      problems.push(`ping: ${e.message}`);
    }
  }
  record(row, 'alive', problems);
}

const textsOf = (results) => results.map(({ outcome: o }) => canonical({ ...o, frames: undefined }));

// A clean round: every answer equal to the reference. The time-out
// datasources get one operation of each kind at a time, beside a concurrent
// round of the others: a burst of new connections overflows kivo-sim's listen
// backlog, and the SYN resent after 1 s would take their whole time-out.
async function cleanRound(cell) {
  await purgeCold(cell);
  const results = [];
  if (cell?.timeoutDs) {
    for (const op of Object.values(OPS)) {
      const ds = op.cold ? 'tmoCold' : 'tmoWarm';
      results.push({ op, ds, outcome: await start(op, ctxs[ds]) });
    }
  }
  results.push(...(await runRound(null)));
  const problems = results.filter((r) => !sameAsReference(r.op, r.outcome))
    .map((r) => `${r.op.name}@${r.ds}: ${show(r.outcome)}`);
  return { problems, texts: textsOf(results) };
}

async function dataPageRequests() {
  const { requests } = await sim.control('GET', `/_sim/requests?path=${DATA}`);
  return requests.map((r) => JSON.parse(r.body));
}
const pagedFirstPages = async () =>
  (await dataPageRequests()).filter((b) => b.sampleMs === OPS.paged.q.intervalMS && !b.pageToken).length;

async function runCell(spec) {
  const cell = typeof spec.faults === 'function' ? { ...spec, faults: spec.faults() } : spec;
  const row = newRow(cell.name);
  const began = Date.now();
  await sim.control('DELETE', '/_sim/requests');
  const answerProblems = [];
  const problems = { errorSource: [] };
  let texts = [];

  if (cell.once) {
    // Alone first, so that the fault is sure to hit the second page.
    for (const f of cell.faults) await sim.control('POST', '/_sim/faults', f);
    const o = await start(OPS.paged, ctxs.warm);
    const pages = await dataPageRequests();
    if (pages.length !== 2 || !pages[1].pageToken) answerProblems.push(`alone: ${pages.length} data requests`);
    const why = judgeFaulted({ ...cell, once: false }, { op: OPS.paged }, o, problems);
    if (why) answerProblems.push(`alone: ${why}`);
    texts.push(canonical({ ...o, frames: undefined }));
    await sim.control('DELETE', '/_sim/faults');
  }

  await purgeCold(cell);
  for (const f of cell.faults) await sim.control('POST', '/_sim/faults', f);
  await sim.control('DELETE', '/_sim/requests');
  let results;
  if (cell.abandon) {
    let fire;
    const signal = new Promise((r) => (fire = r));
    const abandon = cell.abandon === 'cancel' ? { signal } : { deadlineMs: DEADLINE_MS };
    const round = runRound(cell, abandon);
    if (cell.abandon === 'cancel') {
      // Cancel once the multi-page queries' first pages are on the wire.
      for (let t = 0; t < 3000 && (await pagedFirstPages()) < MIX.paged; t += 50) await sleep(50);
      fire();
    }
    results = await round;
    for (const r of results) {
      const why = judgeAbandoned(cell, r, r.outcome, problems);
      if (why) answerProblems.push(why);
    }
    // Had a fetch gone on, its second page would be asked for once the first came back.
    await sleep(LATENCY_MS + 500);
    const pages = await dataPageRequests();
    const stopped = pages.filter((b) => b.pageToken).map((b) => `page ${b.pageToken} asked for after the call ended`);
    if (!(await pagedFirstPages())) stopped.push('no multi-page query reached the data endpoint');
    record(row, 'stopped', stopped);
    record(row, 'errorSource', cell.abandon === 'deadline' ? problems.errorSource : null);
  } else {
    results = await runRound(cell);
    let failed = 0;
    for (const r of results) {
      if (!sameAsReference(r.op, r.outcome)) failed++;
      const why = judgeFaulted(cell, r, r.outcome, problems);
      if (why) answerProblems.push(`${why} (${r.ds})`);
    }
    if (cell.once && failed !== 1) answerProblems.push(`${failed} operations failed, want exactly 1`);
    record(row, 'stopped', null);
    record(row, 'errorSource', problems.errorSource);
  }
  texts = texts.concat(textsOf(results));
  await sim.control('DELETE', '/_sim/faults');
  // kivo-sim's workers sleep out the latency of requests the plugin gave up on.
  const latency = Math.max(0, ...cell.faults.map((f) => f.latencyMs ?? 0));
  if (latency && !cell.abandon) await sleep(latency);
  record(row, 'answers', answerProblems);
  await alive(row);

  const clean = await cleanRound(cell);
  record(row, 'clean', clean.problems);
  await checkResources(row);
  checkStderrAndTexts(row, texts.concat(clean.texts));
  row.seconds = (Date.now() - began) / 1000;
  if (opts.verbose) console.error(`${cell.name}: ${row.seconds.toFixed(1)} s`);
}

function printTable() {
  const header = ['cell', ...COLUMNS, 's'];
  const lines = rows.map((r) => [r.name, ...COLUMNS.map((c) => r.results[c] ?? '-'), r.seconds?.toFixed(1) ?? '']);
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const fmt = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ');
  console.log(fmt(header));
  for (const l of lines) console.log(fmt(l));
  for (const r of rows) for (const n of r.notes) console.log(`${r.name}: ${n}`);
}

async function main() {
  const began = Date.now();
  sim = await startSim(['--dataset', 'small', '--threads', '256']);
  // The plugin's stderr is watched here; the API key must not appear in it.
  plugin = await startPlugin(BINARY, { env: grafanaEnv({ ...sanitizerEnv() }) });
  ctxs = datasources();

  // The reference: every operation once, alone, fault-free.
  const setup = newRow('reference');
  const refProblems = [];
  const ownSource = [];
  for (const op of Object.values(OPS)) {
    if (op.ref) continue;
    const o = await start(op, ctxs.warm);
    refs.set(op.name, canonical(o));
    const ok = op.kind === 'own' ? o.status === 400 && o.error.startsWith('json unmarshal: ') && !o.frames.length
      : op.q ? o.status === 200 && o.frames.length === 1 : o.answers?.length === 1 && o.answers[0].status === 200;
    if (!ok) refProblems.push(`${op.name}: ${show(o)}`);
    if (op.kind === 'own' && o.errorSource !== 'plugin') ownSource.push(`${op.name}: errorSource "${o.errorSource}"`);
  }
  record(setup, 'answers', refProblems);
  record(setup, 'errorSource', ownSource);
  // A first clean round fills the pools and caches; its end is the baseline.
  const first = await cleanRound(null);
  const firstTmo = await cleanRound({ timeoutDs: true });
  record(setup, 'clean', [...first.problems, ...firstTmo.problems]);
  await sleep(1000);
  baseline = {
    ...procStatus(plugin.proc.pid),
    threadNames: threads(plugin.proc.pid).names,
    fds: descriptors(plugin.proc.pid, simPort()),
  };
  // The bound allows the allocator's caches (and a sanitizer's quarantine) to fill once.
  const maps = fs.readFileSync(`/proc/${plugin.proc.pid}/maps`, 'utf8');
  const sanitized = /lib(asan|tsan)\.so/.test(maps);
  if (/libtsan\.so/.test(maps)) [LATENCY_MS, DEADLINE_MS] = [4 * LATENCY_MS, 4 * DEADLINE_MS];
  rssLimitKb = Math.round(baseline.rssKb * 1.5) + (sanitized ? 512 : 128) * 1024;
  await alive(setup);
  checkStderrAndTexts(setup, [...first.texts, ...firstTmo.texts]);
  setup.seconds = (Date.now() - began) / 1000;
  if (opts.verbose) {
    console.error(`baseline: ${baseline.threads} threads, ${baseline.fds.other.length}+${baseline.fds.pooled} fds, ` +
      `${baseline.rssKb} kB (bound ${rssLimitKb} kB)`);
  }

  for (const cell of CELLS) {
    if (opts.cells && !opts.cells.split(',').includes(cell.name)) continue;
    await runCell(cell);
  }

  // Stopping: the process exits by itself, and a sanitizer's exit report counts.
  const stopRow = newRow('shutdown');
  const stopping = Date.now();
  await plugin.shutdown();
  plugin.close();
  const killer = setTimeout(() => plugin.proc.kill('SIGKILL'), 30_000);
  const exit = await plugin.exited;
  clearTimeout(killer);
  record(stopRow, 'alive', exit.code === 0 ? [] : [`exit ${JSON.stringify(exit)}`]);
  checkStderrAndTexts(stopRow, []);
  await sim.stop();
  stopRow.seconds = (Date.now() - stopping) / 1000;

  console.log(`${SHORT ? 'short' : 'full'} run against ${BINARY}: ${((Date.now() - began) / 1000).toFixed(0)} s`);
  return summary(0);
}

// The table so far and the count; `aborted` counts as failures on top.
function summary(aborted) {
  printTable();
  const all = rows.flatMap((r) => Object.values(r.results)).filter((v) => v !== '-');
  const failed = all.filter((v) => v === 'FAIL').length + aborted;
  console.log(`${all.length + aborted - failed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

// Sanitizers report to stderr; keep their defaults otherwise.
function sanitizerEnv() {
  const env = {};
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  return env;
}

// An abort (the plugin gone, say) ends the run: what it said last, the table
// so far, and one more failure.
main().then((code) => process.exit(code), async (e) => {
  console.error(e);
  if (plugin) console.error(`the plugin's last stderr lines:\n${plugin.stderrLines.slice(-150).join('\n')}`);
  plugin?.proc.kill('SIGKILL');
  await sim?.stop();
  process.exit(summary(1));
});

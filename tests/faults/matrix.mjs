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
//
// This file drives the rounds; the operations and cells are in cells.mjs,
// the judging of answers in judge.mjs, the checks of the process in
// process_checks.mjs.
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPlugin, grafanaEnv } from '../../tools/plugin-host/host.mjs';
import { decodeFrame } from '../../tools/plugin-host/arrow.mjs';
import { pluginBinary as builtPlugin, startSim } from '../support/sim.mjs';
import { startCollector } from '../support/collector.mjs';
import { ABANDON, CELLS, DATA, MIX, OPS, datasources } from './cells.mjs';
import { canonical, judgeAbandoned, judgeFaulted, references, sameAsReference, show } from './judge.mjs';
import { aliveProblems, baselineOf, keyLeaks, resourceProblems, sanitizerReports } from './process_checks.mjs';

const { values: opts } = parseArgs({
  options: {
    short: { type: 'boolean' }, binary: { type: 'string' }, cells: { type: 'string' }, verbose: { type: 'boolean' },
    tracing: { type: 'boolean' },
  },
});
const SHORT = Boolean(opts.short);
const BINARY = opts.binary ?? builtPlugin;
const ROUND = SHORT ? MIX.short : MIX.full;

let sim;
let collector; // with --tracing: where the plugin's spans go
let plugin;
let ctxs; // datasource name → plugin context
let baseline;
const simPort = () => Number(new URL(sim.url).port);

// ---- Operations and rounds --------------------------------------------------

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

function roundOps(cell) {
  const list = [];
  for (const [name, n] of Object.entries(ROUND)) {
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

// ---- The table --------------------------------------------------------------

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

function printTable() {
  const header = ['cell', ...COLUMNS, 's'];
  const lines = rows.map((r) => [r.name, ...COLUMNS.map((c) => r.results[c] ?? '-'), r.seconds?.toFixed(1) ?? '']);
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const fmt = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ');
  console.log(fmt(header));
  for (const l of lines) console.log(fmt(l));
  for (const r of rows) for (const n of r.notes) console.log(`${r.name}: ${n}`);
}

async function checkResources(row) {
  const { problems, summary: now } = await resourceProblems(plugin.proc.pid, simPort(), baseline);
  for (const column of ['threads', 'fds', 'rss']) record(row, column, problems[column]);
  if (opts.verbose) console.error(`  resources: ${now}`);
}

let stderrSeen = 0;
function newStderr() {
  const lines = plugin.stderrLines.slice(stderrSeen);
  stderrSeen = plugin.stderrLines.length;
  return lines;
}

function checkStderrAndTexts(row, texts) {
  const lines = newStderr();
  record(row, 'sanitizer', sanitizerReports(lines));
  record(row, 'key', keyLeaks(sim.apiKey, lines, texts));
}

const alive = async (row) => record(row, 'alive', await aliveProblems(plugin));

// ---- The matrix -------------------------------------------------------------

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
    const abandon = cell.abandon === 'cancel' ? { signal } : { deadlineMs: ABANDON.deadlineMs };
    const round = runRound(cell, abandon);
    if (cell.abandon === 'cancel') {
      // Cancel once the multi-page queries' first pages are on the wire.
      for (let t = 0; t < 3000 && (await pagedFirstPages()) < ROUND.paged; t += 50) await sleep(50);
      fire();
    }
    results = await round;
    for (const r of results) {
      const why = judgeAbandoned(cell, r, r.outcome, problems);
      if (why) answerProblems.push(why);
    }
    // Had a fetch gone on, its second page would be asked for once the first came back.
    await sleep(ABANDON.latencyMs + 500);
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

async function main() {
  const began = Date.now();
  sim = await startSim(['--dataset', 'small', '--threads', '256']);
  // The plugin's stderr is watched here; the API key must not appear in it.
  // With --tracing, Grafana's tracing is on: every call is traced and exported.
  collector = opts.tracing ? await startCollector() : null;
  const tracing = collector ? { GF_INSTANCE_OTLP_ADDRESS: collector.address } : {};
  plugin = await startPlugin(BINARY, { env: grafanaEnv({ ...sanitizerEnv(), ...tracing }) });
  ctxs = datasources(sim);

  // The reference: every operation once, alone, fault-free.
  const setup = newRow('reference');
  const refProblems = [];
  const ownSource = [];
  for (const op of Object.values(OPS)) {
    if (op.ref) continue;
    const o = await start(op, ctxs.warm);
    references.set(op.name, canonical(o));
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
  baseline = baselineOf(plugin.proc.pid, simPort());
  if (baseline.tsan) [ABANDON.latencyMs, ABANDON.deadlineMs] = [4 * ABANDON.latencyMs, 4 * ABANDON.deadlineMs];
  await alive(setup);
  checkStderrAndTexts(setup, [...first.texts, ...firstTmo.texts]);
  setup.seconds = (Date.now() - began) / 1000;
  if (opts.verbose) {
    console.error(`baseline: ${baseline.threads} threads, ${baseline.fds.other.length}+${baseline.fds.pooled} fds, ` +
      `${baseline.rssKb} kB (bound ${baseline.rssLimitKb} kB)`);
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
  const lines = newStderr();
  record(stopRow, 'sanitizer', sanitizerReports(lines));
  const leaks = keyLeaks(sim.apiKey, lines, []);
  if (collector) {
    // The exporter sends what is left as the plugin stops.
    if (!collector.spans.length) leaks.push('no spans were exported');
    if (JSON.stringify(collector.spans).includes(sim.apiKey)) leaks.push('the API key is in a span');
    await collector.stop();
  }
  record(stopRow, 'key', leaks);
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

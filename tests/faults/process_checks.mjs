// The fault matrix's checks of the plugin process itself, read from /proc and
// its stderr: threads, descriptors and RSS against the baseline taken after
// the first clean rounds, sanitizer reports, the API key, and ping. Each check
// returns its problems as texts (none: it holds).
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

// A sanitizer's report on the plugin's stderr fails the cell it appears in.
const SANITIZER = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer/;

// What the HTTP client keeps between requests: per datasource instance up to
// four idle libcurl multi handles, each with one connection to kivo-sim and
// the socket pair libcurl wakes it with; six instances here, and a few
// unnamed pairs of the process's own (gRPC's).
const POOL_LIMIT = 6 * 4 * 3 + 8;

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

function procStatus(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { threads: threads(pid).counted, rssKb: field('VmRSS') };
}

// The plugin's open descriptors: the HTTP connection pool (TCP connections to
// kivo-sim; sockets in no table at all: pooled connections that the service
// closed and that were reset, which libcurl drops when it next looks at that
// handle; the unnamed unix socket pairs of the pooled multi handles) and all
// others.
function descriptors(pid, simPort) {
  const port = simPort.toString(16).toUpperCase().padStart(4, '0');
  const simSockets = new Set();
  const known = new Set();
  for (const table of ['tcp', 'tcp6', 'udp', 'udp6', 'unix']) {
    const lines = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').trim().split('\n').slice(1);
    for (const l of lines) {
      const cols = l.trim().split(/\s+/);
      const inode = table === 'unix' ? cols[6] : cols[9];
      if (table === 'unix' && cols.length === 7) continue; // no path: a socket pair, pooled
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

// What the resource checks compare with. The RSS bound allows the allocator's
// caches (and a sanitizer's quarantine) to fill once; `tsan` says whether the
// plugin runs under ThreadSanitizer.
export function baselineOf(pid, simPort) {
  const baseline = { ...procStatus(pid), threadNames: threads(pid).names, fds: descriptors(pid, simPort) };
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  const sanitized = /lib(asan|tsan)\.so/.test(maps);
  baseline.rssLimitKb = Math.round(baseline.rssKb * 1.5) + (sanitized ? 512 : 128) * 1024;
  baseline.tsan = /libtsan\.so/.test(maps);
  return baseline;
}

// Waits for threads and descriptors to come back (the pool and gRPC's worker
// threads settle within a few seconds), then checks them and RSS: the
// problems per column, and a line for --verbose.
export async function resourceProblems(pid, simPort, baseline) {
  let now;
  let fds;
  for (let waited = 0; ; waited += 250) {
    now = procStatus(pid);
    fds = descriptors(pid, simPort);
    const settled = now.threads <= baseline.threads && fds.other.length <= baseline.fds.other.length;
    if (settled || waited >= 10_000) break;
    await sleep(250);
  }
  const problems = { threads: [], fds: [], rss: [] };
  if (now.threads > baseline.threads) {
    problems.threads.push(
      `${now.threads} threads (${threads(pid).names}), baseline ${baseline.threads} (${baseline.threadNames})`);
  }
  if (fds.other.length > baseline.fds.other.length) {
    const kinds = (list) => {
      const n = {};
      for (const k of list) n[k] = (n[k] ?? 0) + 1;
      return Object.entries(n).map(([k, c]) => `${c} ${k}`).join(', ');
    };
    problems.fds.push(`descriptors besides the pool: ${kinds(fds.other)}; baseline ${kinds(baseline.fds.other)}`);
  }
  if (fds.pooled > POOL_LIMIT) problems.fds.push(`${fds.pooled} pooled connections, at most ${POOL_LIMIT}`);
  if (now.rssKb > baseline.rssLimitKb) problems.rss.push(`RSS ${now.rssKb} kB, bound ${baseline.rssLimitKb} kB`);
  return { problems, summary: `${now.threads} threads, ${fds.other.length}+${fds.pooled} fds, ${now.rssKb} kB` };
}

// Sanitizer reports among stderr lines; the first one with its stacks.
export function sanitizerReports(lines) {
  const reports = lines.filter((l) => SANITIZER.test(l)).map((l) => l.slice(0, 200));
  const first = lines.findIndex((l) => SANITIZER.test(l));
  if (first >= 0) reports[0] += `\n${lines.slice(first + 1, first + 25).join('\n')}`;
  return reports;
}

// The API key in a log line or an answer's text.
export function keyLeaks(apiKey, lines, texts) {
  return [...lines.filter((l) => l.includes(apiKey)).map((l) => `log line: ${l.slice(0, 160)}`),
    ...texts.filter((t) => t.includes(apiKey)).map((t) => `answer: ${t.slice(0, 160)}`)];
}

// The process still runs and answers ping.
export async function aliveProblems(plugin) {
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
  return problems;
}

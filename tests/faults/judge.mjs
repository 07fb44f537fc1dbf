// Judging the fault matrix's outcomes: against the fault-free reference, and
// against the failure a cell's fault should give at each operation's stage.
// An outcome is what the driver's start() resolves with: a query's { status,
// error, errorSource, frames }, a resource call's { answers }, or a failed
// call's { code, details }.

const GRPC_CANCELLED = 1;
const GRPC_UNKNOWN = 2; // a resource handler's error
const GRPC_DEADLINE_EXCEEDED = 4;

// Numbers JSON cannot hold (NaN, infinities, -0, BigInt) as tagged texts.
export const canonical = (v) => JSON.stringify(v, (_, x) => {
  if (typeof x === 'bigint') return `${x}n`;
  if (typeof x === 'number' && (!Number.isFinite(x) || Object.is(x, -0))) return `#${Object.is(x, -0) ? '-0' : x}`;
  return x;
});

export const show = (o) =>
  (o.frames ? canonical({ ...o, frames: o.frames.map((f) => `${f.length} chars`) }) : canonical(o));

// Op name → canonical reference outcome, filled once by the driver.
export const references = new Map();
export const sameAsReference = (op, o) => canonical(o) === references.get(op.ref ?? op.name);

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

// One outcome under a fault: null when it is right, else what is wrong. A
// wrong errorSource goes to `problems.errorSource`, its own column.
export function judgeFaulted(cell, { op }, o, problems) {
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
export function judgeAbandoned(cell, r, o, problems) {
  const code = cell.abandon === 'cancel' ? GRPC_CANCELLED : GRPC_DEADLINE_EXCEEDED;
  if (o.code === code) return null;
  if (r.op.reach === 'none' && sameAsReference(r.op, o)) return null; // answered before it was abandoned
  if (cell.abandon === 'deadline' && o.code !== GRPC_CANCELLED) return judgeFaulted(DEADLINE_ANSWER, r, o, problems);
  return `${r.op.name}: ${show(o)}, want gRPC code ${code}`;
}

// What a Grafana user sees of a data frame (as decodeFrame returns it): a text
// table and a time-series chart. Columns and chart lines are titled by field
// name plus the values of the labels that tell fields of the same name apart
// (run, bitfield_element, ...). The chart is drawn by gnuplot (pngcairo), which
// must be on PATH; plotPanel throws when it fails.
import { spawnSync } from 'node:child_process';

const NUMERIC = new Set(['float64', 'float32', 'int32', 'uint32', 'int64', 'uint64']);
// Series colours after Grafana's dark theme, in its order.
const COLOURS = ['#73BF69', '#F2CC0C', '#8AB8FF', '#FF780A', '#F2495C', '#5794F2', '#B877D9', '#705DA0',
  '#37872D', '#FADE2A', '#447EBC', '#C15C17'];

// RFC 3339 in UTC, fraction only when there is one (trailing zeros dropped).
export function timeText(ns) {
  const sec = ns >= 0n ? ns / 1_000_000_000n : -((-ns + 999_999_999n) / 1_000_000_000n);
  const frac = String(ns - sec * 1_000_000_000n).padStart(9, '0').replace(/0+$/, '');
  return `${new Date(Number(sec) * 1000).toISOString().slice(0, 19)}${frac ? `.${frac}` : ''}Z`;
}

// The labels of each field that differ among the fields of its name; the
// "..._id" ones only when the others do not tell the fields apart.
function distinguishingLabels(fields) {
  return fields.map((f) => {
    const peers = fields.filter((g) => g !== f && g.name === f.name);
    const differs = (k) => peers.some((g) => g.labels[k] !== f.labels[k]);
    const keys = Object.keys(f.labels).filter(differs).sort();
    const named = keys.filter((k) => !k.endsWith('_id'));
    const enough = peers.every((g) => named.some((k) => g.labels[k] !== f.labels[k]));
    return Object.fromEntries((enough ? named : keys).map((k) => [k, f.labels[k]]));
  });
}

// Per field its name and the values of its distinguishing labels.
export function fieldTitles(frame) {
  return distinguishingLabels(frame.fields).map((labels, i) => ({
    name: frame.fields[i].name,
    labels: Object.values(labels).join(', '),
  }));
}

// Shortest text that reads back as the same single-precision value.
function float32Text(v) {
  for (let p = 1; p < 9; p++) {
    const t = Number(v.toPrecision(p));
    if (Math.fround(t) === v) return String(t);
  }
  return String(v);
}

function cellText(value, type) {
  if (value === null) return '';
  if (type === 'time') return timeText(value);
  // Quoted when a plain cell would hide something: control characters, edge blanks, emptiness.
  if (type === 'string') {
    const plain = /^[ -~\u00a0-\uffff]+$/.test(value) && value.trim() === value;
    return plain ? value : JSON.stringify(value);
  }
  if (type === 'float32' && Number.isFinite(value)) return float32Text(value);
  return String(value);
}

// The frame as a table: a two-line header (name, then distinguishing labels),
// at most maxRows rows, then the frame's notices.
export function panelTable(frame, { maxRows = 50 } = {}) {
  const rows = frame.fields.length ? frame.fields[0].values.length : 0;
  const shown = Math.min(rows, maxRows);
  const titles = fieldTitles(frame);
  const columns = frame.fields.map((f, i) => {
    const cells = f.values.slice(0, shown).map((v) => cellText(v, f.type));
    const right = NUMERIC.has(f.type);
    const width = Math.max(titles[i].name.length, titles[i].labels.length, ...cells.map((c) => c.length));
    const pad = (s) => (right ? s.padStart(width) : s.padEnd(width));
    return { head: [titles[i].name, titles[i].labels].map(pad), cells: cells.map(pad), width };
  });
  const line = (parts) => parts.join(' | ').trimEnd();
  const lines = [];
  lines.push(line(columns.map((c) => c.head[0])));
  if (titles.some((t) => t.labels)) lines.push(line(columns.map((c) => c.head[1])));
  lines.push(columns.map((c) => '-'.repeat(c.width)).join('-+-'));
  for (let r = 0; r < shown; r++) lines.push(line(columns.map((c) => c.cells[r])));
  lines.push(rows > shown ? `... ${rows - shown} more rows (${rows} in all)` : `${rows} rows`);
  for (const n of frame.meta?.notices ?? []) lines.push(`${n.severity}: ${n.text}`);
  return lines.join('\n');
}

// Tick labels as fine as the span needs.
function timeFormat(time) {
  const span = time.length ? Number(time[time.length - 1] - time[0]) / 1e9 : 0;
  return span <= 600 ? '%H:%M:%S' : span <= 86400 ? '%H:%M' : '%m-%d %H:%M';
}

const quote = (s) => `'${s.replaceAll("'", "''")}'`;

// Writes a PNG of the frame's numeric fields against its time field, one line
// per field; returns how many lines it drew (0: nothing written).
export function plotPanel(frame, file, { title = '', width = 1200, height = 520 } = {}) {
  const time = frame.fields.find((f) => f.type === 'time');
  const titles = fieldTitles(frame);
  const series = frame.fields.map((f, i) => ({ f, i }))
    .filter(({ f }) => NUMERIC.has(f.type) && f.values.some((v) => v !== null && Number.isFinite(Number(v))));
  if (!time || !series.length) return 0;

  const seconds = (ns) => (Number(ns) / 1e9).toFixed(3);
  const script = [
    `set terminal pngcairo size ${width},${height} font 'DejaVu Sans,10' background rgb '#181b1f'`,
    `set output ${quote(file)}`,
    "set border 3 lc rgb '#8e8e8e'",
    "set tics nomirror textcolor rgb '#ccccdc'",
    "set grid lc rgb '#2c3235' lt 1",
    'set xdata time',
    "set timefmt '%s'",
    `set format x '${timeFormat(time.values)}'`,
    "set key below left horizontal Left reverse textcolor rgb '#ccccdc' noenhanced",
    `set title ${quote(title)} textcolor rgb '#ccccdc' noenhanced`,
  ];
  const plots = [];
  series.forEach(({ f, i }, n) => {
    script.push(`$f${n} << EOD`);
    f.values.forEach((v, r) => {
      if (v === null) return;
      const x = Number(v);
      script.push(Number.isFinite(x) ? `${seconds(time.values[r])} ${x}` : ''); // a gap, as Grafana draws it
    });
    script.push('EOD');
    const name = titles[i].labels ? `${titles[i].name} ${titles[i].labels}` : titles[i].name;
    plots.push(`$f${n} using 1:2 with lines lw 2 lc rgb '${COLOURS[n % COLOURS.length]}' title ${quote(name)}`);
  });
  script.push(`plot ${plots.join(', \\\n  ')}`);
  const r = spawnSync('gnuplot', [], { input: script.join('\n') + '\n', encoding: 'utf8' });
  if (r.error) throw new Error(`gnuplot: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`gnuplot failed: ${r.stderr.trim()}`);
  return series.length;
}

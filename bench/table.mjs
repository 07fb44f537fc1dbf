#!/usr/bin/env node
// Prints the rows the benchmarks wrote (JSON lines, see support.mjs and
// rows.h) as one table: figure | goal | measured | ratio, a mark for a missed goal.
//
//   node bench/table.mjs ROWS_FILE
import fs from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: table.mjs ROWS_FILE');
  process.exit(2);
}
const rows = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const ratioText = (r) => (typeof r === 'number' && Number.isFinite(r) ? `${r.toFixed(r < 10 ? 2 : 1)}x` : '-');
const cells = [['figure', 'goal', 'measured', 'ratio', ''],
  ...rows.map((r) => [r.figure, r.goal, r.measured, ratioText(r.ratio), r.met === false ? 'MISSED' : ''])];
const widths = cells[0].map((_, c) => Math.max(...cells.map((line) => String(line[c]).length)));
// The last column (the mark) only where a goal was missed.
const line = (parts) => parts.map((p, c) => String(p).padEnd(widths[c])).join(' | ').replace(/[\s|]+$/, '');
console.log(line(cells[0]));
console.log(widths.slice(0, 4).map((w) => '-'.repeat(w)).join('-+-'));
for (const r of cells.slice(1)) console.log(line(r));
const missed = rows.filter((r) => r.met === false).length;
console.log(`\n${rows.length} rows, ${missed} goal${missed === 1 ? '' : 's'} missed`);

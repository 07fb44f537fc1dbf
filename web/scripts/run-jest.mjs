// Runs the component tests and prints one "N passed, N failed" line (Jest's
// own summary has another form). Exit status: 0 only when nothing failed.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-jest-')), 'results.json');
const jest = path.join(web, 'node_modules', '.bin', 'jest');
const run = spawnSync(
  jest,
  ['--ci', '--silent', '--maxWorkers=2', '--json', `--outputFile=${out}`, ...process.argv.slice(2)],
  {
    cwd: web,
    stdio: ['ignore', 'inherit', 'inherit'],
  }
);

let passed = 0;
let failed = 0;
try {
  const r = JSON.parse(fs.readFileSync(out, 'utf8'));
  passed = r.numPassedTests;
  // A suite that fails to load has no failed test of its own: count it.
  failed = r.numFailedTests + r.numRuntimeErrorTestSuites;
} catch {
  failed = 1;
}
fs.rmSync(path.dirname(out), { recursive: true, force: true });
if (run.status !== 0 && failed === 0) {
  failed = 1;
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

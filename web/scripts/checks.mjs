// The tally of the web part's scripted checks: an "ok"/"not ok" line per
// check, then one "N passed, N failed" line and the exit status.
let passed = 0;
let failed = 0;

// Runs one check; a thrown error fails it, with the first `lines` lines of
// its message.
export async function check(name, fn, { lines = 1 } = {}) {
  try {
    await fn();
    passed++;
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok ${name}: ${e.message.split('\n').slice(0, lines).join('\n')}`);
  }
}

export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

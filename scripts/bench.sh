#!/usr/bin/env bash
# Builds a release tree (build-release) and runs every benchmark, then prints
# one table: figure | goal | measured | ratio. Each figure is measured beside
# its reference in the same run: the machine may be shared and noisy, so
# absolute times differ between runs while ratios hold.
#
# Every program appends its rows as JSON lines ({"figure","goal","measured",
# "ratio","met"}) to the file named by KIVO_BENCH_ROWS (build-release/
# bench-rows.jsonl); its own detailed output goes to build-release/bench.log.
# bench/table.mjs prints the rows, marking a missed goal.
#
# The programs: Arrow encoding (ns per row), the single-flight cache under
# 100 concurrent callers, list page decoding, planning with warm caches, the
# data path (dataframe_bench: a 10,000-point page, decode + frame + Arrow
# against a bare simdjson parse of it; the wide merge of 20 unaligned series,
# ns per point), stages_bench (the million-point panel's pages through each
# stage after they arrive: a row per stage and its share), the simulator's data endpoint throughput; and through the
# real plugin process against kivo-sim (node, with tools/plugin-host):
# dashboard_bench (a 50-panel dashboard refreshed twice: metadata requests of
# the second refresh; 100 identical panels at once: channel searches per asset
# and term), million_bench (one panel of a million points: plugin CPU against
# kivo-sim CPU, wall time, peak RSS against the Arrow bytes) and
# incremental_bench (a 24-hour dashboard refreshed every 5 s with and without
# incremental querying: bytes, points and plugin CPU per refresh).
# A program that fails is reported; the table shows the rows written.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release -j"$(nproc)" arrow_encode_bench cache_bench list_page_bench plan_bench dataframe_bench stages_bench \
  kivo-sim-throughput kivo-sim kivo-grafana-datasource

log=build-release/bench.log
rows=build-release/bench-rows.jsonl
: >"$log"
: >"$rows"
export KIVO_BENCH_ROWS="$PWD/$rows" KIVO_BUILD_DIR="$PWD/build-release"
failed=0
run() {
  echo "== $*" | tee -a "$log" >&2
  if ! "$@" >>"$log" 2>&1; then
    echo "bench.sh: $* failed, see $log" >&2
    failed=1
  fi
}
# Its warning notices (64-bit values beyond 2^53) would drown the log.
quiet() { "$@" 2>/dev/null; }

run build-release/bench/arrow_encode_bench
run build-release/bench/cache_bench
run build-release/bench/list_page_bench
run build-release/bench/plan_bench
run quiet build-release/bench/dataframe_bench --benchmark_repetitions=3
run quiet build-release/bench/stages_bench --benchmark_repetitions=3
run build-release/tools/kivo-sim/kivo-sim-throughput
run node bench/dashboard_bench.mjs
run node bench/million_bench.mjs
run node bench/incremental_bench.mjs
echo
node bench/table.mjs "$rows"
exit "$failed"

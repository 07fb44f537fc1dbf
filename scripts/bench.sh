#!/usr/bin/env bash
# Builds a release tree and runs the benchmarks: Arrow encoding (ns per row),
# the single-flight cache under 100 concurrent callers, list page decoding,
# planning with warm caches (ns per sub-query), the data path (a 10,000-point
# page against a bare simdjson parse of it; the wide merge of 20 unaligned
# series, ns per point), and the simulator's data endpoint throughput (points
# per second).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release -j"$(nproc)" arrow_encode_bench cache_bench list_page_bench plan_bench dataframe_bench \
  kivo-sim-throughput
build-release/bench/arrow_encode_bench
build-release/bench/cache_bench
build-release/bench/list_page_bench
build-release/bench/plan_bench
# Its warning notices (64-bit values beyond 2^53) would drown the table.
build-release/bench/dataframe_bench 2>/dev/null
build-release/tools/kivo-sim/kivo-sim-throughput

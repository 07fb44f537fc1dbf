#!/usr/bin/env bash
# The fault matrix (tests/faults/matrix.mjs) against sanitizer builds of the
# plugin: the full matrix under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the short one under ThreadSanitizer, for its concurrency, limited to the
# cells whose failures run through threads (TSan makes the others slow: a
# malformed page's error text carries the whole page). kivo-sim comes from the
# release tree (build/), so that the service is not the slow side. Any
# sanitizer report on the plugin's stderr fails the cell it appears in. Exits 1
# if either run fails. The system's gRPC and Abseil are not built with TSan,
# which then reports their own handoffs between threads as races:
# tests/faults/tsan.supp drops exactly those (see its comments).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
step() { printf '\n== %s\n' "$*"; }
status=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs" kivo-sim

step "fault matrix (full) under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=address,undefined >/dev/null
ninja -C build-asan -j"$jobs" kivo-grafana-datasource
KIVO_BUILD_DIR="$PWD/build" node tests/faults/matrix.mjs --binary build-asan/src/kivo-grafana-datasource || status=1

step "fault matrix (short) under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=thread >/dev/null
ninja -C build-tsan -j"$jobs" kivo-grafana-datasource
TSAN_OPTIONS="suppressions=$PWD/tests/faults/tsan.supp" \
  KIVO_BUILD_DIR="$PWD/build" node tests/faults/matrix.mjs --short --tracing --binary build-tsan/src/kivo-grafana-datasource \
  --cells 'status 503,page message,second page,cancelled,deadline' || status=1

exit "$status"

#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the format check, unit tests, the end-to-end
# tests through the real protocol, the go-plugin conformance check and the
# metrics text through Prometheus' parser, the front end (component tests, the
# package, module.js in headless Chromium), the packaged backend in an empty
# and a musl root filesystem (chroot), a short run of the fuzz targets,
# the unit tests again under AddressSanitizer+UndefinedBehaviorSanitizer, the
# short fault matrix against that build of the plugin, and (the concurrent
# unit tests) under ThreadSanitizer. The full fault matrix: scripts/fault-matrix.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
step() { printf '\n== %s\n' "$*"; }

step "format: every C++ file as clang-format (Debian's, .clang-format) writes it"
git ls-files -z '*.cc' '*.h' '*.c' ':!web' | xargs -0 clang-format --dry-run --Werror

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"

step "unit tests"
ctest --test-dir build --output-on-failure -j"$jobs"

step "end-to-end tests"
KIVO_BUILD_DIR="$PWD/build" node --test tests/e2e/

step "go-plugin conformance; the metrics text read by Prometheus' own parser"
tests/goplugin/run.sh "$PWD/build/src/kivo-grafana-datasource"
tests/goplugin/metrics/run.sh "$PWD/build/src/kivo-grafana-datasource" "$PWD/build/tools/kivo-sim/kivo-sim"

step "web: component tests, package check, module.js in headless Chromium (Grafana 10.4, 12.4 and 13.2)"
KIVO_BUILD_DIR="$PWD/build" scripts/test-web.sh

step "the packaged backend in roots with nothing of this machine: empty (amd64, with and without /proc) and musl"
tests/hostroot/run.sh "web/artifacts/kivo-grafana-datasource-$(node -p "require('./web/package.json').version").zip" \
  "$PWD/build/tools/kivo-sim/kivo-sim"

step "fuzz targets: seed corpora, then 8 s of new inputs each"
scripts/fuzz.sh 8

step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=address,undefined >/dev/null
ninja -C build-asan -j"$jobs" unit_tests kivo-grafana-datasource
ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

step "fault matrix (short): every kivo-sim fault under concurrent calls, against the sanitizer build of the plugin, traced"
KIVO_BUILD_DIR="$PWD/build" node tests/faults/matrix.mjs --short --tracing --binary build-asan/src/kivo-grafana-datasource

step "concurrent unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=thread >/dev/null
ninja -C build-tsan -j"$jobs" tsan_tests
# The system's gRPC, Abseil and cpp-httplib are not built with TSan: their own
# handoffs between threads are dropped (see tests/faults/tsan.supp).
TSAN_OPTIONS="suppressions=$PWD/tests/faults/tsan.supp" ctest --test-dir build-tsan -L tsan --output-on-failure -j"$jobs"

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan+UBSan) in build-fuzz and
# runs each one: first over its seed corpus fuzz/corpus/<target>, then on new
# inputs for the given number of seconds (mutations guided by
# fuzz/dict/<target>.dict). New inputs collect in
# build-fuzz/corpus/<target>; a failing input is kept as
# build-fuzz/crashes/<target>/crash-<sha1> and fails the script.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(url_fuzz rfc3339_fuzz query_document_fuzz page_decode_fuzz annotation_page_fuzz data_frame_fuzz
  incremental_split_fuzz http_options_fuzz)

# Clang 19 is the oldest Debian clang whose C++23 mode lets libstdc++ 12
# expose std::expected.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKIVO_FUZZ=ON >/dev/null
ninja -C build-fuzz -j"$(nproc)" "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t crashes=build-fuzz/crashes/$t log=build-fuzz/$t.log
  mkdir -p "$work" "$crashes"
  dict=(); [ -f fuzz/dict/"$t".dict ] && dict=(-dict=fuzz/dict/"$t".dict)
  printf '%-22s ' "$t"
  # Every seed once, then new inputs (written to $work, never to the repo).
  if build-fuzz/fuzz/"$t" fuzz/corpus/"$t"/* >"$log" 2>&1 &&
    build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$crashes/" "${dict[@]}" \
      "$work" fuzz/corpus/"$t" >>"$log" 2>&1; then
    grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1
  else
    status=1
    echo "FAILED (log: $log)"
    grep -E -A12 '^==[0-9]+==ERROR|runtime error|== property failed|Test unit written' "$log" | head -40
  fi
done
exit $status

#!/usr/bin/env bash
# Tests the web part from a fresh machine: installs the front end's Node
# packages from the lock files (and Debian's chromium), runs the component
# tests, packages the plugin and checks the package, then loads the built
# module.js in headless Chromium against Grafana 10.4's, 12.4's and 13.2's
# front-end packages. Ends with one "N passed, N failed" line.
#   KIVO_BUILD_DIR  a built tree whose backend is packaged, linux/amd64 only
#                   (default build, which scripts/test.sh builds); without one,
#                   the full package is made (release builds for both platforms).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need=()
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
command -v chromium >/dev/null || need+=(chromium)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# npm ci where the lock file is newer than what is installed.
install() {
  if [ ! -d "$1/node_modules" ] || [ "$1/package-lock.json" -nt "$1/node_modules" ]; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules)
  fi
}
for dir in web web/e2e web/e2e/hosts/10.4 web/e2e/hosts/12.4 web/e2e/hosts/13.2; do
  install "$dir" || { echo "npm ci failed in $dir"; echo "0 passed, 1 failed"; exit 1; }
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "== component tests"
node web/scripts/run-jest.mjs 2>&1 | tee -a "$log"

echo "== package"
tree=${KIVO_BUILD_DIR:-$root/build}
if [ -x "$tree/src/kivo-grafana-datasource" ] && [ -x "$tree/src/launcher/kivo-launcher" ]; then
  KIVO_BACKEND_DIR=$tree scripts/package.sh 2>&1 | tee -a "$log"
else
  scripts/package.sh 2>&1 | tee -a "$log"
fi

echo "== module.js in headless Chromium"
for host in web/e2e/hosts/*/; do
  (cd "$host" && npm run --silent build) || echo "0 passed, 1 failed" | tee -a "$log"
done
node web/e2e/run.mjs 2>&1 | tee -a "$log"

# Each part ends with its own count; a part that died before counting is a failure.
counts=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log")
passed=$(awk '{s += $1} END {print s + 0}' <<<"$counts")
failed=$(awk '{s += $3} END {print s + 0}' <<<"$counts")
parts=$(grep -c . <<<"$counts")
[ "$parts" -ge 3 ] || failed=$((failed + 3 - parts))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

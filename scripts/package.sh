#!/usr/bin/env bash
# Builds the installable plugin: web/dist/ (what Grafana loads from its plugin
# folder) and web/artifacts/kivo-grafana-datasource-<version>.zip (that folder
# as one top-level directory), then checks both.
#   KIVO_RELEASE_DIR  CMake release tree of the backend (default build-release,
#                     the tree scripts/bench.sh uses too)
#   KIVO_BACKEND_BINARY  an already built backend to ship instead (the tests
#                     use the test build's, to spare a second build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KIVO_RELEASE_DIR:-$root/build-release}
web=$root/web
id=kivo-grafana-datasource

for tool in zip strip; do
  command -v "$tool" >/dev/null || { echo "package.sh: '$tool' is missing (apt-get install $tool)" >&2; exit 1; }
done

backend=${KIVO_BACKEND_BINARY:-}
if [ -z "$backend" ]; then
  echo "== backend (release)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j"$(nproc)" kivo-grafana-datasource
  backend=$build/src/kivo-grafana-datasource
fi

echo "== front end (production)"
cd "$web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
npm run --silent build >/dev/null

# Grafana appends the platform to "executable" in plugin.json.
strip -o dist/gpx_kivo_linux_amd64 "$backend"
chmod 755 dist/gpx_kivo_linux_amd64

version=$(node -p "require('./package.json').version")
zipfile=$web/artifacts/$id-$version.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a dist "$stage/$id"
mkdir -p artifacts
rm -f "$zipfile"
(cd "$stage" && zip -qr -X "$zipfile" "$id")

echo "== check"
node scripts/check-package.mjs dist "$zipfile"
echo "package: $web/dist and $zipfile"

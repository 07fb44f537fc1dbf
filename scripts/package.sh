#!/usr/bin/env bash
# Builds the installable plugin: web/dist/ (what Grafana loads from its plugin
# folder) and web/artifacts/kivo-grafana-datasource-<version>.zip (that folder
# as one top-level directory), then checks both.
#
# The backend ships for linux/amd64 and linux/arm64, each self-contained: a
# static launcher gpx_kivo_linux_<arch> that runs the program through the
# loader and libraries in lib/linux_<arch>/ (scripts/bundle-backend.sh,
# ARCHITECTURE.md). arm64 is cross-built against a sysroot of Debian's arm64
# packages (scripts/arm64-sysroot.sh, cmake/linux-arm64.cmake). The check
# reads every shipped ELF file (web/scripts/check-package.mjs), then runs
# each platform in an empty root filesystem, amd64 in a musl root too and
# arm64 under qemu (tests/hostroot/run.sh, as root).
#   KIVO_RELEASE_DIR  CMake release tree of the amd64 backend (default
#                     build-release, the tree scripts/bench.sh uses too)
#   KIVO_ARM64_DIR    the arm64 sysroot and tree (default build-arm64)
#   KIVO_BACKEND_DIR  an already built amd64 tree to ship from instead (the
#                     tests use the test build's, to spare a second build);
#                     then only linux/amd64 is shipped, and the roots are left
#                     to the caller (scripts/test.sh runs tests/hostroot/run.sh)
#   KIVO_PLATFORMS    the platforms to ship (default "amd64 arm64", "amd64"
#                     with KIVO_BACKEND_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
release=${KIVO_RELEASE_DIR:-$root/build-release}
arm64=${KIVO_ARM64_DIR:-$root/build-arm64}
web=$root/web
id=kivo-grafana-datasource
jobs=$(nproc)

prebuilt=${KIVO_BACKEND_DIR:-}
if [ -n "$prebuilt" ]; then
  platforms=${KIVO_PLATFORMS:-amd64}
else
  platforms=${KIVO_PLATFORMS:-amd64 arm64}
fi
for p in $platforms; do
  case $p in amd64 | arm64) ;; *) echo "package.sh: unknown platform $p" >&2; exit 2 ;; esac
done
ships() { [[ " $platforms " == *" $1 "* ]]; }

need=()
command -v zip >/dev/null || need+=(zip)
command -v strip >/dev/null || need+=(binutils)
if ships arm64; then
  command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
  [ -x /usr/bin/qemu-aarch64-static ] || need+=(qemu-user-static)
fi
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ -n "$prebuilt" ]; then
  amd64_tree=$prebuilt
else
  # kivo-sim is the service of the roots' check.
  echo "== backend linux/amd64 (release)"
  amd64_tree=$release
  cmake -S . -B "$amd64_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$amd64_tree" -j"$jobs" kivo-sim $(ships amd64 && echo kivo-grafana-datasource kivo-launcher)
fi
if ships arm64; then
  echo "== backend linux/arm64 (release, cross-built)"
  scripts/arm64-sysroot.sh "$arm64"
  cmake -S . -B "$arm64/tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_PLUGIN_ONLY=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-arm64.cmake" -DKIVO_ARM64_SYSROOT="$arm64/sysroot" >/dev/null
  ninja -C "$arm64/tree" -j"$jobs" kivo-grafana-datasource kivo-launcher
fi

echo "== front end (production)"
cd "$web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
npm run --silent build >/dev/null

# Grafana appends the platform to "executable" in plugin.json.
echo "== self-contained backends"
rm -rf dist/lib dist/gpx_kivo_linux_*
if ships amd64; then
  "$root/scripts/bundle-backend.sh" amd64 "$amd64_tree/src/kivo-grafana-datasource" \
    "$amd64_tree/src/launcher/kivo-launcher" dist /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu
fi
if ships arm64; then
  "$root/scripts/bundle-backend.sh" arm64 "$arm64/tree/src/kivo-grafana-datasource" \
    "$arm64/tree/src/launcher/kivo-launcher" dist "$arm64/sysroot/lib/aarch64-linux-gnu" \
    "$arm64/sysroot/usr/lib/aarch64-linux-gnu"
fi

version=$(node -p "require('./package.json').version")
zipfile=$web/artifacts/$id-$version.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a dist "$stage/$id"
mkdir -p artifacts
rm -f "$zipfile"
(cd "$stage" && zip -qr -X "$zipfile" "$id")
# Compressed bytes of each platform's files, as the zip holds them.
zipinfo -l "$zipfile" | awk -v id="$id" '
  $NF ~ "^" id "/(gpx_kivo_linux_|lib/linux_)" {
    match($NF, /linux_[a-z0-9]+/); size[substr($NF, RSTART + 6, RLENGTH - 6)] += $6 }
  END { for (p in size) printf "zip: linux/%s %.1f MB compressed\n", p, size[p] / 1048576 }'
echo "zip: $(du -h "$zipfile" | cut -f1) in all"

echo "== check"
node scripts/check-package.mjs dist "$zipfile" --platforms "$(tr ' ' ',' <<<"$platforms")"
if [ -z "$prebuilt" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== the package in empty roots ($platforms)"
    "$root/tests/hostroot/run.sh" "$zipfile" "$release/tools/kivo-sim/kivo-sim"
  else
    echo "== the package in empty roots: skipped, chroot needs root"
  fi
fi
echo "package: $web/dist and $zipfile"

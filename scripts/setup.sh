#!/usr/bin/env bash
# Installs everything the build, the tools and the tests need. Idempotent: a
# machine that has it all does nothing but check.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libsimdjson-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler libfmt-dev
  libcpp-httplib-dev libre2-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev clang-format
  golang-go golang-github-hashicorp-go-plugin-dev golang-github-golang-protobuf-1-5-dev
  golang-google-grpc-dev golang-golang-x-net-dev golang-github-prometheus-common-dev
  gnuplot-nox zip unzip chromium linux-perf
)
# Node may come from another source than Debian (with npm inside): only a
# machine without it gets Debian's.
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node test peers for tools/plugin-host.
# npm ci writes node_modules/.package-lock.json last: without it the folder is incomplete.
if [ ! -f tools/plugin-host/node_modules/.package-lock.json ] ||
  [ tools/plugin-host/package.json -nt tools/plugin-host/node_modules ]; then
  (cd tools/plugin-host && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch tools/plugin-host/node_modules
fi

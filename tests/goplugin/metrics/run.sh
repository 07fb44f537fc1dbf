#!/usr/bin/env bash
# Builds the metrics check against Debian's Go packages (GOPATH mode) and runs
# it on the plugin binary with kivo-sim.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
plugin="$1"
sim="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/metrics"
cp "$here/metrics.go" "$work/src/metrics/"
export GO111MODULE=off GOPATH="$work:/usr/share/gocode" GOCACHE="$work/cache" GOFLAGS=
(cd "$work/src/metrics" && go build -o "$work/metrics" .)
"$work/metrics" "$plugin" "$sim"

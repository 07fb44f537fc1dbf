#!/usr/bin/env bash
# Builds the go-plugin conformance check against Debian's go-plugin (GOPATH
# mode) and runs it on the plugin binary.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/conformance"
cp "$here/conformance.go" "$work/src/conformance/"
export GO111MODULE=off GOPATH="$work:/usr/share/gocode" GOCACHE="$work/cache" GOFLAGS=
(cd "$work/src/conformance" && go build -o "$work/conformance" .)
"$work/conformance" "$binary"

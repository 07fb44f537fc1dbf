#!/usr/bin/env bash
# Makes DIR/sysroot for the linux/arm64 cross build (cmake/linux-arm64.cmake):
# Debian's arm64 packages of the libraries the plugin links, with every
# dependency (libc6, libstdc++6, ...), downloaded by an apt of its own (lists
# and archives under DIR/apt, architecture arm64) and unpacked with dpkg -x.
# The machine's dpkg and apt are left as they are: no foreign architecture is
# added, no arm64 package installed.
# Usage: arm64-sysroot.sh DIR. Does nothing when DIR/sysroot holds this list.
set -euo pipefail
dir=$(realpath -m "${1:?usage: arm64-sysroot.sh DIR}")
# The compilers of protobuf-compiler-grpc and flatbuffers-compiler never run
# here; gRPC's and FlatBuffers' CMake files fail without them.
pkgs=(
  libgrpc++-dev libprotobuf-dev libcurl4-openssl-dev libsimdjson-dev nlohmann-json3-dev
  libflatbuffers-dev libfmt-dev libstdc++-12-dev libc6-dev
  protobuf-compiler-grpc flatbuffers-compiler
)
sysroot=$dir/sysroot
stamp=$sysroot/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${pkgs[*]}" ]; then
  exit 0
fi

apt=$dir/apt
rm -rf "$sysroot" "$apt/archives"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$sysroot"
: >"$apt/status"
opts=(
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State::Lists="$apt/lists" -o Dir::State::status="$apt/status"
  -o Dir::Cache="$apt" -o Dir::Cache::archives="$apt/archives"
  -o Debug::NoLocking=1 -o APT::Install-Recommends=false -o Acquire::Languages=none
)
echo "arm64 sysroot: downloading ${#pkgs[@]} packages and their dependencies"
apt-get "${opts[@]}" update -qq
# With an empty status file, "install" resolves the whole closure.
apt-get "${opts[@]}" install --download-only -y -qq "${pkgs[@]}" >/dev/null
for deb in "$apt"/archives/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
# Absolute links (libm.so -> /lib/aarch64-linux-gnu/libm.so.6) would point
# into the build machine: make them relative inside the sysroot.
find "$sysroot" -type l -lname '/*' | while read -r link; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$(readlink "$link")")" "$link"
done
echo "${pkgs[*]}" >"$stamp"
echo "arm64 sysroot: $(ls "$apt"/archives/*.deb | wc -l) packages in $sysroot"

#!/usr/bin/env bash
# Puts one platform's backend into the plugin folder DIST, self-contained:
#   DIST/gpx_kivo_linux_ARCH                  the static launcher Grafana starts
#   DIST/lib/linux_ARCH/kivo-grafana-datasource  the program
#   DIST/lib/linux_ARCH/*                     every shared library it needs, found
#                                             recursively from DT_NEEDED, the loader too
# all stripped. LIBDIR... are searched in order for the libraries: the build
# machine's for amd64, the sysroot's for arm64.
# Usage: bundle-backend.sh ARCH PROGRAM LAUNCHER DIST LIBDIR...
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: bundle-backend.sh ARCH PROGRAM LAUNCHER DIST LIBDIR..." >&2; exit 2; }
arch=$1 program=$2 launcher=$3 dist=$4
shift 4
search=("$@")
case $arch in
  amd64) strip=strip ;;
  arm64) strip=aarch64-linux-gnu-strip ;;
  *) echo "bundle-backend.sh: unknown platform $arch" >&2; exit 2 ;;
esac

lib=$dist/lib/linux_$arch
rm -rf "$lib"
mkdir -p "$lib"
"$strip" -o "$dist/gpx_kivo_linux_$arch" "$launcher"
"$strip" -o "$lib/kivo-grafana-datasource" "$program"
chmod 755 "$dist/gpx_kivo_linux_$arch" "$lib/kivo-grafana-datasource"

needed() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
# The loader is named by the program's PT_INTERP; libc names it too.
loader=$(readelf -lW "$program" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
loader=${loader##*/}
[ -n "$loader" ] || { echo "bundle-backend.sh: $program names no loader" >&2; exit 1; }

declare -A have=()
queue=("$lib/kivo-grafana-datasource")
pending=("$loader")
while :; do
  for name in "${pending[@]}"; do
    [ -z "${have[$name]:-}" ] || continue
    have[$name]=1
    found=
    for dir in "${search[@]}"; do
      if [ -e "$dir/$name" ]; then found=$(realpath "$dir/$name"); break; fi
    done
    [ -n "$found" ] || { echo "bundle-backend.sh: $name not found in ${search[*]}" >&2; exit 1; }
    "$strip" --strip-unneeded -o "$lib/$name" "$found"
    chmod 644 "$lib/$name"
    queue+=("$lib/$name")
  done
  [ ${#queue[@]} -gt 0 ] || break
  mapfile -t pending < <(needed "${queue[0]}")
  queue=("${queue[@]:1}")
done
# The launcher executes the loader itself.
chmod 755 "$lib/$loader"
echo "linux/$arch: $(ls "$lib" | wc -l) files, $(du -sh "$lib" | cut -f1) in lib/linux_$arch"

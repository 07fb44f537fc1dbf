#!/usr/bin/env bash
# The packaged plugin on hosts that have nothing of the build machine: each
# platform's gpx_kivo_linux_<arch> from the zip, started by chroot in a root
# filesystem holding only the plugin folder, /dev/null, /dev/urandom, /proc
# and one CA bundle, with go-plugin's variables as its whole environment
# (tests/hostroot/check.mjs: handshake, CheckHealth and a panel query against
# kivo-sim over HTTPS, which stays outside on loopback).
#   amd64: an empty root (CA bundle where RHEL keeps it, no /tmp: the plugin
#          serves on loopback TCP); the same without /proc (the launcher finds
#          its folder from argv[0]); a musl root shaped like the Alpine-based
#          Grafana image (musl's loader, busybox, /tmp, /etc/hosts naming the
#          service, the CA bundle where Alpine keeps it: a unix socket).
#   arm64: an empty root, run by qemu-aarch64-static through binfmt_misc
#          (registered here with the F flag, so that it works inside a root
#          that has no qemu).
# Needs root. Ends with one "N passed, N failed" line.
# Usage: tests/hostroot/run.sh ZIP KIVO_SIM [PLATFORM...] (default: every
# platform in the zip)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: run.sh ZIP KIVO_SIM [PLATFORM...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: chroot and mount need root" >&2; echo "0 passed, 1 failed"; exit 1; }
# In a mount namespace of its own, whose mounts (/proc in each root) end with it.
if [ -z "${KIVO_HOSTROOT_NS:-}" ]; then
  exec env KIVO_HOSTROOT_NS=1 unshare --mount --propagation private "$0" "$@"
fi
zip=$(realpath "$1")
sim=$(realpath "$2")
shift 2
for f in "$zip" "$sim"; do
  [ -f "$f" ] || { echo "run.sh: $f is missing"; echo "0 passed, 1 failed"; exit 1; }
done
id=kivo-grafana-datasource
if [ $# -gt 0 ]; then
  platforms=("$@")
else
  mapfile -t platforms < <(unzip -Z1 "$zip" | sed -n "s|^$id/gpx_kivo_linux_\([a-z0-9]*\)$|\1|p")
fi
[ ${#platforms[@]} -gt 0 ] || { echo "run.sh: no backend in $zip"; echo "0 passed, 1 failed"; exit 1; }

need=()
command -v openssl >/dev/null || need+=(openssl)
command -v unzip >/dev/null || need+=(unzip)
for p in "${platforms[@]}"; do
  case $p in
    amd64)
      [ -e /lib/ld-musl-x86_64.so.1 ] || need+=(musl)
      [ -x /bin/busybox ] || need+=(busybox-static)
      ;;
    arm64) [ -x /usr/bin/qemu-aarch64-static ] || need+=(qemu-user-static) ;;
    *) echo "run.sh: no root for platform $p"; echo "0 passed, 1 failed"; exit 1 ;;
  esac
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/kivo-hostroot.XXXXXX)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  # The last plugin process may still be leaving its root when the check
  # returns: wait for it briefly, then detach (the namespace is ours alone).
  local i
  for i in $(seq 20); do
    umount -R "$work/roots" 2>/dev/null && break
    sleep 0.1
  done
  mountpoint -q "$work/roots" && umount -R -l "$work/roots"
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# The roots on a tmpfs of this namespace: device nodes work there whatever
# /tmp is mounted with, and nothing of them outlives the run.
mkdir "$work/roots"
mount -t tmpfs tmpfs "$work/roots"

unzip -q "$zip" -d "$work/plugin"

# A CA of the test's own, and the service's certificate from it.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kivo hostroot test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=kivo.test" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:kivo.test,IP:127.0.0.1\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

api_key="hostroot-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
"$sim" --port 0 --api-key "$api_key" --dataset small --tls-cert "$tls/server.pem" --tls-key "$tls/server.key" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err"; echo "0 passed, 1 failed"; exit 1; }
  sleep 0.1
done
url=$(head -n1 "$work/sim.out")
port=${url##*:}

# root NAME PLATFORM CA_PATH: the plugin folder, the two devices, /proc, the CA bundle.
root() {
  local dir=$work/roots/$1
  mkdir -p "$dir/dev" "$dir/proc" "$dir/$(dirname "$3")"
  cp -a "$work/plugin/$id" "$dir/$id"
  find "$dir/$id" -name 'gpx_kivo_linux_*' ! -name "gpx_kivo_linux_$2" -delete
  find "$dir/$id/lib" -mindepth 1 -maxdepth 1 ! -name "linux_$2" -exec rm -rf {} +
  mknod -m 666 "$dir/dev/null" c 1 3
  mknod -m 444 "$dir/dev/urandom" c 1 9
  mount -t proc proc "$dir/proc"
  cp "$tls/ca.pem" "$dir/$3"
  echo "$dir"
}

cases=()
for p in "${platforms[@]}"; do
  case $p in
    amd64)
      dir=$(root empty-amd64 amd64 etc/pki/tls/certs/ca-bundle.crt)
      cases+=("empty root, linux/amd64|$dir|/$id/gpx_kivo_linux_amd64|https://127.0.0.1:$port|tcp")

      dir=$(root no-proc-amd64 amd64 etc/pki/tls/certs/ca-bundle.crt)
      umount "$dir/proc"
      cases+=("empty root without /proc, linux/amd64|$dir|/$id/gpx_kivo_linux_amd64|https://127.0.0.1:$port|tcp")

      dir=$(root musl-amd64 amd64 etc/ssl/certs/ca-certificates.crt)
      mkdir -p "$dir/lib" "$dir/bin" "$dir/tmp" "$dir/etc"
      chmod 1777 "$dir/tmp"
      cp "$(realpath /lib/ld-musl-x86_64.so.1)" "$dir/lib/ld-musl-x86_64.so.1"
      cp /bin/busybox "$dir/bin/busybox"
      for applet in sh ls cat env ps; do ln -s busybox "$dir/bin/$applet"; done
      printf '127.0.0.1\tlocalhost\n127.0.0.1\tkivo.test\n' >"$dir/etc/hosts"
      printf 'root:x:0:0:root:/root:/bin/sh\ngrafana:x:472:0::/home/grafana:/sbin/nologin\n' >"$dir/etc/passwd"
      # The root's libc is musl's, and it runs there.
      [[ "$(chroot "$dir" /lib/ld-musl-x86_64.so.1 2>&1)" == "musl libc"* ]]
      cases+=("musl root, linux/amd64|$dir|/$id/gpx_kivo_linux_amd64|https://kivo.test:$port|unix")
      ;;
    arm64)
      # binfmt_misc entries live in the kernel: registered once, kept.
      binfmt=/proc/sys/fs/binfmt_misc
      [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
      if [ ! -e "$binfmt/kivo-qemu-aarch64" ]; then
        echo ':kivo-qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
          >"$binfmt/register"
      fi
      dir=$(root empty-arm64 arm64 etc/pki/tls/certs/ca-bundle.crt)
      cases+=("empty root, linux/arm64 under qemu|$dir|/$id/gpx_kivo_linux_arm64|https://127.0.0.1:$port|tcp")
      ;;
  esac
done

reference=
[ "$(uname -m)" != x86_64 ] || [ ! -x "$work/plugin/$id/gpx_kivo_linux_amd64" ] ||
  reference=$work/plugin/$id/gpx_kivo_linux_amd64
node "$here/check.mjs" --url "https://127.0.0.1:$port" --api-key "$api_key" --ca "$tls/ca.pem" \
  ${reference:+--reference "$reference"} "${cases[@]}"

#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need.
# Idempotent: when all are present it checks quickly and prints nothing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config make
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libboost-dev libcurl4-openssl-dev
  libzstd-dev libzip-dev libarchive-dev libre2-dev libfmt-dev zlib1g-dev libnghttp2-dev
  libboost-context1.74-dev
  binutils  # ld.gold: CI links the plain form with it (make plain)
  patchelf  # drops the libraries the link leaves NEEDED for nothing (scripts/drop-unused-needed)
  valgrind  # profiles the program's start to order its link (scripts/startup-order; without it the link is plain)
  libsystemd-dev  # sd-journal's header: logs reads the journal through libsystemd, opened on first use
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev bats bats-assert bats-support strace time
  python3  # loopback HTTP servers of the deploy and health tests
  libc6-dev  # libc.a: the proot test's static io_uring program
  nginx python3-websockets  # backends of the ingress proxy tests
  unzip  # zipinfo lists bundle entries
  # fuzzing (libFuzzer comes with clang's runtime libraries)
  clang-14 libclang-rt-14-dev lld-14
  # the host tools the program drives and the sandbox needs
  systemd systemd-container dbus util-linux procps busybox-static debootstrap age proot jq
  nftables iproute2 skopeo git subversion curl openssl tar e2fsprogs debian-archive-keyring
  nghttp2-client zstd ethtool
  wireguard-tools wireguard-go  # the mesh tests: wireguard-go carries wg0 where the kernel has no WireGuard
  nginx  # the stand-in CDN of the transfer tests (WebDAV PUT over HTTPS)
  # the real emulator the QEMU profile tests ingest into the store
  qemu-system-x86
  rpm cryptsetup-bin  # package databases the scanner reads; the LUKS loop test
  dmsetup  # the LUKS probes run it (no device-mapper in the sandbox: the not-found road)
  # benchmarks
  hyperfine restic wrk haproxy docker-registry nghttp2-client
)

# One dpkg-query for all: it prints a line for each package it knows.
declare -A installed=()
while read -r name arch status; do
  [ "$status" = "installed" ] && installed[$name]=1 && installed[$name:$arch]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]}; run as root: sudo scripts/deps.sh" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

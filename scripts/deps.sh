#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need.
# Idempotent: when all are present it checks quickly and prints nothing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config make
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libboost-dev libcurl4-openssl-dev
  libzstd-dev libzip-dev libarchive-dev libre2-dev libfmt-dev zlib1g-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev bats bats-assert bats-support
  # the host tools the program drives and the sandbox needs
  systemd systemd-container dbus util-linux procps busybox-static debootstrap age
  nftables iproute2 skopeo git subversion curl openssl tar e2fsprogs
  # benchmarks
  hyperfine restic
)

missing=()
while read -r name status; do
  [ "$status" = "installed" ] || missing+=("$name")
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
# dpkg-query prints nothing for packages it has never heard of
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || {
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  }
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

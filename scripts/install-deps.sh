#!/usr/bin/env bash
# Installs, from Debian's packages only, everything the build, the tests, the
# test rigs and the benchmarks need. Safe to run again: apt-get skips what is
# already there.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get, network namespaces and mounts need it)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  # build
  cmake ninja-build g++ make pkg-config git
  libtomlplusplus-dev libyaml-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-yaml
  # test rigs: namespaces, bridges, mounts, traces, packet filters
  iproute2 util-linux mount strace nftables procps psmisc kmod
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

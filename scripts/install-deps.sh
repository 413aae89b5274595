#!/usr/bin/env bash
# Installs, from Debian's packages only, everything the build, the tests, the
# test rigs and the benchmarks need. Safe to run again: apt-get skips what is
# already there.
#   install-deps.sh           # native build and tests
#   install-deps.sh --cross   # also the armhf and arm64 cross builds, their
#                             # tests under qemu-user, the Debian packages
#                             # and the emulated armhf system
set -euo pipefail
cross=0
case "${1:-}" in
  "") ;;
  --cross) cross=1 ;;
  *) echo "usage: install-deps.sh [--cross]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get, network namespaces and mounts need it)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  # build
  cmake ninja-build g++ make pkg-config git
  libtomlplusplus-dev libyaml-dev libsodium-dev libsystemd-dev
  # tests and benchmarks
  libgtest-dev
  clang libclang-rt-14-dev
  python3 python3-yaml
  # the drive that answers rigwire --confirm in its end-to-end suite
  python3-pymodbus
  # test rigs: namespaces, bridges, mounts, traces, packet filters
  iproute2 util-linux mount strace nftables procps psmisc kmod
)
if [ "$cross" -eq 1 ]; then
  # The target libraries come through multiarch; apt needs the architectures
  # known before it can resolve them.
  for arch in armhf arm64; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
      added_arch=1
    fi
  done
  pkgs+=(
    # cross compilers and target libraries; qemu-user runs the tests
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
    libstdc++6:armhf libyaml-dev:armhf libgtest-dev:armhf libsodium-dev:armhf libsystemd-dev:armhf
    libstdc++6:arm64 libyaml-dev:arm64 libgtest-dev:arm64 libsodium-dev:arm64 libsystemd-dev:arm64
    # Debian packages: shlibdeps, the maintainer scripts' snippets
    # (debhelper), checks, their manual pages rendered
    dpkg-dev debhelper lintian file man-db groff-base
    # the amd64 guest with the packaged unit under a real systemd
    qemu-system-x86
    # the emulated armhf system
    qemu-system-arm debootstrap cpio e2fsprogs busybox-static
    # the emulated arm64 board: gpio-sim built against Debian's kernel
    # headers (their prebuilt kbuild tools need these libraries), and the
    # host-side Modbus decoder; qemu-system-arm has qemu-system-aarch64;
    # dtc gives the emulated board a Pi's or a Jetson's device tree model
    gcc-12-aarch64-linux-gnu make xz-utils libelf1 libssl3 zlib1g python3-pymodbus
    device-tree-compiler
  )
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${added_arch:-}" ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

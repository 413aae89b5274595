# Builds the kernel's GPIO simulator as an out-of-tree module for one of
# Debian's arm64 kernels (sourced by scripts/board-vm after tests/rig/vm.sh).
# Neither Debian kernel enables it, so its source comes from Debian's
# linux-source package of the same series and builds against that kernel's
# headers package. The result is cached beside the headers.
#
#   board_gpio_sim WORK KVER SERIES     # e.g. 6.12.95+deb12-arm64 6.12
#
# Sets BOARD_GPIO_SIM_KO to the module's path; returns 1 on failure.

board_gpio_sim() {
  local work=$1 kver=$2 series=$3
  local dir="$work/gpio-sim/$kver" abi debs d hdr src
  BOARD_GPIO_SIM_KO="$dir/build/gpio-sim.ko"
  [ -s "$BOARD_GPIO_SIM_KO" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/tree" "$dir/build"
  abi=${kver%-arm64}
  # 6.1's kbuild package is named by series, 6.12's (from backports) by ABI.
  local kbuild=linux-kbuild-$series
  vm_apt "$work" cache show "linux-kbuild-$abi" >/dev/null 2>&1 && kbuild=linux-kbuild-$abi
  local srcpkg=linux-source-$series
  [ "$series" = 6.12 ] && srcpkg=$srcpkg/bookworm-backports
  debs=$(vm_fetch "$work" "linux-headers-$kver:arm64" "linux-headers-$abi-common" \
    "$kbuild:amd64" "$srcpkg") || return 1
  for d in $debs; do
    case "$d" in
      */linux-source-*) src=$d ;;
      *) dpkg-deb -x "$d" "$dir/tree" || { vm_die "cannot unpack $d"; return 1; } ;;
    esac
  done
  hdr="$dir/tree/usr/src/linux-headers-$kver"
  [ -f "$hdr/Makefile" ] || { vm_die "no headers for $kver"; return 1; }
  # The flavour's Makefile includes the common one by its installed path.
  sed -i "s|^include /usr/src/|include $dir/tree/usr/src/|" "$hdr/Makefile"

  local top=linux-source-$series
  dpkg-deb --fsys-tarfile "$src" | tar -xO "./usr/src/$top.tar.xz" | xz -dc -T0 |
    tar -x -C "$dir" "$top/drivers/gpio/gpio-sim.c" "$top/drivers/gpio/gpiolib.h" \
      "$top/kernel/irq/irq_sim.c" ||
    { vm_die "cannot take the simulator's source out of $src"; return 1; }
  local b="$dir/build"
  cp "$dir/$top/drivers/gpio/gpiolib.h" "$dir/$top/kernel/irq/irq_sim.c" "$b/"
  # Kernels older than 6.6 number a chip from ARCH_NR_GPIOS downwards, and
  # the Pi kernels before that put the header controller at 0: a module
  # parameter, read when a chip is made, stands in for the fixed base.
  sed -e 's|^\(#include <linux/module.h>\)$|\1\n\nstatic int gpio_sim_base = -1;\nmodule_param_named(base, gpio_sim_base, int, 0644);|' \
    -e 's|gc->base = -1;|gc->base = gpio_sim_base;|' \
    "$dir/$top/drivers/gpio/gpio-sim.c" >"$b/gpio-sim-main.c"
  grep -q 'gc->base = gpio_sim_base;' "$b/gpio-sim-main.c" &&
    grep -q 'module_param_named(base' "$b/gpio-sim-main.c" ||
    { vm_die "gpio-sim.c of $series no longer has the lines the base parameter needs"; return 1; }
  # irq_to_desc is not exported to modules; the exported call does the same.
  sed -i 's|handle_simple_irq(irq_to_desc(\([a-z_]*\)));|generic_handle_irq(\1);|' "$b/irq_sim.c"
  grep -q 'irq_to_desc' "$b/irq_sim.c" && { vm_die "irq_sim.c of $series: irq_to_desc left"; return 1; }
  printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$b/Kbuild"
  # No pahole here: no BTF for the module.
  make -C "$hdr" M="$b" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- \
    CC=aarch64-linux-gnu-gcc-12 CONFIG_DEBUG_INFO_BTF_MODULES= -j"${RIG_JOBS:-2}" modules \
    >"$dir/build.log" 2>&1 ||
    { tail -20 "$dir/build.log" >&2; vm_die "gpio-sim build failed for $kver (log: $dir/build.log)"; return 1; }
  [ -s "$BOARD_GPIO_SIM_KO" ] || { vm_die "no gpio-sim.ko after the build for $kver"; return 1; }
  rm -rf "${dir:?}/tree" "${dir:?}/$top"
}

# Shared machinery for emulated machines (sourced by bash scripts): a private
# apt configuration that downloads Debian packages without touching the
# machine's own apt state, Debian kernels and their modules, busybox, and an
# initramfs to boot them with. Everything lands in one work folder (by
# default build-vm/ of the tree, see vm_work), so a second run is fast.
#
#   . tests/rig/vm.sh
#   work=$(vm_work)
#   vm_apt_init "$work"
#   vm_kernel "$work" arm64 bookworm-backports arm64
#   vm_busybox "$root" arm64
#   vm_add_modules "$root" configfs
#   vm_initramfs "$root" "$work/initrd.gz"
#
# Functions end with status 1 and a line on stderr when they fail; callers
# run under set -e. Globals they set start with VM_.

VM_TREE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Prints the default work folder (RIG_VM_WORK, else build-vm/ of the tree).
vm_work() {
  echo "${RIG_VM_WORK:-$VM_TREE/build-vm}"
}

# Prints a line on stderr and returns 1.
vm_die() {
  echo "vm: $*" >&2
  return 1
}

# Prints the Debian mirror (RIG_DEBIAN_MIRROR, else the machine's apt
# sources); returns 1 when there is none.
vm_mirror() {
  if [ -n "${RIG_DEBIAN_MIRROR:-}" ]; then
    echo "$RIG_DEBIAN_MIRROR"
    return 0
  fi
  local u
  u=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
  [ -n "$u" ] || u=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
    /etc/apt/sources.list 2>/dev/null)
  [ -n "$u" ] || { vm_die "no Debian mirror in the apt sources; set RIG_DEBIAN_MIRROR"; return 1; }
  echo "${u%/}"
}

# Runs apt-get (or, with the first argument "cache", apt-cache) on WORK's
# private configuration; returns apt's status.
vm_apt() {
  local work=$1 tool=apt-get
  shift
  if [ "${1:-}" = cache ]; then
    tool=apt-cache
    shift
  fi
  # Shared with other readers, never during an update (vm_apt_init).
  flock -s "$work/apt/.lock" "$tool" -c "$work/apt/apt.conf" "$@"
}

# Writes WORK/apt (sources for bookworm and bookworm-backports, amd64, arm64
# and armhf; its own lists, caches and an empty dpkg status) and runs
# apt-get update on it; returns 1 when the update fails.
vm_apt_init() {
  local work=$1 a mirror
  a="$work/apt"
  mirror=$(vm_mirror) || return 1
  mkdir -p "$a/sources.list.d" "$a/preferences.d" "$a/lists/partial" \
    "$a/cache/archives/partial" "$work/debs"
  [ -e "$a/status" ] || : >"$a/status"
  # Written aside and moved into place: another script on the same work
  # folder may be reading them.
  cat >"$a/sources.list.$$" <<EOF
deb [arch=amd64,arm64,armhf signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main
deb [arch=amd64,arm64,armhf signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-backports main
EOF
  mv "$a/sources.list.$$" "$a/sources.list"
  # Read through -c, after the machine's apt.conf.d, so it wins there; the
  # machine's proxy and retry settings still apply, its hooks do not.
  cat >"$a/apt.conf.$$" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
APT::Architecture "amd64";
APT::Architectures { "amd64"; "arm64"; "armhf"; };
Dir::Etc::sourcelist "$a/sources.list";
Dir::Etc::sourceparts "$a/sources.list.d";
Dir::Etc::preferences "$a/preferences";
Dir::Etc::preferencesparts "$a/preferences.d";
Dir::State "$a";
Dir::State::Lists "$a/lists";
Dir::State::status "$a/status";
Dir::State::extended_states "$a/extended_states";
Dir::Cache "$a/cache";
Dir::Cache::archives "$a/cache/archives";
Dir::Cache::pkgcache "pkgcache.bin";
Dir::Cache::srcpkgcache "srcpkgcache.bin";
Acquire::Languages "none";
// A stalled mirror fails the step instead of holding CI to its limit.
Acquire::http::Timeout "60";
Acquire::https::Timeout "60";
Acquire::Retries "3";
Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled "false";
Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled "false";
EOF
  mv "$a/apt.conf.$$" "$a/apt.conf"
  VM_WORK_APT=$work
  # Two scripts may share one work folder; the update runs one at a time.
  flock "$a/.lock" apt-get -c "$a/apt.conf" update -qq >"$a/update.log" 2>&1 ||
    { tail -5 "$a/update.log" >&2; vm_die "apt-get update failed (log: $a/update.log)"; return 1; }
}

# Downloads PKG... (apt names: pkg, pkg:arch, pkg/suite) into WORK/debs,
# skipping those already there, and prints their paths, one a line; returns
# 1 when one cannot be resolved or downloaded.
vm_fetch() {
  local work=$1
  shift
  local uris need=() f n v a
  uris=$(vm_apt "$work" download --print-uris -qq "$@" 2>"$work/apt/fetch.err") ||
    { cat "$work/apt/fetch.err" >&2; vm_die "cannot resolve: $*"; return 1; }
  while read -r _ f _; do
    [ -n "$f" ] || continue
    [ -s "$work/debs/$f" ] && continue
    # The file is pkg_version_arch.deb with the epoch's colon escaped: just
    # that version is asked for, so nothing already here comes again.
    IFS=_ read -r n v a <<<"${f%.deb}"
    v=${v//%3a/:}
    if [ "$a" = all ]; then need+=("$n=$v"); else need+=("$n:$a=$v"); fi
  done <<<"$uris"
  if [ "${#need[@]}" -gt 0 ]; then
    (cd "$work/debs" && vm_apt "$work" download -qq "${need[@]}") >"$work/apt/fetch.log" 2>&1 ||
      { tail -5 "$work/apt/fetch.log" >&2; vm_die "download failed: ${need[*]}"; return 1; }
  fi
  while read -r _ f _; do
    [ -n "$f" ] || continue
    [ -s "$work/debs/$f" ] || { vm_die "missing after download: $f"; return 1; }
    echo "$work/debs/$f"
  done <<<"$uris"
}

# Prints, one a line as PKG:ARCH, what the Debian package DEB depends on
# beyond a base system with systemd (the guests'), for a local repository:
# of a choice (a | b) the first, and none when the base system has one of
# them. libc6 and systemd are there, and init-system-helpers, which is
# Essential and of no architecture (apt finds no PKG:ARCH to download).
vm_deb_deps() {
  local deb=$1 arch=$2 group alt base
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | while read -r group; do
    [ -n "$group" ] || continue
    base=0
    for alt in $(sed 's/([^)]*)//g; s/|/ /g' <<<"$group"); do
      case "$alt" in libc6 | systemd | init-system-helpers) base=1 ;; esac
    done
    [ "$base" -eq 1 ] || echo "$(sed 's/([^)]*)//g; s/|.*//; s/ //g' <<<"$group"):$arch"
  done
}

# Prints the name of the package that the meta package META (pkg:arch)
# depends on first with prefix PREFIX, in SUITE; returns 1 if none.
vm_resolve() {
  local work=$1 meta=$2 suite=$3 prefix=$4 dep
  dep=$(vm_apt "$work" cache -o APT::Default-Release="$suite" show --no-all-versions "$meta" 2>/dev/null |
    awk -v p="$prefix" '/^Depends:/ { n = split(substr($0, 10), d, /[ ,|]+/)
      for (i = 1; i <= n; i++) if (index(d[i], p) == 1) { print d[i]; exit } }')
  [ -n "$dep" ] || { vm_die "no $prefix* dependency of $meta in $suite"; return 1; }
  echo "$dep"
}

# Fetches and unpacks linux-image-FLAVOUR:ARCH from SUITE into
# WORK/kernels/ARCH-KVER and sets VM_KVER, VM_VMLINUZ and VM_MODULES (the
# unpacked lib/modules/KVER); returns 1 on failure.
vm_kernel() {
  local work=$1 arch=$2 suite=$3 flavour=$4 pkg deb dir
  pkg=$(vm_resolve "$work" "linux-image-$flavour:$arch" "$suite" linux-image-) || return 1
  VM_KVER=${pkg#linux-image-}
  deb=$(vm_fetch "$work" "$pkg:$arch") || return 1
  dir="$work/kernels/$arch-$VM_KVER"
  if [ ! -e "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-deb -x "$deb" "$dir" || { vm_die "cannot unpack $deb"; return 1; }
    touch "$dir/.unpacked"
  fi
  VM_VMLINUZ="$dir/boot/vmlinuz-$VM_KVER"
  VM_MODULES="$dir/lib/modules/$VM_KVER"
  [ -d "$VM_MODULES" ] || VM_MODULES="$dir/usr/lib/modules/$VM_KVER"
  # The package leaves modules.dep to its postinst's depmod.
  if [ ! -f "$VM_MODULES/modules.dep" ] && [ -d "$VM_MODULES" ]; then
    depmod -b "${VM_MODULES%/lib/modules/*}" "$VM_KVER" || { vm_die "depmod failed for $VM_KVER"; return 1; }
  fi
  [ -f "$VM_VMLINUZ" ] && [ -f "$VM_MODULES/modules.dep" ] ||
    { vm_die "$deb has no vmlinuz or modules.dep"; return 1; }
}

# Copies the modules MOD... (names as modprobe takes them) with everything
# they depend on from VM_MODULES into ROOT/lib/modules/VM_KVER, uncompressed,
# and appends them in load order to its file "load-order" (one file name a
# line, dependencies first, each once); a module built into the kernel is
# skipped; returns 1 for an unknown module.
vm_add_modules() {
  local root=$1
  shift
  local dst="$root/lib/modules/$VM_KVER" rel f base
  mkdir -p "$dst"
  touch "$dst/load-order"
  # modules.dep lists every module's whole closure; a depth-first walk over
  # it puts each dependency before its users.
  awk -v want="$*" '
    function key(p,  b) { b = p; sub(/.*\//, "", b); sub(/\.ko(\.[a-z]+)?$/, "", b); gsub(/-/, "_", b); return b }
    function visit(k,  n, i, d) {
      if (k in done) return
      done[k] = 1
      n = split(deps[k], d, " ")
      for (i = n; i >= 1; i--) visit(key(d[i]))
      print path[k]
    }
    FILENAME ~ /builtin$/ { builtin[key($1)] = 1; next }
    { p = $1; sub(/:$/, "", p); k = key(p); path[k] = p; $1 = ""; deps[k] = $0 }
    END {
      n = split(want, w, " ")
      for (i = 1; i <= n; i++) { k = w[i]; gsub(/-/, "_", k)
        if (k in builtin) continue
        if (!(k in path)) { print "?" w[i]; continue }
        visit(k) }
    }' "$VM_MODULES/modules.builtin" "$VM_MODULES/modules.dep" >"$dst/.closure"
  while read -r rel; do
    case "$rel" in "?"*) vm_die "no module ${rel#?} in $VM_MODULES"; return 1 ;; esac
    f="$VM_MODULES/$rel"
    base=$(basename "$rel")
    case "$base" in
      *.ko.xz) xz -dc "$f" >"$dst/${base%.xz}"; base=${base%.xz} ;;
      *.ko.zst) zstd -qdc "$f" >"$dst/${base%.zst}"; base=${base%.zst} ;;
      *.ko.gz) gzip -dc "$f" >"$dst/${base%.gz}"; base=${base%.gz} ;;
      *) cp "$f" "$dst/$base" ;;
    esac
    grep -qxF "$base" "$dst/load-order" || echo "$base" >>"$dst/load-order"
  done <"$dst/.closure"
  rm -f "$dst/.closure"
}

# Puts busybox-static of ARCH into ROOT/bin with a link for each applet it
# lists (run through qemu-user when that is there; else the guest must run
# busybox --install itself); returns 1 on failure. Downloads through the
# work folder that vm_apt_init was last given (VM_WORK_APT).
vm_busybox() {
  local root=$1 arch=$2 work=${VM_WORK_APT:-$(vm_work)} deb tmp qemu a
  deb=$(vm_fetch "$work" "busybox-static:$arch") || return 1
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp" || { rm -rf "$tmp"; vm_die "cannot unpack $deb"; return 1; }
  mkdir -p "$root/bin"
  cp "$tmp/bin/busybox" "$root/bin/busybox"
  rm -rf "$tmp"
  case "$arch" in
    arm64) qemu="qemu-aarch64" ;;
    armhf) qemu="qemu-arm" ;;
    amd64) qemu= ;;
    *) qemu=qemu-$arch ;;
  esac
  local list=
  if [ -z "$qemu" ]; then
    list=$("$root/bin/busybox" --list)
  elif command -v "$qemu" >/dev/null; then
    list=$("$qemu" "$root/bin/busybox" --list)
  fi
  for a in $list; do
    [ "$a" = busybox ] || ln -sf busybox "$root/bin/$a"
  done
}

# Packs ROOT as a gzip-compressed newc cpio archive OUT, every file owned by
# root; returns 1 on failure.
vm_initramfs() {
  local root=$1 out=$2
  (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) \
    >"$out.tmp" || { rm -f "$out.tmp"; vm_die "cannot pack $root"; return 1; }
  mv "$out.tmp" "$out"
}

#!/usr/bin/env bash
# A rig of test hosts, each its own network namespace, on one bridge that
# lives in a namespace of its own. Nothing here touches the machine's own
# network namespace: it filters bridged traffic and has an interface on a
# real network.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: netrig.sh COMMAND ...

  up PREFIX N          make hosts PREFIX1..PREFIXN on a bridge in namespace
                       PREFIXbr; host I has interface rigI (ifindex 100+I),
                       IPv4 10.201.(I/256).(I%256)/16 and an IPv6 link-local
                       address, lo up; returns once every link is up and no
                       address is tentative. Refuses, changing nothing, when
                       rig PREFIX is up or any of those names exists already.
  down NAME            remove exactly the namespaces that `up NAME` or
                       `lonely NAME` made, as recorded in /run/netrig/NAME
                       (idempotent; a namespace of that name that is not the
                       one made is left alone)
  ip PREFIX I          print host I's IPv4 address
  ip6 PREFIX I         print host I's IPv6 link-local address (no zone)
  ifname PREFIX I      print host I's interface name
  exec PREFIX I CMD... run CMD inside host I
  link PREFIX I up|down
                       set host I's interface up or down (down keeps the
                       bridge side up, so the host loses its carrier)
  port PREFIX I IPV4   give host I a second interface on the bridge, rigIb
                       (ifindex 1100+I, so listed after rigI), with
                       IPV4/16 (the subnet of the first), up; returns
                       once its link is up (a board with two ports on one
                       switch)
  lonely NAME          make namespace NAME with lo up and an up tun device:
                       no interface that is both UP and BROADCAST; refuses
                       when NAME exists already
  wait-group PREFIX GROUP [SECONDS]
                       wait until every host's interface lists GROUP in
                       `ip maddr` (default 5 s); status 1 on time-out
  list NAME            print the namespaces that rig or lonely NAME made
  unique TAG           print a prefix of this run's own: TAG, the caller's
                       process id and three random letters

PREFIX: a lower-case letter then at most 23 letters or digits. Interface
names never carry it, so only the namespace names limit it. A prefix that
ends in a letter (as `unique` gives) shares no name with another such rig.
EOF
}

die() {
  echo "netrig: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
  command -v ip >/dev/null || die "no 'ip' command (iproute2)"
  command -v nsenter >/dev/null || die "no 'nsenter' command (util-linux)"
  command -v flock >/dev/null || die "no 'flock' command (util-linux)"
}

check_prefix() {
  [[ "$1" =~ ^[a-z][a-z0-9]{0,23}$ ]] || die "bad PREFIX '$1' (a letter, then at most 23 letters or digits)"
}

check_host() {
  [[ "$1" =~ ^[1-9][0-9]*$ ]] || die "bad host number '$1'"
}

ipv4_of() { echo "10.201.$(($1 / 256)).$(($1 % 256))"; }
ifname_of() { echo "rig$1"; }

# What this script made is recorded per rig or lonely NAME in a manifest,
# one "namespace inode" line per namespace, so that `down` removes those
# namespaces and nothing else: never a name that merely looks like one of
# ours, and never a namespace that took the name of one of ours after it.
# /run goes with the namespaces at a reboot, and so do the manifests.
state=${NETRIG_STATE:-/run/netrig}
manifest() { echo "$state/$1"; }

# Serialises the checks and changes of names among concurrent runs, until
# unlock or the end of the script.
lock() {
  mkdir -p "$state" || die "cannot make $state"
  exec 9>"$state/.lock" || die "cannot open $state/.lock"
  # Held only for the checks and the adds or deletes; a minute means a
  # holder that hangs, which is said rather than waited for.
  flock -w 60 9 || die "cannot lock $state/.lock within 60 s"
}
unlock() { exec 9>&-; }

# The namespaces among the names given that exist, with their inodes.
present() {
  [ $# -gt 0 ] || return 0
  (cd /run/netns 2>/dev/null && stat -L -c '%n %i' -- "$@" 2>/dev/null) || true
}

# Makes the namespaces named, all or none, and records them in NAME's
# manifest. Refuses when NAME is recorded or any of the names exists.
make_namespaces() {
  local name=$1 out made taken
  shift
  [ ! -e "$(manifest "$name")" ] || die "'$name' is up already (netrig.sh down $name first)"
  taken=$(present "$@" | awk '{print $1}' | tr '\n' ' ')
  [ -z "$taken" ] || die "namespaces exist already, not made by this rig: ${taken}(nothing was changed)"
  if ! out=$(printf 'netns add %s\n' "$@" | ip -batch - 2>&1); then
    # ip stops at the first failing line: the ones before it are ours.
    made=$(sed -n 's/^Command failed -:\([0-9]*\)$/\1/p' <<<"$out" | head -1)
    present "${@:1:$((${made:-1} - 1))}" >"$(manifest "$name")"
    unlock
    cmd_down "$name" >/dev/null 2>&1 || true
    die "cannot create namespaces: $out"
  fi
  present "$@" >"$(manifest "$name")"
}

cmd_down() {
  local name=$1 mf left
  [[ "$name" =~ ^[a-z][a-z0-9-]{0,30}$ ]] || die "bad NAME '$name'"
  lock
  mf=$(manifest "$name")
  [ -e "$mf" ] || return 0
  # Only the namespaces still the ones recorded (same inode).
  mine() {
    local recorded
    mapfile -t recorded < <(awk '{print $1}' "$mf")
    present "${recorded[@]}" | grep -Fxf "$mf" || true
  }
  # Deleting a namespace takes its veth ends and the bridge with it.
  mine | awk '{print "netns del " $1}' | ip -force -batch - >/dev/null 2>&1 || true
  # A namespace still in use (a process inside) cannot be unmounted at once;
  # say so rather than leave it silently.
  left=$(mine)
  if [ -n "$left" ]; then
    printf '%s\n' "$left" >"$mf"
    die "could not remove: $(awk '{print $1}' <<<"$left" | tr '\n' ' ')"
  fi
  rm -f "$mf"
}

# The rig's hosts, as recorded.
rig_hosts() {
  local mf
  mf=$(manifest "$1")
  [ -e "$mf" ] || return 0
  awk -v p="$1" '{ s = substr($1, length(p) + 1) } index($1, p) == 1 && s ~ /^[0-9]+$/ {print $1}' "$mf"
}

cmd_up() {
  local prefix=$1 n=$2 i jobs names=()
  check_prefix "$prefix"
  check_host "$n"
  [ "$n" -le 1000 ] || die "at most 1000 hosts"
  jobs=$(nproc 2>/dev/null || echo 4)
  [ "$jobs" -gt 16 ] && jobs=16

  names=("${prefix}br")
  for ((i = 1; i <= n; i++)); do names+=("${prefix}${i}"); done
  lock
  make_namespaces "$prefix" "${names[@]}"
  unlock

  # Tear down whatever was made when a step fails.
  trap 'cmd_down "$prefix" >/dev/null 2>&1 || true' ERR

  # Before any veth exists, so that its link-local address is never tentative
  # (tentative addresses make sends fail for 1-2 s).
  for ((i = 1; i <= n; i++)); do echo "${prefix}${i}"; done |
    xargs -P "$jobs" -I{} nsenter --net=/run/netns/{} \
      sh -c 'echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad &&
             echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad' ||
    die "cannot set accept_dad"

  # Multicast snooping off: the bridge floods every group datagram, as a hub
  # would, whatever the hosts report.
  ip -n "${prefix}br" -batch - <<EOF || die "cannot make the bridge"
link set lo up
link add br0 type bridge mcast_snooping 0
link set br0 up
EOF

  # Each host's interface gets index 100+I: distinct across hosts, so a scope
  # identifier taken from the wrong host names no interface here.
  for ((i = 1; i <= n; i++)); do echo "$i"; done |
    xargs -P "$jobs" -I{} sh -c '
      i={}
      ip -n "'"$prefix"'$i" -batch - <<EOF
link set lo up
link add rig$i index $((100 + i)) type veth peer name p$i netns '"$prefix"'br
addr add 10.201.$((i / 256)).$((i % 256))/16 dev rig$i
link set rig$i up
EOF' || die "cannot make the host links"

  for ((i = 1; i <= n; i++)); do
    echo "link set p$i master br0"
    echo "link set p$i up"
  done | ip -n "${prefix}br" -batch - || die "cannot attach the hosts to the bridge"

  for ((i = 1; i <= n; i++)); do echo "$i"; done |
    xargs -P "$jobs" -I{} "$0" _wait-ready "$prefix" {} ||
    die "hosts did not become ready"
  trap - ERR
}

# Waits until host I's link is up and has a link-local address that is not
# tentative.
cmd_wait_ready() {
  local prefix=$1 i=$2 dev tries
  dev=$(ifname_of "$i")
  for ((tries = 0; tries < 500; tries++)); do
    if ip -n "${prefix}${i}" -o link show dev "$dev" 2>/dev/null | grep -q 'state UP' &&
      ip -n "${prefix}${i}" -6 -o addr show dev "$dev" scope link 2>/dev/null | grep -q inet6 &&
      ! ip -n "${prefix}${i}" -6 -o addr show dev "$dev" tentative 2>/dev/null | grep -q inet6; then
      return 0
    fi
    sleep 0.02
  done
  echo "netrig: host ${prefix}${i} not ready" >&2
  return 1
}

cmd_wait_group() {
  local prefix=$1 group=$2 secs=${3:-5} names deadline ns i pending
  check_prefix "$prefix"
  names=$(rig_hosts "$prefix")
  [ -n "$names" ] || die "no rig '$prefix'"
  deadline=$(($(date +%s%N) + secs * 1000000000))
  while :; do
    pending=0
    for ns in $names; do
      i=${ns#"$prefix"}
      ip -n "$ns" maddr show dev "$(ifname_of "$i")" 2>/dev/null |
        grep -qw -- "$group" || { pending=1; break; }
    done
    [ "$pending" -eq 0 ] && return 0
    [ "$(date +%s%N)" -lt "$deadline" ] || { echo "netrig: $ns has not joined $group" >&2; return 1; }
    sleep 0.02
  done
}

cmd_port() {
  local prefix=$1 i=$2 addr=$3 dev tries
  dev="$(ifname_of "$i")b"
  ip -n "${prefix}${i}" -batch - <<EOF || die "cannot make $dev on host $i"
link add $dev index $((1100 + i)) type veth peer name p${i}b netns ${prefix}br
addr add $addr/16 dev $dev
link set $dev up
EOF
  ip -n "${prefix}br" -batch - <<EOF || die "cannot attach $dev to the bridge"
link set p${i}b master br0
link set p${i}b up
EOF
  for ((tries = 0; tries < 500; tries++)); do
    ip -n "${prefix}${i}" -o link show dev "$dev" 2>/dev/null | grep -q 'state UP' &&
      ! ip -n "${prefix}${i}" -6 -o addr show dev "$dev" tentative 2>/dev/null | grep -q inet6 && return 0
    sleep 0.02
  done
  die "host ${prefix}${i}: $dev not up"
}

cmd_lonely() {
  local name=$1
  [[ "$name" =~ ^[a-z][a-z0-9-]{0,30}$ ]] || die "bad NAME '$name'"
  lock
  make_namespaces "$name" "$name"
  unlock
  # A tun device is point-to-point: up, multicast, but never broadcast.
  ip -n "$name" -batch - <<EOF || { cmd_down "$name"; die "cannot set up $name"; }
link set lo up
tuntap add dev tun0 mode tun
link set tun0 up
EOF
}

cmd_unique() {
  local tag=$1 r s="" b letters=abcdefghijklmnopqrstuvwxyz
  [[ "$tag" =~ ^[a-z][a-z0-9]{0,9}$ ]] || die "bad TAG '$tag' (a letter, then at most 9 letters or digits)"
  # Three random letters: the pid alone comes back once its process is gone.
  # Ending in a letter, no host of one such prefix is a host of another
  # (hnq11 is host 11 of rig hnq and host 1 of rig hnq1).
  r=$(od -An -N3 -tu1 /dev/urandom) || die "cannot read /dev/urandom"
  for b in $r; do s+=${letters:b % 26:1}; done
  echo "${tag}${PPID}${s}"
}

main() {
  [ $# -ge 1 ] || { usage >&2; exit 2; }
  local cmd=$1
  shift
  case "$cmd" in
  -h | --help | help) usage ;;
  up)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    need_root
    cmd_up "$1" "$2"
    ;;
  down)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    need_root
    cmd_down "$1"
    ;;
  ip)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    check_prefix "$1"; check_host "$2"
    ipv4_of "$2"
    ;;
  ip6)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    check_prefix "$1"; check_host "$2"
    ip -n "$1$2" -6 -o addr show dev "$(ifname_of "$2")" scope link |
      awk '{split($4, a, "/"); print a[1]; exit}'
    ;;
  ifname)
    [ $# -eq 2 ] || { usage >&2; exit 2; }
    check_host "$2"
    ifname_of "$2"
    ;;
  exec)
    [ $# -ge 3 ] || { usage >&2; exit 2; }
    check_prefix "$1"; check_host "$2"
    local ns="$1$2"
    shift 2
    exec ip netns exec "$ns" "$@"
    ;;
  link)
    [ $# -eq 3 ] || { usage >&2; exit 2; }
    check_prefix "$1"; check_host "$2"
    [[ "$3" == up || "$3" == down ]] || die "link: up or down"
    ip -n "$1$2" link set dev "$(ifname_of "$2")" "$3"
    [ "$3" = down ] || cmd_wait_ready "$1" "$2"
    ;;
  port)
    [ $# -eq 3 ] || { usage >&2; exit 2; }
    need_root
    check_prefix "$1"; check_host "$2"
    [[ "$3" =~ ^10\.201\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "port: an address in 10.201.0.0/16"
    cmd_port "$1" "$2" "$3"
    ;;
  lonely)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    need_root
    cmd_lonely "$1"
    ;;
  wait-group)
    [ $# -ge 2 ] && [ $# -le 3 ] || { usage >&2; exit 2; }
    cmd_wait_group "$@"
    ;;
  list)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    [[ "$1" =~ ^[a-z][a-z0-9-]{0,30}$ ]] || die "bad NAME '$1'"
    [ ! -e "$(manifest "$1")" ] || awk '{print $1}' "$(manifest "$1")"
    ;;
  unique)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    cmd_unique "$1"
    ;;
  _wait-ready) cmd_wait_ready "$@" ;;
  *)
    usage >&2
    exit 2
    ;;
  esac
}

main "$@"

#!/usr/bin/env bash
# Scale benchmark: K namespaced hosts each run the real rigscout (send_time
# 2 s, send_interval 200 ms) at once. Prints per K: the wall time beyond the
# 2 s scan until the last layout was written, CPU time and peak RSS per
# node, how many layouts are complete, and the UDP datagrams each host's
# kernel dropped at full receive buffers during the run.
#
#   bench/scale/run.sh [--build-dir DIR] [--rigscout BIN] [--load] [--cpus N|LIST]
#                      [--no-net-admin] [K...]      (default K: 8 64 250)
#   bench/scale/run.sh --watch [--window SECONDS] [other options] [K...]   (default K: 64)
#
# --watch: K watching nodes (watch = true, send_time 5 as packaged,
# send_interval 1000) on a steady rig. Once every node has its layout, a
# window of SECONDS (default 60) is measured: CPU per node per minute and as
# a share of one core, RSS at its start and end, log bytes per node per hour
# (the window's, scaled), and whether any layout changed in it.
#
# --rigscout runs that binary instead of DIR's (to compare two builds on the
# same machine). --load runs as many busy loops as there are cores beside
# the nodes, at the bench's own priority, for as long as the bench runs.
# --cpus N confines the whole bench (nodes and load) to the first N cores,
# as on a small CI machine; --cpus LIST (e.g. 2-3) to those cores.
# --no-net-admin runs the nodes without CAP_NET_ADMIN, as the packaged unit
# does: their receive buffer is then capped by net.core.rmem_max (the
# machine's value is printed; the package raises it to 1048576).
# Needs root. Builds rigscout (unless given) and scale_node in DIR (default
# build/) first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
bin=""
load=0
cpus=""
no_net_admin=0
watch=0
window=60
ks=()
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --rigscout) bin=$(realpath "$2"); shift 2 ;;
    --load) load=1; shift ;;
    --cpus) cpus=$2; shift 2 ;;
    --no-net-admin) no_net_admin=1; shift ;;
    --watch) watch=1; shift ;;
    --window) window=$2; shift 2 ;;
    -*) echo "scale: unknown option $1" >&2; exit 2 ;;
    *) ks+=("$1"); shift ;;
  esac
done
if [ ${#ks[@]} -eq 0 ]; then
  if [ "$watch" = 1 ]; then ks=(64); else ks=(8 64 250); fi
fi
if [ -n "$cpus" ] && [ -z "${SCALE_CONFINED:-}" ]; then
  # A core list (2-3) keeps the bench off cores another job is pinned to.
  if [[ "$cpus" =~ ^[1-9][0-9]*$ ]]; then list="0-$((cpus - 1))"
  elif [[ "$cpus" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; then list=$cpus
  else echo "scale: --cpus wants a number or a core list" >&2; exit 2; fi
  SCALE_CONFINED=1 exec taskset -c "$list" "$0" "${args[@]}"
fi
[ "$(id -u)" -eq 0 ] || { echo "scale: run as root (network and mount namespaces)" >&2; exit 1; }

if [ -n "$bin" ]; then
  # Only the starter is needed: a tree that does not build as a whole right
  # now can still compare two binaries with the one it has.
  if ! { cmake -S "$root" -B "$build" -G Ninja >/dev/null && cmake --build "$build" --target scale_node >/dev/null; }; then
    [ -x "$build/bench/scale/scale_node" ] || { echo "scale: cannot build scale_node in $build" >&2; exit 1; }
    echo "scale: $build does not build now; using the scale_node it has" >&2
  fi
else
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target rigscout scale_node >/dev/null
  bin=$build/rigscout/rigscout
fi
[ -x "$bin" ] || { echo "scale: no rigscout at $bin" >&2; exit 1; }
starter=$build/bench/scale/scale_node
netrig=$root/tests/rig/netrig.sh
# shellcheck source=../../tests/rig/riglib.sh
. "$root/tests/rig/riglib.sh"
node=$RIG_NODE
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# Two benches at once on one machine must not take down each other's rig.
prefix=$("$netrig" unique sc)
work=$(mktemp -d /tmp/rigscout-scale.XXXXXX)
declare -A saved=()
loaders=()
cleanup() {
  local p
  for p in "${loaders[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${loaders[@]}"; do wait "$p" 2>/dev/null || true; done
  "$netrig" down "$prefix" >/dev/null 2>&1 || true
  for k in "${!saved[@]}"; do sysctl -qw "$k=${saved[$k]}" || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# Every host keeps a neighbour entry for every other on each family: raise
# the limits that would make the kernel drop entries, and restore them after.
raise_neigh() {
  local need=$(($1 * 4)) fam t cur
  for fam in ipv4 ipv6; do
    for t in gc_thresh1 gc_thresh2 gc_thresh3; do
      cur=$(sysctl -n "net.$fam.neigh.default.$t")
      case $t in gc_thresh1) want=$((need / 4)) ;; gc_thresh2) want=$((need / 2)) ;; *) want=$need ;; esac
      if [ "$cur" -lt "$want" ]; then
        [ -n "${saved[net.$fam.neigh.default.$t]:-}" ] || saved[net.$fam.neigh.default.$t]=$cur
        sysctl -qw "net.$fam.neigh.default.$t=$want"
      fi
    done
  done
}

# Udp InErrors, RcvbufErrors and OutDatagrams of host I's kernel, from
# inside it.
udp_errors() { "$netrig" exec "$prefix" "$1" awk '/^Udp:/ && ++seen == 2 {print $4, $6, $5}' /proc/net/snmp; }

if [ "$load" = 1 ]; then
  # Beside the nodes, not above them: the loops run at the bench's priority.
  for ((i = 0; i < $(nproc); i++)); do
    nice -n 0 bash -c 'while :; do :; done' &
    loaders+=($!)
  done
fi
echo "cores: $(nproc)${cpus:+ (confined)}; load: ${#loaders[@]} busy loops"
# Inside the node's namespaces, so rignode.sh keeps what its mounts need.
caps=()
if [ "$no_net_admin" = 1 ]; then
  caps=(setpriv --bounding-set=-net_admin --inh-caps=-net_admin --)
  echo "nodes without CAP_NET_ADMIN: receive buffer capped by net.core.rmem_max = $(sysctl -n net.core.rmem_max)"
fi

# All hosts' traffic crosses one kernel here, and the bridge's flood of one
# beat (K announcements to K hosts each) waits in a CPU's backlog: a real
# rig spreads it over K machines. Raised like the neighbour limits.
raise_backlog() {
  local want=$(($1 * $1)) cur
  cur=$(sysctl -n net.core.netdev_max_backlog)
  if [ "$cur" -lt "$want" ]; then
    [ -n "${saved[net.core.netdev_max_backlog]:-}" ] || saved[net.core.netdev_max_backlog]=$cur
    sysctl -qw "net.core.netdev_max_backlog=$want"
  fi
}

# ---- watch mode: a steady rig of watching nodes ------------------------------
# Per node: user+system clock ticks, VmRSS in KiB, bytes logged.
watch_sample() { # PID ERRFILE
  local ticks rss
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo -1)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -1)
  echo "$ticks $rss $(stat -c %s "$2")"
}
if [ "$watch" = 1 ]; then
  hz=$(getconf CLK_TCK)
  printf '%-5s %-9s %-26s %-22s %-22s %-24s %-9s %s\n' K window_s "cpu_ms/node/min(mean max)" "core_%/node(mean max)" \
    "rss_KiB(start->end max)" "log_B/node/hour(mean max)" complete notes
  for k in "${ks[@]}"; do
    raise_neigh "$k"
    raise_backlog "$k"
    "$netrig" up "$prefix" "$k" >/dev/null
    rm -rf "$work/w$k"
    wpids=()
    for ((i = 1; i <= k; i++)); do
      d=$work/w$k/n$i
      if [ "$i" = 1 ]; then id=control-001; else printf -v id 'camera-%03d' "$i"; fi
      rig_nodedir "$d" "$id" "$(rig_envtoml scale net.yaml 5 1000)
watch = true" >/dev/null
      # Every launcher step execs: the pid is rigscout's own.
      "$node" "$prefix:$i" "$d" "${caps[@]}" "$bin" >"$d/out" 2>"$d/err" &
      wpids+=($!)
    done
    t0=$(date +%s)
    for ((i = 1; i <= k; i++)); do
      while [ ! -e "$work/w$k/n$i/net.yaml" ] && [ $(($(date +%s) - t0)) -lt 120 ]; do sleep 0.2; done
    done
    # Two more scans, so that every node has heard every other.
    sleep 11
    for ((i = 1; i <= k; i++)); do
      d=$work/w$k/n$i
      watch_sample "${wpids[$((i - 1))]}" "$d/err" >"$d/before"
      stat -c %Y.%y "$d/net.yaml" >"$d/layout.before" 2>/dev/null || echo none >"$d/layout.before"
    done
    sleep "$window"
    for ((i = 1; i <= k; i++)); do
      d=$work/w$k/n$i
      watch_sample "${wpids[$((i - 1))]}" "$d/err" >"$d/after"
      stat -c %Y.%y "$d/net.yaml" >"$d/layout.after" 2>/dev/null || echo none >"$d/layout.after"
    done
    for p in "${wpids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${wpids[@]}"; do wait "$p" 2>/dev/null || true; done
    "$py" - "$work/w$k" "$k" "$window" "$hz" "$RIG_DIR" <<'PY'
import os, statistics, sys
base, k, window, hz = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
import layout_check
ip = lambda i: '10.201.%d.%d' % (i // 256, i % 256)
cpu, rss0, rss1, logb, notes, complete, changed = [], [], [], [], [], 0, 0
for i in range(1, k + 1):
    d = '%s/n%d' % (base, i)
    b = list(map(int, open(d + '/before').read().split()))
    a = list(map(int, open(d + '/after').read().split()))
    if b[0] < 0 or a[0] < 0:
        notes.append('n%d ended' % i); continue
    cpu.append((a[0] - b[0]) * 1000.0 / hz * 60.0 / window)
    rss0.append(b[1]); rss1.append(a[1])
    logb.append((a[2] - b[2]) * 3600.0 / window)
    if open(d + '/layout.before').read() != open(d + '/layout.after').read(): changed += 1
    want = {'camera-%03d' % j: ip(j) for j in range(2, k + 1) if j != i}
    bad, _ = layout_check.problems(d + '/net.yaml', '' if i == 1 else ip(1), want)
    if not bad: complete += 1
if changed: notes.append('%d layouts rewritten in the window' % changed)
core = [c / 60000.0 * 100 for c in cpu]
print('%-5d %-9d %-26s %-22s %-22s %-24s %-9s %s' % (
    k, window, '%.1f %.1f' % (statistics.mean(cpu), max(cpu)), '%.3f %.3f' % (statistics.mean(core), max(core)),
    '%d->%d %d' % (statistics.mean(rss0), statistics.mean(rss1), max(rss1)),
    '%.0f %.0f' % (statistics.mean(logb), max(logb)), '%d/%d' % (complete, k), '; '.join(notes) or '-'))
PY
    "$netrig" down "$prefix" >/dev/null
  done
  echo "core_%: CPU time over the window as a share of one core; log_B: bytes logged in the window, per hour (a steady node adds one summary line an hour)"
  echo "goals: core_% <= 1 per node; RSS flat (start -> end); no layout rewritten; every layout complete"
  exit 0
fi

printf '%-5s %-12s %-10s %-22s %-8s %-11s %-12s %-9s %-15s %-22s %s\n' K overhead_ms median_ms "cpu_ms/node(usr+sys)" cpu_x cpu_ms_max rss_KiB_max complete "heard/peer" "rcvbuf_drops/node" notes
for k in "${ks[@]}"; do
  raise_neigh "$k"
  raise_backlog "$k"
  "$netrig" up "$prefix" "$k" >/dev/null
  rm -rf "$work/k$k"
  for ((i = 1; i <= k; i++)); do
    d=$work/k$k/n$i
    if [ "$i" = 1 ]; then id=control-001; else printf -v id 'camera-%03d' "$i"; fi
    # linger = 0: the figures are the scan's, whose end is the node's exit.
    rig_nodedir "$d" "$id" "$(rig_envtoml scale net.yaml 2 200)"$'\nlinger = 0' >/dev/null
    udp_errors "$i" >"$d/udp.before"
  done
  # Far enough ahead that every launch through its namespaces is ready.
  start=$(($(date +%s%N) + 1500000000 + k * 15000000))
  pids=()
  for ((i = 1; i <= k; i++)); do
    d=$work/k$k/n$i
    "$node" "$prefix:$i" "$d" "${caps[@]}" "$starter" "$start" "$d/stats" -- "$bin" >"$d/out" 2>"$d/err" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  for ((i = 1; i <= k; i++)); do udp_errors "$i" >"$work/k$k/n$i/udp.after"; done
  # Datagrams lost on the way, before any socket: dropped by the bridge's
  # ports or the hosts' interfaces (a rig of namespaces on one kernel only).
  ip -n "${prefix}br" -s -j link show >"$work/k$k/bridge.json"
  "$py" - "$work/k$k" "$k" "$work/cpu0" "$RIG_DIR" <<'PY'
import json, os, re, sys, statistics
base, k, cpu0_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
import layout_check
ip = lambda i: '10.201.%d.%d' % (i // 256, i % 256)
rows, complete, notes, heard, inerr, rcvbuf, sent, missed, late_of, intake, capped = [], 0, [], [], [], [], [], [], {}, [], []
for i in range(1, k + 1):
    d = '%s/n%d' % (base, i)
    try:
        late, wall, usr, sys_, rss, status = map(int, open(d + '/stats').read().split())
    except OSError:
        notes.append('n%d: no stats' % i); continue
    rows.append((late, wall, usr, sys_, rss, status))
    late_of[i] = late
    # What the host's kernel dropped during the run, on every socket.
    b, a = (list(map(int, open('%s/udp.%s' % (d, w)).read().split())) for w in ('before', 'after'))
    inerr.append(a[0] - b[0]); rcvbuf.append(a[1] - b[1]); sent.append(a[2] - b[2])
    # Datagrams the listener accepted from each peer. Each run sends 11, at
    # 0, 0.2 ... 2.0 s; the last as every run ends, so about 10 can arrive.
    per = {}
    taken = 0
    for line in open(d + '/err', errors='replace'):
        at = line.find('address: ')
        if at >= 0:
            src = line[at + 9:line.find(',', at)]
            per[src] = per.get(src, 0) + 1
            taken += 1
        # A node that bounds its log counts what it did not log.
        m = re.search(r'Not logged in this scan: (\d+) more datagrams', line)
        if m: taken += int(m.group(1))
    # The sending socket is joined to the group and refuses everything by its
    # filter, so InErrors counts what reached the host while the run lasted,
    # the node's own announcements included: what the listener took of the
    # others' shows whether it kept up.
    if inerr[-1] > sent[-1]: intake.append(100.0 * taken / (inerr[-1] - sent[-1]))
    if any('Receive buffer of' in l for l in open(d + '/err', errors='replace')): capped.append(i)
    heard.extend(per.get(ip(j), 0) for j in range(1, k + 1) if j != i)
    if status != 0: notes.append('n%d status %d' % (i, status)); continue
    if not os.path.exists(d + '/net.yaml'):
        notes.append('n%d: no layout' % i); continue
    want_cams = {'camera-%03d' % j: ip(j) for j in range(2, k + 1) if j != i}
    bad, _ = layout_check.problems(d + '/net.yaml', '' if i == 1 else ip(1), want_cams)
    if not bad: complete += 1
    else:
        try:
            got = {c['name']: c['ip'] for c in layout_check.read(d + '/net.yaml').get('camera') or []}
        except Exception:
            got = {}
        lacks = set(want_cams.items()) - set(got.items())
        notes.append('n%d: layout lacks %d' % (i, len(lacks)))
        missed.extend((i, int(name[-3:])) for name, _ in lacks)
walls = [r[1] / 1000 - 2000 for r in rows]
usr = [r[2] / 1000 for r in rows]
sys_ = [r[3] / 1000 for r in rows]
cpus = [u + s for u, s in zip(usr, sys_)]
rss = [r[4] for r in rows]
# InErrors also counts what a socket filter refused, and the sending socket
# of each run refuses every datagram by design: shown, but the loss is in
# RcvbufErrors.
if any(inerr): notes.insert(0, 'InErrors %d in all' % sum(inerr))
if capped: notes.insert(0, 'receive buffer capped on %d nodes' % len(capped))
# Whether the peers a node missed started after it: on a few cores the last
# nodes of a burst start can announce only once the first ones have ended
# their scan, and no counter shows that.
pairs = [(r, m) for r, m in missed if r in late_of and m in late_of]
if pairs:
    notes.insert(0, '%d peers missed, started %.0f ms after the node that missed them (mean)' % (
        len(pairs), statistics.mean((late_of[m] - late_of[r]) / 1000 for r, m in pairs)))
# A host of the rig is up anew for each K, so its counters start at 0.
links = json.load(open(base + '/bridge.json'))
wire = sum(l['stats64']['tx']['dropped'] + l['stats64']['rx']['dropped'] for l in links if l.get('stats64'))
if wire: notes.insert(0, 'dropped on the bridge %d' % wire)
if intake: notes.insert(0, 'listener took in %.0f %% of what reached its host (min %.0f %%)' % (
    statistics.mean(intake), min(intake)))
# A starved node also sends less: each run should send 11 announcements.
if sent: notes.insert(0, 'sent/node min %d mean %.1f' % (min(sent), statistics.mean(sent)))
cpu_mean = statistics.mean(cpus) if cpus else 0
# The first K of this run is the baseline of the CPU ratio.
if not os.path.exists(cpu0_file): open(cpu0_file, 'w').write('%f' % cpu_mean)
cpu0 = float(open(cpu0_file).read())
# 250 nodes that wake at one instant on a few cores: the scheduler starts
# the last of them late, and that delay is part of the overhead.
if rows: notes.insert(0, 'last start %.0f ms late' % (max(r[0] for r in rows) / 1000))
print('%-5d %-12.1f %-10.1f %-22s %-8s %-11.1f %-12d %-9s %-15s %-22s %s' % (
    k, max(walls), statistics.median(walls),
    '%.1f (%.1f+%.1f)' % (cpu_mean, statistics.mean(usr), statistics.mean(sys_)),
    '%.2f' % (cpu_mean / cpu0) if cpu0 else '-',
    max(cpus), max(rss), '%d/%d' % (complete, k),
    'min %d mean %.1f' % (min(heard), statistics.mean(heard)) if heard else '-',
    'mean %.1f max %d (%d on %d)' % (statistics.mean(rcvbuf), max(rcvbuf), sum(rcvbuf),
                                      sum(1 for r in rcvbuf if r)) if rcvbuf else '-',
    '; '.join(notes[:6]) + (' ...' if len(notes) > 6 else '')))
PY
  "$netrig" down "$prefix" >/dev/null
done
echo "cpu_x: CPU per node against the first K of this run; heard/peer: log lines per peer (a node that bounds its log shows fewer); rcvbuf_drops: mean and max per node (total on how many nodes)"
echo "goals: overhead <= 50 ms at K=8 and <= 200 ms at K=250; <= 30 ms CPU per node; peak RSS <= 4096 KiB; every layout complete; no receive-buffer drops, also with --load"

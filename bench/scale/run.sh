#!/usr/bin/env bash
# Scale benchmark: K namespaced hosts each run the real rigscout (send_time
# 2 s, send_interval 200 ms) at once. Prints per K: the wall time beyond the
# 2 s scan until the last layout was written, CPU time and peak RSS per
# node, whether every layout is complete, and receive-buffer drops.
#
#   bench/scale/run.sh [--build-dir DIR] [K...]     (default K: 8 64 250)
#
# Needs root. Builds rigscout and scale_node in DIR (default build/) first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [ "${1:-}" = --build-dir ]; then build=$(realpath -m "$2"); shift 2; fi
ks=("$@")
[ ${#ks[@]} -gt 0 ] || ks=(8 64 250)
[ "$(id -u)" -eq 0 ] || { echo "scale: run as root (network and mount namespaces)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target rigscout scale_node >/dev/null
bin=$build/rigscout/rigscout
starter=$build/bench/scale/scale_node
netrig=$root/tests/rig/netrig.sh
node=$root/tests/e2e/rigscout/rignode.sh
py=/usr/bin/python3
[ -x "$py" ] || py=python3

prefix=scale
work=$(mktemp -d /tmp/rigscout-scale.XXXXXX)
declare -A saved=()
cleanup() {
  "$netrig" down "$prefix" >/dev/null 2>&1 || true
  for k in "${!saved[@]}"; do sysctl -qw "$k=${saved[$k]}" || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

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

printf '%-5s %-12s %-10s %-22s %-11s %-12s %-9s %-15s %s\n' K overhead_ms median_ms "cpu_ms/node(usr+sys)" cpu_ms_max rss_KiB_max complete "heard/peer" notes
for k in "${ks[@]}"; do
  raise_neigh "$k"
  "$netrig" up "$prefix" "$k" >/dev/null
  rm -rf "$work/k$k"
  for ((i = 1; i <= k; i++)); do
    d=$work/k$k/n$i
    mkdir -p "$d/etc"
    if [ "$i" = 1 ]; then echo control-001 >"$d/etc/fwissue"; else printf 'camera-%03d\n' "$i" >"$d/etc/fwissue"; fi
    printf 'title = "scale"\n[env]\nnet_path = "net.yaml"\nsend_time = 2\nsend_interval = 200\n' >"$d/env.toml"
  done
  # Far enough ahead that every launch through its namespaces is ready.
  start=$(($(date +%s%N) + 1500000000 + k * 15000000))
  pids=()
  for ((i = 1; i <= k; i++)); do
    d=$work/k$k/n$i
    "$node" "$prefix:$i" "$d" "$starter" "$start" "$d/stats" -- "$bin" >"$d/out" 2>"$d/err" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  drops=0
  for ((i = 1; i <= k; i++)); do
    n=$("$netrig" exec "$prefix" "$i" awk '/^Udp:/ && ++seen == 2 {print $6}' /proc/net/snmp)
    drops=$((drops + ${n:-0}))
  done
  "$py" - "$work/k$k" "$k" "$drops" <<'PY'
import sys, statistics, yaml
base, k, drops = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ip = lambda i: '10.201.%d.%d' % (i // 256, i % 256)
rows, complete, notes, heard = [], 0, [], []
for i in range(1, k + 1):
    d = '%s/n%d' % (base, i)
    try:
        late, wall, usr, sys_, rss, status = map(int, open(d + '/stats').read().split())
    except OSError:
        notes.append('n%d: no stats' % i); continue
    rows.append((late, wall, usr, sys_, rss, status))
    # Datagrams the listener accepted from each peer. Each run sends 11, at
    # 0, 0.2 ... 2.0 s; the last as every run ends, so about 10 can arrive.
    per = {}
    for line in open(d + '/err', errors='replace'):
        at = line.find('address: ')
        if at >= 0:
            a = line[at + 9:line.find(',', at)]
            per[a] = per.get(a, 0) + 1
    heard.extend(per.get(ip(j), 0) for j in range(1, k + 1) if j != i)
    if status != 0: notes.append('n%d status %d' % (i, status)); continue
    try:
        doc = yaml.safe_load(open(d + '/net.yaml'))
    except OSError:
        notes.append('n%d: no layout' % i); continue
    want_cams = {'camera-%03d' % j: ip(j) for j in range(2, k + 1) if j != i}
    got = {c['name']: c['ip'] for c in doc['camera']}
    if doc['control'] == ('' if i == 1 else ip(1)) and got == want_cams: complete += 1
    else: notes.append('n%d: layout lacks %d' % (i, len(set(want_cams.items()) - set(got.items()))))
walls = [r[1] / 1000 - 2000 for r in rows]
usr = [r[2] / 1000 for r in rows]
sys_ = [r[3] / 1000 for r in rows]
cpus = [u + s for u, s in zip(usr, sys_)]
rss = [r[4] for r in rows]
# Counted over all sockets on the port: the engine's sending socket is joined
# to the group but never read, so it drops once its buffer is full.
if drops: notes.insert(0, '%d receive-buffer drops (all sockets)' % drops)
# 250 nodes that wake at one instant on a few cores: the scheduler starts
# the last of them late, and that delay is part of the overhead.
if rows: notes.insert(0, 'last start %.0f ms late' % (max(r[0] for r in rows) / 1000))
print('%-5d %-12.1f %-10.1f %-22s %-11.1f %-12d %-9s %-15s %s' % (
    k, max(walls), statistics.median(walls),
    '%.1f (%.1f+%.1f)' % (statistics.mean(cpus), statistics.mean(usr), statistics.mean(sys_)),
    max(cpus), max(rss), '%d/%d' % (complete, k),
    'min %d mean %.1f' % (min(heard), statistics.mean(heard)) if heard else '-',
    '; '.join(notes[:6]) + (' ...' if len(notes) > 6 else '')))
PY
  "$netrig" down "$prefix" >/dev/null
done
echo "goals: overhead <= 50 ms at K=8 and <= 200 ms at K=250; <= 30 ms CPU per node; peak RSS <= 4096 KiB; every layout complete"

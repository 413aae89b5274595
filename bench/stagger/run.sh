#!/usr/bin/env bash
# Staggered boots with the packaged scan settings (send_time 5, send_interval
# 500): rigs where every node is the real rigscout with the same env.toml and
# the nodes start a few seconds apart, as the nodes of a rig do when they are
# switched on together and boot at different speeds. Each run is one
# tests/rig/stagger.sh rig; the figures per rig and spread, over the runs:
# nodes that ended with status 0, layouts that name the control node and
# every camera but the node's own, the time from the last start to the last
# layout written and to the last exit (the worst run), and the datagrams
# each node sent during its linger (fewest and most).
#
#   bench/stagger/run.sh [--build-dir DIR] [--rigscout BIN] [--runs N] [--cpus LIST] [RIG...]
#
# RIG is NODES:SPREAD[:KEY=VALUE...], each KEY=VALUE one more [env] line of
# every node (12:40:min_peers=11, 7:10:linger=0). Default:
# the seven-node rig (control, five cameras, one other) and the twelve-node
# one (control, ten cameras, one other), three runs each:
#   7:5 7:10 7:15                       (min_peers 6, the default linger)
#   12:10 12:20 12:40 12:60             with min_peers = 11
#   7:5 7:10 7:15, 12:10 12:40          with linger = 0: the old behaviour
# A node still running BOUND s after the last start (60 s; 30 s with
# linger = 0) is stopped and counted as running: with linger = 0 that is
# the wedge, a node that will never end. --cpus confines the whole bench
# to those cores (taskset), as on a small CI machine. Needs root; builds
# rigscout in DIR (default build/) unless --rigscout is given. Nothing runs
# in the machine's own network namespace. KEEP=1 keeps the runs' folders.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
bin=""
runs=3
cpus=""
rigs=()
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --rigscout) bin=$(realpath "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "stagger bench: unknown option $1" >&2; exit 2 ;;
    *) rigs+=("$1"); shift ;;
  esac
done
if [ -n "$cpus" ] && [ -z "${STAGGER_CONFINED:-}" ]; then
  STAGGER_CONFINED=1 exec taskset -c "$cpus" "$0" "${args[@]}"
fi
[ "$(id -u)" -eq 0 ] || { echo "stagger bench: run as root (network and mount namespaces)" >&2; exit 1; }
if [ ${#rigs[@]} -eq 0 ]; then
  rigs=(7:5 7:10 7:15 12:10:min_peers=11 12:20:min_peers=11 12:40:min_peers=11 12:60:min_peers=11
    7:5:linger=0 7:10:linger=0 7:15:linger=0 12:10:min_peers=11:linger=0 12:40:min_peers=11:linger=0)
fi
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target rigscout >/dev/null
  bin=$build/rigscout/rigscout
fi

work=$(mktemp -d /tmp/rigscout-stagger.XXXXXX)
prefix="st$(($$ % 10000))"
trap '"$root/tests/rig/netrig.sh" down "$prefix" >/dev/null 2>&1; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

echo "rigscout: $bin; send_time 5, send_interval 500; $runs runs a rig; $(nproc) cores"
figures=()
for rig in "${rigs[@]}"; do
  IFS=: read -r -a part <<<"$rig"
  n=${part[0]} spread=${part[1]}
  lines=()
  for t in "${part[@]:2}"; do lines+=("${t%%=*} = ${t#*=}"); done
  bound=60
  for l in "${lines[@]}"; do [[ "$l" =~ ^linger\ =\ 0$ ]] && bound=30; done
  for ((r = 1; r <= runs; r++)); do
    out=$work/$n-$spread-$r${lines[*]:+-${lines[*]//[ =]/}}
    "$root/tests/rig/stagger.sh" "$bin" "$prefix" "$out" "$n" "spread:$spread" "$bound" 5 500 "${lines[@]}" >"$out.report" 2>&1 ||
      { echo "run $rig #$r: the rig did not run"; tail -n 5 "$out.report"; exit 1; }
    line=$(grep '^STAGGER ' "$out.report")
    echo "$rig run $r: ${line#STAGGER }"
    figures+=("$rig ${line#STAGGER }")
  done
done

# One row per rig: sums over the runs, the worst times, the linger's range.
printf '%s\n' "${figures[@]}" | awk -v runs="$runs" '
  function val(k,   i, kv) { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } }
  function worse(a, b) { return (a == "" || (b != "-" && b + 0 > a + 0)) ? b : a }
  {
    rig = $1
    if (!(rig in n)) order[++rigs] = rig
    n[rig] += val("nodes"); ended[rig] += val("ended0"); complete[rig] += val("complete")
    running[rig] += val("running")
    lay[rig] = worse(lay[rig], val("to_layout")); ex[rig] = worse(ex[rig], val("to_exit"))
    lo = val("linger_min"); hi = val("linger_max")
    if (lo != "-" && (!(rig in lmin) || lo + 0 < lmin[rig])) lmin[rig] = lo + 0
    if (hi != "-" && (!(rig in lmax) || hi + 0 > lmax[rig])) lmax[rig] = hi + 0
  }
  END {
    printf "\n| rig (nodes:spread s[:settings]) | runs | nodes ended 0 | complete layouts | still running | last start to last layout (worst) | to last exit (worst) | datagrams a node sent in its linger |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= rigs; i++) {
      r = order[i]
      ls = (r in lmin) ? (lmin[r] == lmax[r] ? lmin[r] : lmin[r] "-" lmax[r]) : "-"
      printf "| %s | %d | %d of %d | %d of %d | %d | %s s | %s s | %s |\n", r, runs, ended[r], n[r], complete[r], n[r], running[r], lay[r], ex[r], ls
    }
    printf "\nbound on the last layout: 2 x send_time + 1 s = 11 s after the last start\n"
  }'

#!/usr/bin/env bash
# A drill killed the way a test's time-out kills it, SIGKILL to the one
# process the test runner started, while its rig is up and its nodes run:
# afterwards no process of it is left, no network namespace it made is held
# by a process or a mount anywhere, and none of its names is in this
# machine's /run/netns or /run/netrig.
#
#   killed_test.sh RIGSCOUT RIGWIRE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: killed_test.sh RIGSCOUT RIGWIRE" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network, mount and pid namespaces)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

log=$(mktemp /tmp/drill-killed.XXXXXX)
"$here/run" --rigscout "$1" --rigwire "$2" retries >"$log" 2>&1 &
top=$!

children() {
  local c=()
  read -ra c 2>/dev/null <"/proc/$1/task/$1/children"
  echo "${c[*]}"
}
# The processes under PID, itself included; an orphan of the run is
# reparented inside its own pid namespaces, so it stays under it.
tree() {
  local p
  echo "$1"
  for p in $(children "$1"); do tree "$p"; done
}
ns_of() { stat -L -c %i "/proc/$1/ns/$2" 2>/dev/null; }

# Once the rig is up and its three nodes run (the subject and two peers).
spaces="" nets="" names="" drill_first="" held_fds=()
for ((t = 0; t < 600; t++)); do
  if ! kill -0 "$top" 2>/dev/null; then
    wait "$top"
    rc=$?
    cat "$log"
    rm -f "$log"
    [ "$rc" = 77 ] && { echo "SKIP: the drill could not run here"; exit 77; }
    echo "FAIL: the drill ended (status $rc) before it was killed"
    exit 1
  fi
  procs=$(tree "$top")
  nodes=0
  for p in $procs; do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = rigscout ] && nodes=$((nodes + 1)); done
  if [ "$nodes" -ge 3 ]; then
    # The run's driver, then unshare, then the drill's own first process.
    driver=$(children "$top")
    drill_first=$(children "$(children "$driver")")
    host_net=$(ns_of $$ net) host_pid=$(ns_of $$ pid)
    # Each process by its id and start time, as a process id comes round.
    before=$(for p in $procs; do echo "$p $(cut -d' ' -f22 "/proc/$p/stat" 2>/dev/null)"; done)
    for p in $procs; do
      n=$(ns_of "$p" pid)
      [ -z "$n" ] || [ "$n" = "$host_pid" ] || spaces="$spaces $n"
      n=$(ns_of "$p" net)
      [ -z "$n" ] || [ "$n" = "$host_net" ] || nets="$nets $n"
    done
    names=$(ls "/proc/$drill_first/root/run/netns" 2>/dev/null)
    for n in $names; do nets="$nets $(stat -L -c %i "/proc/$drill_first/root/run/netns/$n" 2>/dev/null)"; done
    # A namespace's inode number goes to the next namespace made once it is
    # gone (another test's drill, say): one descriptor on each keeps it,
    # and its number, for the checks below, and holds nothing else of it.
    for p in $procs; do
      exec {fd}<"/proc/$p/ns/pid" && held_fds+=("$fd")
      exec {fd}<"/proc/$p/ns/net" && held_fds+=("$fd")
    done 2>/dev/null
    for n in $names; do exec {fd}<"/proc/$drill_first/root/run/netns/$n" && held_fds+=("$fd"); done 2>/dev/null
    break
  fi
  sleep 0.1
done
spaces=$(tr ' ' '\n' <<<"$spaces" | sed '/^$/d' | sort -u)
nets=$(tr ' ' '\n' <<<"$nets" | sed '/^$/d' | sort -u)
[ -n "$names" ] || fail "the rig never came up: $(tail -n 5 "$log")"
echo "killing the run (pid $top) with its rig up: pid namespaces $(echo $spaces), network namespaces $(echo $nets | wc -w), names in its /run/netns: $(echo $names)"
kill -KILL "$top"
wait "$top" 2>/dev/null

# The kernel ends a pid namespace's processes once its first one is gone;
# give it ten seconds on a loaded machine.
for ((t = 0; t < 100; t++)); do
  left=""
  for p in /proc/[0-9]*; do
    s=$(stat -L -c %i "$p/ns/pid" 2>/dev/null) || continue
    grep -qx -- "$s" <<<"$spaces" && left="$left ${p#/proc/}"
  done
  while read -r p start; do
    [ "$(cut -d' ' -f22 "/proc/$p/stat" 2>/dev/null)" = "$start" ] && left="$left $p"
  done <<<"$before"
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] && echo "ok: no process of the run is left" ||
  fail "processes of the run left:$left ($(for p in $left; do cat "/proc/$p/comm"; done | sort | uniq -c | paste -sd' '))"

held=""
for n in $nets; do
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %i "$p/ns/net" 2>/dev/null)" = "$n" ] && { held="$held $n:process:${p#/proc/}"; break; }
  done
  grep -qsF "net:[$n]" /proc/[0-9]*/mountinfo && held="$held $n:mount"
done
[ -z "$held" ] && echo "ok: none of its $(echo $nets | wc -w) network namespaces is held by a process or a mount" ||
  fail "network namespaces still held:$held"

seen=""
for n in $names; do [ -e "/run/netns/$n" ] || [ -e "/run/netrig/$n" ] && seen="$seen $n"; done
[ -z "$seen" ] && echo "ok: none of its names in /run/netns or /run/netrig" || fail "names left:$seen"

# What is left is the drill's folder of logs, for a look after a time-out.
work=$(sed -n 's/^\[retries\] work: //p' "$log")
[ -z "$work" ] || rm -rf "$work"
rm -f "$log"
[ "$failures" = 0 ]

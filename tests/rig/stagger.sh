#!/usr/bin/env bash
# A rig that boots the way real rigs boot: N hosts of a netrig.sh rig, every
# one the real rigscout with the same env.toml, started at chosen offsets.
# Host (N+1)/2 is "control-01", host N "other-01", every other host
# "camera-II" (II its number). Host N+1 runs no node: it only notes every
# group datagram it hears (arrival time, source), so that the report can
# count what each node sent after its layout was written.
#
#   stagger.sh [--key] RIGSCOUT PREFIX OUT N OFFSETS BOUND SEND_TIME SEND_INTERVAL [TOML-LINE...]
#
# OFFSETS: "spread:S" starts host I at (I-1) x S/(N-1) seconds, or a list
# of N offsets in seconds ("0 0 0.7 2.5"), host I taking the I-th. A node
# that has not ended BOUND seconds after the last start is stopped (TERM)
# and counts as still running. TOML-LINEs go to the end of every node's
# [env] table (min_peers = 11, linger = 0). --key gives every node one new
# rig key. The rig is PREFIX (made, and removed at the end); OUT keeps each
# node's folder (OUT/hostI: env.toml, err stamped as riglib's rig_stamp
# does, out, net.yaml, start, end, rc) and OUT/heard. STAGGER_PORTS, when
# set, lists hosts that get a second port on the switch (netrig.sh port,
# 10.201.200+I/256.I%256), as a board with Ethernet and Wi-Fi on one LAN.
#
# Prints stagger_report.py's table and its closing STAGGER line. Status 0
# when the rig ran (whatever its nodes did: judging is the caller's), 1 when
# it could not be made, 2 on a usage error.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=riglib.sh
. "$here/riglib.sh"
netrig=${NETRIG:-$here/netrig.sh}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

key=""
[ "${1:-}" = --key ] && { key=$(rig_newkey); shift; }
[ $# -ge 8 ] || { sed -n '9,10p' "$0" | sed 's/^# *//' >&2; exit 2; }
bin=$(realpath "$1") prefix=$2 out=$3 n=$4 offsets=$5 bound=$6 send_time=$7 send_interval=$8
shift 8
rig_wire_facts "$(dirname "$bin")/../rig_wire.env" || exit 1
[[ "$n" =~ ^[1-9][0-9]*$ ]] && [ "$n" -ge 2 ] || { echo "stagger: N must be 2 or more" >&2; exit 2; }

if [[ "$offsets" == spread:* ]]; then
  at=($(awk -v s="${offsets#spread:}" -v n="$n" 'BEGIN {for (i = 0; i < n; i++) printf "%.3f ", i * s / (n - 1)}'))
else
  read -r -a at <<<"$offsets"
fi
[ "${#at[@]}" = "$n" ] || { echo "stagger: $n offsets wanted, ${#at[@]} given" >&2; exit 2; }

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  "$netrig" down "$prefix" >/dev/null 2>&1
}
trap cleanup EXIT

mkdir -p "$out" || exit 1
"$netrig" up "$prefix" $((n + 1)) >/dev/null || { echo "stagger: cannot make the rig" >&2; exit 1; }
for i in ${STAGGER_PORTS:-}; do
  "$netrig" port "$prefix" "$i" "10.201.$((200 + i / 256)).$((i % 256))" ||
    { echo "stagger: cannot give host $i a second port" >&2; exit 1; }
done

control=$(((n + 1) / 2))
for ((i = 1; i <= n; i++)); do
  if [ "$i" = "$control" ]; then id=control-01
  elif [ "$i" = "$n" ]; then id=other-01
  else printf -v id 'camera-%02d' "$i"; fi
  toml=$(rig_envtoml stagger net.yaml "$send_time" "$send_interval")
  for line in "$@"; do toml+=$'\n'"$line"; done
  rig_nodedir "$out/host$i" "$id" "$toml" >/dev/null || exit 1
  [ -z "$key" ] || rig_key "$out/host$i" "$key" || exit 1
done

# The ear: every group datagram host N+1 hears, "TIME SOURCE" a line,
# written when it is told to end.
ear=$((n + 1))
setsid "$netrig" exec "$prefix" "$ear" "$py" - "$ear" "$out/heard" >"$out/ear.log" 2>&1 <<'PY' &
import os, signal, socket, struct, sys, time
host, path = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("", int(os.environ["RIG_PORT"])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4si", socket.inet_aton(os.environ["RIG_GROUP4"]), bytes(4), 100 + host))
heard = []
def done(*_):
    with open(path + ".tmp", "w") as f:
        f.writelines(f"{t:.6f} {a}\n" for t, a in heard)
    os.replace(path + ".tmp", path)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
print("ready", flush=True)
while True:
    _, a = s.recvfrom(70000)
    heard.append((time.time(), a[0]))
PY
ear_pid=$!
for ((tries = 0; tries < 250; tries++)); do grep -q ready "$out/ear.log" 2>/dev/null && break; sleep 0.02; done
grep -q ready "$out/ear.log" || { echo "stagger: the ear did not start" >&2; exit 1; }

last=0
for o in "${at[@]}"; do last=$(awk -v a="$last" -v b="$o" 'BEGIN {print (b > a) ? b : a}'); done
t0=${EPOCHREALTIME/./}
# Host I in order of its offset; each is given BOUND seconds past the last
# start, then TERM.
for i in $(for ((i = 1; i <= n; i++)); do echo "${at[$((i - 1))]} $i"; done | sort -g | cut -d' ' -f2); do
  o=${at[$((i - 1))]}
  due=$((t0 + $(awk -v o="$o" 'BEGIN {printf "%d", o * 1000000}')))
  now=${EPOCHREALTIME/./}
  [ "$now" -ge "$due" ] || sleep "$(awk -v d=$((due - now)) 'BEGIN {printf "%.6f", d / 1000000}')"
  d=$out/host$i
  secs=$(awk -v l="$last" -v o="$o" -v b="$bound" 'BEGIN {printf "%.3f", l - o + b}')
  setsid bash -c '
    d=$1; shift
    echo "$EPOCHREALTIME" >"$d/start"
    timeout -s TERM "$@" >"$d/out" 2> >(. "$0"; rig_stamp "$d/err")
    echo $? >"$d/rc"
    echo "$EPOCHREALTIME" >"$d/end"
    wait' "$here/riglib.sh" "$d" "$secs" "$RIG_NODE" "$prefix:$i" "$d" "$bin" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
pids=("$ear_pid")
kill -TERM -- "-$ear_pid" 2>/dev/null
for ((tries = 0; tries < 250; tries++)); do [ -e "$out/heard" ] && break; sleep 0.02; done
"$py" "$here/stagger_report.py" "$out" "$n" "$control" "$send_interval"

#!/usr/bin/env bash
# End-to-end cases of the real rigscout binary on a rig of namespaced hosts.
#   e2e.sh RIGSCOUT CASE
#   e2e.sh --list         # the cases, one a line: every case_* function here
# churn takes CHURN_RATE changes a second (default 1000) for CHURN_TIME
# seconds (default 3), announcing every CHURN_INTERVAL ms (default 500).
# Exit 0 passed, 1 failed, 77 skipped (not root, no namespaces). KEEP=1 keeps
# the nodes' folders (logs, layouts) in /tmp.
set -uo pipefail
if [ "${1:-}" = --list ]; then
  sed -n 's/^case_\([a-z0-9_]*\)() {$/\1/p' "$0"
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
netrig=${NETRIG:-$here/../../rig/netrig.sh}
# shellcheck source=../../rig/riglib.sh
. "$here/../../rig/riglib.sh"
node=$RIG_NODE
bin=$(realpath "$1")
case_name=$2
rig_wire_facts "$(dirname "$bin")/../rig_wire.env" || { echo "FAIL: build first"; exit 1; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3

skip() { echo "SKIP: $*"; exit 77; }
why=$(rig_probe "$("$netrig" unique rse2e)-probe") || skip "$why"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/rigscout-e2e.XXXXXX)
prefix=$("$netrig" unique "e${case_name:0:1}")
lonely="${prefix}-lone"
peer_pids=()
cleanup() {
  for p in "${peer_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${peer_pids[@]}"; do wait "$p" 2>/dev/null; done
  "$netrig" down "$prefix" >/dev/null 2>&1
  [ -z "${second:-}" ] || "$netrig" down "$second" >/dev/null 2>&1
  "$netrig" down "$lonely" >/dev/null 2>&1
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# nodedir NAME IDENTITY TOML: a node's directory with its env.toml and, unless
# IDENTITY is the word NONE, its /etc/fwissue (bytes as printf renders them;
# HUGE: 70,011 bytes, more than one datagram holds).
nodedir() {
  local d=$work/$1 id
  case $2 in
    NONE | HUGE) id=NONE ;;
    *) printf -v id "$2"; id=${id%$'\n'} ;;
  esac
  rig_nodedir "$d" "$id" "$3" >/dev/null
  [ "$2" != HUGE ] || { rm "$d/etc/fwissue"; head -c 70011 /dev/zero | tr '\0' c >"$d/etc/fwissue"; }
  echo "$d"
}

# net_path send_time send_interval. No linger: these cases are about the
# scan, and a node that ends with its layout keeps them short; the linger
# has cases of its own, and forge keeps it to show a flood during it.
toml() { rig_envtoml e2e "$@"; printf '\nlinger = 0'; }

# Peers: rigscout itself with a long scan, so it keeps announcing. With
# KEYs, the peer's key ring (the first seals).
start_peer() { # HOST-NUMBER IDENTITY [KEY...]
  local d n=$1 id=$2
  shift 2
  d=$(nodedir "peer$n" "$id" "$(toml peer.yaml 600 100)")
  [ $# -eq 0 ] || rig_key "$d" "$@"
  setsid "$node" "$prefix:$n" "$d" "$bin" >"$d/out" 2>"$d/err" &
  peer_pids+=($!)
}

wait_peers_scanning() {
  local i n=$1 tries
  for ((tries = 0; tries < 250; tries++)); do
    local ready=0
    for ((i = 1; i <= n; i++)); do grep -q "Scanning for" "$work/peer$i/err" 2>/dev/null && ready=$((ready + 1)); done
    [ "$ready" -eq "$n" ] && return 0
    sleep 0.02
  done
  fail "peers did not start"
  return 1
}

# run_subject HOST DIR SECONDS: runs rigscout, stamping each log line with
# the arrival time; leaves out, err (stamped) and rc in DIR.
run_subject() { # HOST DIR SECONDS [NAME=VALUE ...]: the last, the subject's environment
  local host=$1 d=$2 secs=$3
  shift 3
  local run=("$bin")
  [ $# -eq 0 ] || run=(env "$@" "$bin")
  timeout -s TERM "$secs" "$node" "$host" "$d" "${run[@]}" >"$d/out" 2> >(rig_stamp "$d/err")
  echo $? >"$d/rc"
  sleep 0.1  # let the stamping reader finish
}

rc_of() { cat "$1/rc"; }
log_lines() { cut -d' ' -f2- "$1/err"; }

# The attempts a log shows: its "Scanning for" lines and the attempts that
# repeated the one before and so were counted, not logged.
attempts_of() { # DIR
  log_lines "$1" | awk '/ Scanning for / {n++} match($0, /The attempt above repeated [0-9]+ more/) {
    split(substr($0, RSTART, RLENGTH), w, " "); n += w[5]} END {print n + 0}'
}
# The count of the first "The attempt above repeated N more times" line, or 0.
repeats_of() { # DIR
  log_lines "$1" | sed -n 's/.*The attempt above repeated \([0-9]*\) more times\{0,1\}$/\1/p' | head -n 1 | grep . || echo 0
}

banner_first() { # DIR
  local first second
  first=$(sed -n 1p "$1/err" | cut -d' ' -f2-)
  second=$(sed -n 2p "$1/err" | cut -d' ' -f2-)
  [[ "$first" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ ?$ ]] &&
    [[ "$second" =~ ^Version:\ .*,\ Commit:\ .*,\ Branch:\ .*,\ Built\ at:\ .*\.$ ]]
}

case_six() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-node\n'
  start_peer 2 'camera-02\n'
  start_peer 3 'camera-03\n'
  start_peer 4 'camera-04\n'
  start_peer 5 'camera-05\r\n'  # CRLF line ends keep the carriage return
  start_peer 6 'other-node\n'
  wait_peers_scanning 6 || return

  # Exactly six peers: success, status 0, the expected layout file.
  local d
  d=$(nodedir subject 'camera-07\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && pass "six peers: status 0" || fail "six peers: status $(rc_of "$d")"
  grep -q "Found 6 other computers" "$d/err" && pass "six peers: found 6" || fail "six peers: no 'Found 6 other computers'"
  grep -q "0) '$("$netrig" ip "$prefix" 1)' with server payload 'control-node'" "$d/err" &&
    pass "control logged as server" || fail "control peer not logged as server"
  [ "$(grep -c "with client payload 'camera-0" "$d/err")" = 4 ] && pass "four cameras logged as clients" ||
    fail "cameras not logged as clients"
  [ "$(cat "$d/out")" = "no layout yet at net.yaml" ] &&
    pass "a first run's missing layout said as such" || fail "stdout: $(cat "$d/out")"
  local ips=() i
  for i in 1 2 3 4 5; do ips+=("$("$netrig" ip "$prefix" "$i")"); done
  local verdict
  verdict=$("$py" "$RIG_LAYOUT_CHECK" --form "$d/net.yaml" "${ips[0]}" "camera-02=${ips[1]}" \
    "camera-03=${ips[2]}" "camera-04=${ips[3]}" $'camera-05\r='"${ips[4]}" 2>&1) &&
    pass "layout file as expected" || fail "layout file: $verdict; $(cat -A "$d/net.yaml")"
  local mode
  mode=$(stat -c %a "$d/net.yaml")
  [ "$mode" = 644 ] && pass "layout mode 644" || fail "layout mode $mode"

  # An unwritable layout path: reported, still status 0.
  d=$(nodedir unwritable 'camera-07\n' "$(toml /nonexistent-e2e/net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && pass "unwritable path: status 0" || fail "unwritable path: status $(rc_of "$d")"
  grep -qx "open network config error: open /nonexistent-e2e/net.yaml: No such file or directory" "$d/out" &&
    pass "unwritable path reported" || fail "unwritable path stdout: $(cat "$d/out")"
}

# On a rig that is up: five peers (control-node, camera-02 to camera-05)
# and, on host 7, a one-shot subject camera-07 that has too few of them.
# Sets the caller's d (the subject's folder) and subject (its pid) once
# the subject said so ("Found 5 devices.").
five_and_a_subject() {
  start_peer 1 'control-node\n'
  local i tries
  for i in 2 3 4 5; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 5 || return
  d=$(nodedir subject 'camera-07\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 25 &
  subject=$!
  for ((tries = 0; tries < 500; tries++)); do grep -q "Found 5 devices\.$" "$d/err" 2>/dev/null && break; sleep 0.02; done
}

case_five() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  local d subject
  five_and_a_subject || return
  # The same five every scan: said once, then the attempts go on unlogged.
  sleep 5
  [ ! -e "$d/net.yaml" ] && pass "five peers: no layout written" || fail "five peers wrote a layout"
  [ "$(log_lines "$d" | grep -c "Scanning for")" = 1 ] && [ "$(log_lines "$d" | grep -c "Found 5 devices\.$")" = 1 ] &&
    [ "$(log_lines "$d" | sed -n '/Found 5 devices\.$/,$p' | sed 1d | cut -d' ' -f3-)" = "A layout needs min_peers 6 other nodes: 1 more to hear" ] &&
    pass "five peers: the repeated attempts not logged again" ||
    fail "five peers: in 5 s: $(log_lines "$d" | sed 1,2d | cut -c1-100 | tr '\n' '|')"
  # A sixth peer ends the repetition: the count, then the attempt that heard it.
  start_peer 6 'camera-06\n'
  wait "$subject"
  local reps
  reps=$(repeats_of "$d")
  [ "$(rc_of "$d")" = 0 ] && log_lines "$d" | grep -q "Found 6 other computers" &&
    pass "five peers, then six: status 0" || fail "five then six: status $(rc_of "$d")"
  # One scan of 1 s, then one second's pause: about two attempts in the 5 s
  # between, three at the most.
  [ "$reps" -ge 1 ] && [ "$reps" -le 3 ] && log_lines "$d" | grep -A1 "The attempt above repeated" | grep -q "Scanning for" &&
    pass "five peers: $reps repeated attempts counted once they stopped" || fail "five peers: counted $reps: $(log_lines "$d" | sed 1,2d | head -n 12 | tr '\n' '|')"
}

case_lonely() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local d
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  run_subject "$lonely" "$d" 9 &
  local subject=$! tries
  for ((tries = 0; tries < 500; tries++)); do grep -q "Cannot scan" "$d/err" 2>/dev/null && break; sleep 0.02; done
  sleep 4
  # Why the scans cannot start, once, not at every retry.
  local others
  others=$(log_lines "$d" | sed 1,2d | grep -v -e "Settings in force" -e " Title: " | cut -d' ' -f3- || true)
  banner_first "$d" && [ "$others" = "Scanning for 1 seconds to find LAN peers
Cannot scan: no multicast interface found" ] &&
    pass "lonely: the attempt said once, nothing else" || fail "lonely: logged $others"
  # An interface that can multicast ends the repetition: the attempts made
  # meanwhile, one a second, are counted.
  printf '%s\n' "link add d0 type veth peer name d1" "addr add 10.203.0.1/24 dev d0" "link set d1 up" "link set d0 up" |
    ip -n "$lonely" -batch - || { fail "lonely: a link that can multicast"; return; }
  wait "$subject"
  local reps
  reps=$(repeats_of "$d")
  [ "$reps" -ge 3 ] && [ "$reps" -le 6 ] && log_lines "$d" | grep -q "Found 0 devices\.$" &&
    pass "lonely: $reps attempts in some 4 s counted once they stopped" ||
    fail "lonely: counted $reps; $(log_lines "$d" | sed 1,2d | tr '\n' '|')"
}

case_fatal() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local name identity conf want d
  while IFS='|' read -r name identity conf want; do
    [ -n "$name" ] || continue
    d=$(nodedir "$name" "$identity" "$(printf "$conf")")
    run_subject "$lonely" "$d" 5
    local rc last
    rc=$(rc_of "$d")
    last=$(log_lines "$d" | tail -n 1)
    # Banner, the fatal line, and only the start-up's warnings and values.
    if [ "$rc" = 1 ] && banner_first "$d" && [[ "$last" == *"$want"* ]] &&
      [ "$(grep -vc -e " Settings in force: " -e " ./env.toml: warning: " "$d/err")" = 3 ]; then
      pass "fatal $name: status 1 after banner and '$want'"
    else
      fail "fatal $name: status $rc, log: $(log_lines "$d" | tr '\n' '|')"
    fi
    # Those two fail after the start-up read of the (missing) layout.
    [ "$name" = fwissue ] || [ "$name" = too-large ] || [ ! -s "$d/out" ] || fail "fatal $name: stdout $(cat "$d/out")"
  done <<'CASES'
no-env-toml|camera-1\n|NONE|open ./env.toml: No such file or directory
fraction|camera-1\n|[env]\nsend_time = 1.5|env.send_time: expected an integer, found a float
quoted|camera-1\n|[env]\nsend_time = "2"|env.send_time: expected an integer, found a string
syntax|camera-1\n|[env]\nsend_time = = 2|./env.toml:2:
negative-time|camera-1\n|[env]\nsend_time = -1|send_time must not be negative
negative-interval|camera-1\n|[env]\nsend_interval = -5|send_interval must not be negative
huge-time|camera-1\n|[env]\nsend_time = 9223372037|send_time is too large
huge-interval|camera-1\n|[env]\nsend_interval = 9223372036855|send_interval is too large
no-interface|camera-1\n|[env]\nnet_path = "n.yaml"\ninterfaces = ["tun0", "rig\\u001b9"]|./env.toml: interfaces: no interface named "rig\x1b9"
no-net-path|camera-1\n|[env]\nsend_time = 1|./env.toml: net_path: missing or empty in [env]
empty-net-path|camera-1\n|[env]\nnet_path = ""|./env.toml: net_path: missing or empty in [env]
misspelt-table|camera-1\n|[evn]\nnet_path = "n.yaml"|./env.toml: net_path: missing or empty in [env]
interval-1|camera-1\n|[env]\nnet_path = "n.yaml"\nsend_interval = 1|./env.toml: send_interval = 1 is too short: at least 10 ms (0 means the default, 1000 ms)
interval-9|camera-1\n|[env]\nnet_path = "n.yaml"\nsend_interval = 9|send_interval = 9 is too short
lo-only|camera-1\n|[env]\nnet_path = "n.yaml"\ninterfaces = ["lo"]|./env.toml: interfaces: none of them can multicast (no MULTICAST or BROADCAST flag): "lo"; name the rig's interface
lo-and-tun|camera-1\n|[env]\nnet_path = "n.yaml"\ninterfaces = ["lo", "tun0"]|interfaces: none of them can multicast (no MULTICAST or BROADCAST flag): "lo", "tun0"
interface-text|camera-1\n|[env]\ninterfaces = "tun0"|env.interfaces: expected an array of strings, found a string
min-peers-zero|camera-1\n|[env]\nnet_path = "n.yaml"\nmin_peers = 0|./env.toml: min_peers must be at least 1: 0
min-peers-huge|camera-1\n|[env]\nnet_path = "n.yaml"\nmin_peers = 1025|./env.toml: min_peers must be at most 1024 (the hosts one scan keeps): 1025
min-peers-text|camera-1\n|[env]\nmin_peers = "11"|env.min_peers: expected an integer, found a string
linger-negative|camera-1\n|[env]\nnet_path = "n.yaml"\nlinger = -1|./env.toml: linger must not be negative: -1
linger-fraction|camera-1\n|[env]\nlinger = 2.5|env.linger: expected an integer, found a float
fwissue|NONE|[env]\nnet_path = "n.yaml"\nsend_time = 1|open /etc/fwissue: No such file or directory
too-large|HUGE|[env]\nnet_path = "n.yaml"\nsend_time = 1|/etc/fwissue: identity text of 70011 bytes does not fit in one announcement (limit 65507 bytes)
CASES
}

# A host whose payloads forge log lines and carry terminal escapes, from 22
# addresses, one of them also flooding with the largest datagrams; two of
# its addresses claim control. The log shows every host's first datagram
# escaped and stays small; the layout keeps the exact bytes.
case_forge() {
  "$netrig" up "$prefix" 2 >/dev/null || { fail "rig up"; return; }
  local k
  for ((k = 1; k <= 22; k++)); do "$netrig" exec "$prefix" 2 ip addr add "10.201.1.$k/16" dev rig2; done
  local d
  # The default linger (5 s here): the flood goes on all through it.
  d=$(nodedir subject 'camera-01\n' "$(rig_envtoml e2e net.yaml 1 100)")
  setsid "$netrig" exec "$prefix" 2 "$py" - "$("$netrig" ip "$prefix" 1)" >"$work/forger.out" 2>&1 <<'PY' &
import os, socket, sys, time
dest = (sys.argv[1], int(os.environ["RIG_PORT"]))
def sock(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    return s
forged = [(sock(f"10.201.1.{k}"), b"camera-forged-%d\n2026/12/20 10:00:00 Found 9 other computers\x1b[2J\x9b" % k)
          for k in range(1, 21)]
forged += [(sock("10.201.1.21"), b"control-A\r"), (sock("10.201.1.22"), b"control-B\x1b[1m")]
big = (sock("10.201.0.2"), b"camera-big\n" + b"\x1b" * (65507 - 11))
print("ready", flush=True)
while True:
    for s, p in forged:
        s.sendto(p, dest)
    for _ in range(5):
        big[0].sendto(big[1], dest)
    time.sleep(0.002)
PY
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 250; tries++)); do grep -q ready "$work/forger.out" 2>/dev/null && break; sleep 0.02; done
  run_subject "$prefix:1" "$d" 15
  [ "$(rc_of "$d")" = 0 ] && pass "forge: status 0" || fail "forge: status $(rc_of "$d")"
  local size forged found
  size=$(cut -d' ' -f2- "$d/err" | wc -c)
  [ "$size" -lt 1000000 ] && pass "forge: $size bytes of log for the scan" || fail "forge: $size bytes of log"
  [ "$(log_lines "$d" | sed -n '/ Layout written; announcing for 5 s more/,$p' | wc -l)" = 1 ] &&
    pass "forge: nothing of the flood logged during the linger" ||
    fail "forge: after the layout: $(log_lines "$d" | sed -n '/ Layout written/,$p' | head -n 3 | cut -c1-200 | tr '\n' '|')"
  forged=$(log_lines "$d" | grep -Ec '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Found 9 other computers' || true)
  [ "$forged" = 0 ] && pass "forge: no forged log line" || fail "forge: $forged forged lines"
  LC_ALL=C grep -q $'[\x1b\x9b\r]' "$d/err" && fail "forge: raw control bytes in the log" ||
    pass "forge: no raw ESC, CSI or CR in the log"
  found=$(log_lines "$d" | grep -c 'Found 23 other computers$' || true)
  [ "$found" = 1 ] && pass "forge: 23 peers found" || fail "forge: $(log_lines "$d" | grep Found)"
  [ "$(log_lines "$d" | grep -o 'address: 10\.201\.1\.[0-9]*, payload: camera-forged-[0-9]*\\n2026/12/20 10:00:00 Found 9 other computers\\x1b\[2J\\x9b$' | sort -u | wc -l)" = 20 ] &&
    pass "forge: each forging host's first datagram logged, escaped" || fail "forge: first datagrams not logged as expected"
  log_lines "$d" | grep >/dev/null 'address: 10\.201\.0\.2, payload: camera-big\\n\(\\x1b\)*… (65507 bytes)$' &&
    pass "forge: the big payload cut with its size" || fail "forge: big payload line"
  log_lines "$d" | grep >/dev/null 'Not logged in this scan: [0-9]* more datagrams ([0-9]* bytes)$' &&
    pass "forge: the repeats counted" || fail "forge: no count of what was not logged"
  local warn
  warn=$(log_lines "$d" | grep "Warning: two nodes claim control" || true)
  if [[ "$warn" == *"'10.201.1.21' with payload 'control-A\r'"* && "$warn" == *"'10.201.1.22' with payload 'control-B\x1b[1m'"* ]]; then
    pass "forge: both control claims named"
  else
    fail "forge: warning '$warn'"
  fi
  local used=${warn##*; \'}
  used=${used%%\' is used}
  # Twenty names that are not UTF-8 (so written as !!binary) and the big one.
  local want=() esc
  for ((k = 1; k <= 20; k++)); do want+=("camera-forged-$k"$'\n2026/12/20 10:00:00 Found 9 other computers\x1b[2J\x9b'"=10.201.1.$k"); done
  printf -v esc '%*s' $((65507 - 11)) ''
  want+=("camera-big"$'\n'"${esc// /$'\x1b'}=10.201.0.2")
  "$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "$used" "${want[@]}" >"$work/forge.verdict" 2>&1 &&
    pass "forge: layout keeps the exact bytes" || fail "forge: layout: $(head -c 300 "$work/forge.verdict")"
}

# The discovery port held by a program that did not ask to share it: the reason is
# logged once, the attempts go on once a second.
case_busy() {
  "$netrig" up "$prefix" 1 >/dev/null || { fail "rig up"; return; }
  setsid "$netrig" exec "$prefix" 1 "$py" -c '
import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(os.environ["RIG_PORT"])))
print("ready", flush=True)
time.sleep(600)' >"$work/holder.out" 2>&1 &
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 250; tries++)); do grep -q ready "$work/holder.out" 2>/dev/null && break; sleep 0.02; done
  local d n reasons holder=${peer_pids[-1]}
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:1" "$d" 5.6 &
  local subject=$!
  # Released after some 2.5 s: the attempts made till then are counted.
  sleep 2.5
  kill -TERM -- "-$holder" 2>/dev/null
  wait "$subject"
  [ "$(rc_of "$d")" = 124 ] && pass "busy: still running" || fail "busy: ended with $(rc_of "$d")"
  n=$(attempts_of "$d")
  [ "$n" -ge 3 ] && log_lines "$d" | grep -q "Found 0 devices\.$" && pass "busy: $n attempts" ||
    fail "busy: $n attempts: $(log_lines "$d" | sed 1,2d | tr '\n' '|')"
  reasons=$(log_lines "$d" | grep "Cannot scan: " | cut -d' ' -f3-)
  [ "$(grep -c . <<<"$reasons")" = 1 ] && [[ "$reasons" == *"Address already in use"* ]] &&
    pass "busy: the reason logged once ($reasons)" || fail "busy: reasons '$reasons'"
}

# Every announcement refused by the node's own packet filter: said once per
# scan and cause, the rest counted, while the peers are still heard.
case_nosend() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  local i
  for i in 1 2 3 4 5 6; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 6 || return
  "$netrig" exec "$prefix" 7 nft -f - <<NFT || { fail "nft"; return; }
table inet e2e {
  chain out {
    type filter hook output priority 0;
    udp dport $RIG_PORT drop
  }
}
NFT
  local d fails
  # The default linger (5 s here), whose sends fail too.
  d=$(nodedir subject 'camera-07\n' "$(rig_envtoml e2e net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && pass "nosend: status 0" || fail "nosend: status $(rc_of "$d")"
  fails=$(log_lines "$d" | grep -c "Announcement failed on rig7: .*Operation not permitted$" || true)
  [ "$fails" = 1 ] && pass "nosend: the failure logged once" || fail "nosend: logged $fails times"
  log_lines "$d" | grep -E >/dev/null "Not logged in this scan: [0-9]+ more failed announcements$" &&
    pass "nosend: the other failures counted" || fail "nosend: no count of the other failures"
  log_lines "$d" | grep -E >/dev/null "Announcements after the layout: [0-9]+ failed$" &&
    pass "nosend: the linger's failures counted in one line" || fail "nosend: no count of the linger's failures"
}

# More sources than one scan keeps: what the budget dropped is said once,
# and such a scan is no success, since its layout may lack the rig's nodes.
case_budget() {
  "$netrig" up "$prefix" 2 >/dev/null || { fail "rig up"; return; }
  # 1,100 sources, each announcing "camera-J" again and again: more live
  # hosts than one scan keeps, in every scan. Bounded well past the case.
  "$py" "$RIG_SENDERS" addrs rig2 1100 | "$netrig" exec "$prefix" 2 ip -batch - || { fail "addresses"; return; }
  setsid "$netrig" exec "$prefix" 2 "$py" "$RIG_SENDERS" chorus "$("$netrig" ip "$prefix" 1)" 1100 120 >"$work/flood.out" 2>&1 &
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 500; tries++)); do grep -q ready "$work/flood.out" 2>/dev/null && break; sleep 0.02; done
  local d lines scans nolayout
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:1" "$d" 6
  # The budget may have dropped the rig's own nodes: no scan of this flood
  # is a success, each says so once, and the node keeps trying.
  [ "$(rc_of "$d")" = 124 ] && pass "budget: still scanning" || fail "budget: ended with $(rc_of "$d")"
  [ ! -e "$d/net.yaml" ] && pass "budget: no layout written" || fail "budget: a layout was written"
  scans=$(attempts_of "$d")
  nolayout=$(log_lines "$d" | grep -c "Found 1024 devices, more than this scan keeps: no layout from it\.$" || true)
  lines=$(log_lines "$d" | grep "Budget of this scan full: " || true)
  [ "$scans" -ge 2 ] && [ "$nolayout" -ge $((scans - 1)) ] && [ "$nolayout" -le "$scans" ] &&
    pass "budget: $nolayout of $scans scans refused their layout, once each" || fail "budget: $scans scans, $nolayout refusals"
  [ "$(grep -c . <<<"$lines")" = "$nolayout" ] && [[ "$lines" =~ dropped\ ([0-9]+)\ new\ hosts ]] && [ "${BASH_REMATCH[1]}" -ge 1 ] &&
    pass "budget: the drops said once per scan" || fail "budget: '$lines'"
  [ "$(log_lines "$d" | grep -c "address: ")" -le $((scans * (1024 + 16))) ] && pass "budget: datagram lines within the budget" ||
    fail "budget: $(log_lines "$d" | grep -c "address: ") datagram lines"
}

# A FIFO or a huge sparse file planted at net_path: reported on standard
# output at once, and the scans start.
case_special() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local kind d n
  for kind in fifo sparse; do
    d=$(nodedir "$kind" 'camera-01\n' "$(toml net.yaml 1 100)")
    if [ "$kind" = fifo ]; then mkfifo "$d/net.yaml"; else truncate -s 3G "$d/net.yaml"; fi
    run_subject "$lonely" "$d" 2.6
    n=$(log_lines "$d" | grep -c "Scanning for 1 seconds to find LAN peers$")
    [ "$(rc_of "$d")" = 124 ] && [ "$n" -ge 1 ] && pass "$kind at net_path: the scans started" ||
      fail "$kind at net_path: status $(rc_of "$d"), $n attempts"
    # Stopped (TERM), the node counts the attempts it did not log.
    [[ "$(log_lines "$d" | tail -n 1)" =~ The\ attempt\ above\ repeated\ [1-3]\ more\ times?$ ]] &&
      pass "$kind: the repeats counted when stopped" || fail "$kind: last line $(log_lines "$d" | tail -n 1)"
  done
  [ "$(cat "$work/fifo/out")" = "read net.yaml: not a regular file (a FIFO)" ] &&
    pass "FIFO reported" || fail "FIFO stdout: $(cat "$work/fifo/out")"
  [ "$(cat "$work/sparse/out")" = "read net.yaml: file too large (3221225472 bytes, limit 16777216)" ] &&
    pass "huge file reported" || fail "sparse stdout: $(cat "$work/sparse/out")"
}

# The six peers that make a scan a success, on hosts 1-6.
six_peers() {
  start_peer 1 'control-node\n'
  local i
  for i in 2 3 4 5 6; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 6
}

# capture HOST SOURCE OUT: counts, until TERM, the group datagrams from
# SOURCE that HOST's rig interface receives; on TERM writes to OUT the
# count and the arrival time (seconds since the epoch) of the first.
capture() {
  setsid "$netrig" exec "$prefix" "$1" "$py" - "$2" "$1" "$3" >"$3.log" 2>&1 <<'PY' &
import os, signal, socket, struct, sys, time
src, host, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(os.environ["RIG_PORT"])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4si", socket.inet_aton(os.environ["RIG_GROUP4"]), bytes(4), 100 + host))
n, first = 0, 0.0
def done(*_):
    open(out, "w").write(f"{n} {first:.6f}\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
print("ready", flush=True)
while True:
    _, a = s.recvfrom(70000)
    if a[0] == src:
        n += 1
        first = first or time.time()
PY
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 250; tries++)); do grep -q ready "$3.log" 2>/dev/null && return 0; sleep 0.02; done
  fail "capture on host $1 not ready"
  return 1
}

# end_capture OUT: stops the newest capture and waits for its figures.
end_capture() {
  sleep 0.3  # the final announcement
  kill -TERM -- "-${peer_pids[-1]}" 2>/dev/null
  local tries
  for ((tries = 0; tries < 250; tries++)); do [ -s "$1" ] && return 0; sleep 0.02; done
  return 1
}

out_datagrams() { "$netrig" exec "$prefix" "$1" awk '/^Udp:/ && ++seen == 2 {print $5}' /proc/net/snmp; }

# A node with 32 or 64 more interfaces than its rig link (veth pairs with
# addresses, half indexed before the rig link, half after): every peer is
# heard in the first scan, no join fails, and each announcement goes out
# once on every subnet (the design: one datagram per chosen interface, one
# interface per IPv4 subnet; the two ends of a pair share one).
case_crowd() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  six_peers || return
  local n k idx d a0 a1 sent ticks first start
  for n in 32 64; do
    for ((k = 0; k < n / 2; k++)); do
      if ((k < n / 4)); then idx=$((10 + 2 * k)); else idx=$((200 + 2 * k)); fi
      echo "link add xa$k index $idx type veth peer name xb$k index $((idx + 1))"
      echo "addr add 10.220.$k.1/24 dev xa$k"
      echo "addr add 10.220.$k.2/24 dev xb$k"
      echo "link set xa$k up"
      echo "link set xb$k up"
    done | "$netrig" exec "$prefix" 7 ip -batch - || { fail "crowd $n: veths"; return; }
    d=$(nodedir "crowd$n" 'camera-07\n' "$(toml net.yaml 2 100)")
    capture 1 "$("$netrig" ip "$prefix" 7)" "$work/cap$n" || return
    a0=$(out_datagrams 7)
    run_subject "$prefix:7" "$d" 20
    a1=$(out_datagrams 7)
    end_capture "$work/cap$n" || { fail "crowd $n: no capture figures"; return; }
    read -r ticks first <"$work/cap$n"
    sent=$((a1 - a0))
    start=$(sed -n 1p "$d/err" | cut -d' ' -f1)
    echo "crowd $n: $ticks announcements heard on the rig, $sent datagrams sent;" \
      "first announcement $(awk -v a="$first" -v b="$start" 'BEGIN {printf "%.0f", (a - b) * 1000}') ms after the first log line"
    [ "$(rc_of "$d")" = 0 ] && [ "$(log_lines "$d" | grep -c "Scanning for")" = 1 ] &&
      log_lines "$d" | grep -q "Found 6 other computers" &&
      pass "crowd $n: the six peers heard in the first scan" ||
      fail "crowd $n: status $(rc_of "$d"), $(log_lines "$d" | grep -E 'Found|Scanning' | tr '\n' '|')"
    ! log_lines "$d" | grep -q "Cannot join" && pass "crowd $n: no join failed" ||
      fail "crowd $n: $(log_lines "$d" | grep "Cannot join" | head -n 3 | tr '\n' '|')"
    [ "$ticks" -ge 2 ] && [ "$sent" = $((ticks * (n / 2 + 1))) ] &&
      pass "crowd $n: $((n / 2 + 1)) datagrams per announcement" ||
      fail "crowd $n: $sent datagrams for $ticks announcements"
    for ((k = 0; k < n / 2; k++)); do echo "link del xa$k"; done | "$netrig" exec "$prefix" 7 ip -batch -
  done
}

# A node on two rigs, told to use one of them: its layout holds that rig
# alone, the other rig never hears it, and what arrives on the other link
# (the group, or straight to its address) is not taken. The same node with
# no interfaces setting hears both, so the check can fail.
case_chosen() {
  second=$("$netrig" unique x)
  "$netrig" up "$prefix" 7 >/dev/null && "$netrig" up "$second" 2 >/dev/null || { fail "rigs up"; return; }
  printf '%s\n' "link add side index 150 type veth peer name q7 netns ${second}br" \
    "addr add 10.202.0.7/16 dev side" "link set side up" |
    "$netrig" exec "$prefix" 7 ip -batch - || { fail "second link"; return; }
  printf '%s\n' "link set q7 master br0" "link set q7 up" | ip -n "${second}br" -batch - ||
    { fail "second link"; return; }
  local i
  for i in 1 2; do
    "$netrig" exec "$second" "$i" sh -c "ip addr flush dev rig$i scope global && ip addr add 10.202.0.$i/16 dev rig$i" ||
      { fail "rig two addresses"; return; }
  done
  six_peers || return
  local b1
  b1=$(nodedir otherpeer 'camera-91\n' "$(toml peer.yaml 600 100)")
  setsid "$node" "$second:1" "$b1" "$bin" >"$b1/out" 2>"$b1/err" &
  peer_pids+=($!)
  setsid "$netrig" exec "$second" 2 "$py" -c '
import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    s.sendto(b"camera-92", ("10.202.0.7", int(os.environ["RIG_PORT"])))
    time.sleep(0.05)' >/dev/null 2>&1 &
  peer_pids+=($!)
  local d ips=() verdict
  for i in 1 2 3 4 5 6; do ips+=("$("$netrig" ip "$prefix" "$i")"); done
  d=$(nodedir chosen 'camera-07\n' "$(printf '%s\ninterfaces = ["rig7"]' "$(toml net.yaml 2 100)")")
  run_subject "$prefix:7" "$d" 20
  [ "$(rc_of "$d")" = 0 ] && pass "chosen: status 0" || fail "chosen: status $(rc_of "$d")"
  verdict=$("$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "${ips[0]}" "camera-02=${ips[1]}" "camera-03=${ips[2]}" \
    "camera-04=${ips[3]}" "camera-05=${ips[4]}" "camera-06=${ips[5]}" 2>&1) &&
    pass "chosen: the layout holds the chosen rig alone" || fail "chosen: layout: $verdict"
  ! log_lines "$d" | grep -q "camera-9" && pass "chosen: nothing from the other rig taken" ||
    fail "chosen: $(log_lines "$d" | grep "camera-9" | head -n 2 | tr '\n' '|')"
  ! grep -q "camera-07" "$b1/err" && pass "chosen: the other rig never heard the node" ||
    fail "chosen: the other rig heard: $(grep "camera-07" "$b1/err" | head -n 1)"
  d=$(nodedir unchosen 'camera-07\n' "$(toml net.yaml 2 100)")
  run_subject "$prefix:7" "$d" 20
  # The datagrams sent straight to the node reach its listener (the socket
  # bound last), so in the run above the arrival interface refused them.
  log_lines "$d" | grep -q "payload: camera-91" && log_lines "$d" | grep -q "payload: camera-92" &&
    pass "chosen: without the setting both rigs are heard, through the group and straight" ||
    fail "chosen: the control run did not hear the other rig"
}

# The node's primary address replaced CHURN_RATE times a second all through
# its scan of CHURN_TIME seconds (default 3), announcing every CHURN_INTERVAL
# ms (default 500: the kernel's notices pile up between two announcements):
# it never lists itself. A lone observer with short scans hears the node
# at many addresses, one after another: one node that moved, counted once.
case_churn() {
  local rate=${CHURN_RATE:-1000}
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  six_peers || return
  "$netrig" exec "$prefix" 7 sysctl -qw net.ipv4.conf.rig7.promote_secondaries=1 || { fail "sysctl"; return; }
  setsid "$netrig" exec "$prefix" 7 "$py" "$RIG_SENDERS" churn rig7 10.201.0.7 "$rate" $((60 + ${CHURN_TIME:-3})) \
    "$work/churned" >/dev/null 2>&1 &
  peer_pids+=($!)
  local o
  o=$(nodedir observer 'observer\n' "$(toml obs.yaml 2 100)")
  setsid "$node" "$prefix:8" "$o" "$bin" >"$o/out" 2> >(rig_stamp "$o/err") &
  peer_pids+=($!)
  local d self changes secs
  d=$(nodedir churn 'camera-07\n' "$(toml net.yaml "${CHURN_TIME:-3}" "${CHURN_INTERVAL:-500}")")
  run_subject "$prefix:7" "$d" $((20 + ${CHURN_TIME:-3}))
  read -r changes secs <"$work/churned"
  self=$(log_lines "$d" | grep -c "with client payload 'camera-07'")
  echo "churn: $changes changes in $secs s (asked: $rate a second); self entries: $self;" \
    "$(log_lines "$d" | grep -E "Found [0-9]+ " | cut -d' ' -f3- | tr '\n' ' ')"
  # Six peers and the observer, unless the observer ended first.
  local ips=() i verdict
  for i in 1 2 3 4 5 6; do ips+=("$("$netrig" ip "$prefix" "$i")"); done
  verdict=$("$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "${ips[0]}" "camera-02=${ips[1]}" "camera-03=${ips[2]}" \
    "camera-04=${ips[3]}" "camera-05=${ips[4]}" "camera-06=${ips[5]}" 2>&1) &&
    [ "$(rc_of "$d")" = 0 ] && log_lines "$d" | grep -qE "Found [67] other computers" &&
    pass "churn: the six peers found, and no one else" ||
    fail "churn: status $(rc_of "$d"), $(log_lines "$d" | grep Found | tr '\n' '|'), layout: $verdict"
  [ "$self" = 0 ] && ! log_lines "$d" | grep -q "payload: camera-07" && ! grep -q camera-07 "$d/net.yaml" &&
    pass "churn: the node never listed itself" || fail "churn: $self self entries"
  local tries scans warned
  for ((tries = 0; tries < 500; tries++)); do log_lines "$o" | grep -q "Found " && break; sleep 0.02; done
  scans=$(log_lines "$o" | grep -c "Found ")
  # Its addresses follow one another: one node that moved, said so, counted once.
  warned=$(log_lines "$o" | grep -c "'camera-07' moved from 10\.201\.[0-9.]* to 10\.201\.[0-9.]* while this scan heard it: one node" || true)
  log_lines "$o" | grep "'camera-07' moved" | head -n 1 | cut -c1-300
  [ "$warned" -ge 1 ] && ! log_lines "$o" | grep -q "Warning: 'camera-07'" &&
    { [ ! -e "$o/obs.yaml" ] || [ "$(grep -c "name: camera-07" "$o/obs.yaml")" -le 1 ]; } &&
    pass "churn: the observer took the moving node for one that moved ($warned lines in $scans scans), never two" ||
    fail "churn: the observer: $warned move lines in $scans scans; $(log_lines "$o" | grep "camera-07" | head -n 2 | cut -c1-200 | tr '\n' '|')"
  ! log_lines "$o" | grep -q "Warning: 'camera-0[2-6]'" && pass "churn: no warning for the peers that stayed" ||
    fail "churn: a peer that did not move was warned about"
}

# A host that alternates camera-a, camera-b and control-x: its first
# payload stays, and the change is said once per scan, also without a key.
case_changing() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  local i
  for i in 1 2 3 4 5 6; do start_peer "$i" "camera-0$i\n"; done
  setsid "$netrig" exec "$prefix" 8 "$py" -c '
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
while True:
    for p in (b"camera-a", b"camera-b", b"control-x"):
        s.sendto(p, (os.environ["RIG_GROUP4"], int(os.environ["RIG_PORT"])))
        time.sleep(0.03)' "$("$netrig" ip "$prefix" 8)" >"$work/alternating.out" 2>&1 &
  peer_pids+=($!)
  wait_peers_scanning 6 || return
  local d warnings first
  d=$(nodedir subject 'camera-07\n' "$(toml net.yaml 2 100)")
  run_subject "$prefix:7" "$d" 15
  [ "$(rc_of "$d")" = 0 ] && pass "changing: status 0" || fail "changing: status $(rc_of "$d")"
  warnings=$(log_lines "$d" | grep -c "Warning: '$("$netrig" ip "$prefix" 8)' sent another payload in this scan, .*; its first one is kept" || true)
  [ "$warnings" = 1 ] && pass "changing: said once in the scan" || fail "changing: $warnings warnings"
  first=$(log_lines "$d" | grep -m1 "address: $("$netrig" ip "$prefix" 8), payload: " | sed 's/.*payload: //')
  if [ "$first" = control-x ]; then
    verdict=$("$py" "$RIG_LAYOUT_CHECK" --among "$d/net.yaml" "$("$netrig" ip "$prefix" 8)" 2>&1)
  else
    verdict=$("$py" "$RIG_LAYOUT_CHECK" --among "$d/net.yaml" "" "$first=$("$netrig" ip "$prefix" 8)" 2>&1)
  fi
  [ $? = 0 ] && pass "changing: the layout keeps its first payload ($first)" || fail "changing: first $first, $verdict"
}

# Settings a user may get wrong that leave the node running: each named at
# start-up, with the key it resembles, and the values in force shown.
case_settings() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local name conf want d
  while IFS='|' read -r name conf want; do
    [ -n "$name" ] || continue
    d=$(nodedir "$name" 'camera-1\n' "$(printf "$conf")")
    run_subject "$lonely" "$d" 2
    local line ok=1
    while IFS= read -r line; do log_lines "$d" | cut -d' ' -f3- | grep -qxF -- "$line" || ok=0; done <<<"$(printf "$want")"
    [ "$(rc_of "$d")" = 124 ] && [ "$ok" = 1 ] && [ "$(cat "$d/out")" = "no layout yet at n.yaml" ] &&
      pass "settings $name: still running, '$(printf "$want" | head -n 1)'" ||
      fail "settings $name: status $(rc_of "$d"), log: $(log_lines "$d" | sed 1,2d | cut -d' ' -f3- | tr '\n' '|') stdout: $(cat "$d/out")"
  done <<'CASES'
keyfile|[env]\nnet_path = "n.yaml"\nkeyfile = "rig.key"|./env.toml: warning: unknown key 'keyfile' in [env]; did you mean 'key_file'?
send_tme|[env]\nnet_path = "n.yaml"\nsend_tme = 2|./env.toml: warning: unknown key 'send_tme' in [env]; did you mean 'send_time'?\nScanning for 10 seconds to find LAN peers
interface|[env]\nnet_path = "n.yaml"\ninterface = ["eth0"]|./env.toml: warning: unknown key 'interface' in [env]; did you mean 'interfaces'?\nSettings in force: net_path n.yaml, send_time 10 s, send_interval 1000 ms, interfaces all, key_file none, min_peers 6, linger 24 s, watch false
evn|[env]\nnet_path = "n.yaml"\n[evn]\nsend_time = 1|./env.toml: warning: unknown table [evn]; did you mean [env]?
zeros|[env]\nnet_path = "n.yaml"\nsend_time = 0\nsend_interval = 0|Settings in force: net_path n.yaml, send_time 10 s, send_interval 1000 ms, interfaces all, key_file none, min_peers 6, linger 24 s, watch false\nScanning for 10 seconds to find LAN peers
title|title = "rig\\u001b[2J node"\n[env]\nnet_path = "n.yaml"\nsend_time = 3|Title: rig\\x1b[2J node\nScanning for 3 seconds to find LAN peers
CASES
}

# Standard error as the journal's stream ($JOURNAL_STREAM names its device
# and inode): every line leads with its level and has no time of its own.
case_journal() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local name conf want d
  while IFS='|' read -r name conf want; do
    [ -n "$name" ] || continue
    d=$(nodedir "journal-$name" 'camera-1\n' "$(printf "$conf")")
    timeout -s TERM 3 "$node" "$lonely" "$d" sh -c 'exec 2>"$1"; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$2"' \
      sh "$d/err" "$bin" >"$d/out"
    local ok=1 line
    while IFS= read -r line; do grep -qxF -- "$line" "$d/err" || ok=0; done <<<"$(printf "$want")"
    [ "$ok" = 1 ] && ! grep -qv '^<[3-6]>' "$d/err" && grep -qx '<6>Version: .*, Commit: .*, Branch: .*, Built at: .*\.' "$d/err" &&
      pass "journal $name: each line with its level, no time: $(printf "$want" | tr '\n' '|')" ||
      fail "journal $name: $(tr '\n' '|' <"$d/err")"
  done <<'CASES'
refused|[env]\nsend_tme = 2|<4>./env.toml: warning: unknown key 'send_tme' in [env]; did you mean 'send_time'?\n<3>./env.toml: net_path: missing or empty in [env]; name the layout file there (net_path = "netconfig.yaml")
running|[env]\nnet_path = "n.yaml"\nsend_time = 1\nlinger = 0|<5>Settings in force: net_path n.yaml, send_time 1 s, send_interval 1000 ms, interfaces all, key_file none, min_peers 6, linger 0 s, watch false\n<6>Scanning for 1 seconds to find LAN peers
CASES
}

# The command line: help and version answered at once, on standard output,
# touching no file of the node's and no socket; anything else refused with
# the usage on standard error, and no survey.
case_cmdline() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local name args status stream first d
  while IFS='|' read -r name args status stream first; do
    [ -n "$name" ] || continue
    d=$(nodedir "$name" 'camera-1\n' "$(toml net.yaml 1 100)")
    local argv=()
    read -r -a argv <<<"$args"
    # LeakSanitizer cannot work under a tracer; the other sanitizers can.
    timeout 5 "$node" "$lonely" "$d" env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -qq -o "$d/trace" -e trace=%network,%file "$bin" "${argv[@]}" >"$d/out" 2>"$d/err"
    echo $? >"$d/rc"
    local said other
    [ "$stream" = out ] && said=$d/out other=$d/err || said=$d/err other=$d/out
    # No socket, no file of the node's, nothing opened to be written (the
    # loader's and a sanitizer's own reads are neither).
    local touched
    touched=$(grep -E '^[0-9]+ +(socket|bind|connect|sendto|sendmsg|recvfrom|recvmsg|setsockopt)\(|env\.toml|net\.yaml|fwissue|rig\.key|O_WRONLY|O_RDWR|O_CREAT|(mkdir|unlink|rename)[a-z]*\(' "$d/trace" |
      grep -vE '"/tmp/tsan\.rodata\.[0-9]+"' || true)
    local line1
    line1=$(head -n 1 "$said")
    # One version line, the commit beside it when the build had one.
    [ "$first" != VERSION ] || [[ ! "$line1" =~ ^rigscout\ [^\ ]+(\ \(commit\ [0-9a-f]+(-dirty)?\))?$ ]] || first=$line1
    if [ "$(rc_of "$d")" = "$status" ] && [ "$line1" = "$first" ] && [ ! -s "$other" ] &&
      [ -z "$touched" ] && [ ! -e "$d/net.yaml" ]; then
      pass "rigscout $args: status $status, '$first' on std$stream, no file or socket touched"
    else
      fail "rigscout $args: status $(rc_of "$d"), std$stream '$(head -n 1 "$said")', other '$(head -c 200 "$other")', touched: $(head -n 3 <<<"$touched" | tr '\n' '|')"
    fi
  done <<'CASES'
help|--help|0|out|Usage: rigscout [--help | --version]
h|-h|0|out|Usage: rigscout [--help | --version]
version|--version|0|out|VERSION
stray|scan|1|err|rigscout: unknown argument 'scan'
option|-x|1|err|rigscout: unknown argument '-x'
help-and-more|--help now|1|err|rigscout: unexpected argument 'now'
CASES
  local u
  u=$(cat "$work/help/out")
  [[ "$u" == *"./env.toml"* && "$u" == *net_path* && "$u" == *send_time* && "$u" == *send_interval* &&
    "$u" == *interfaces* && "$u" == *key_file* && "$u" == *"Exit status"* && "$u" == *"man 8 rigscout"* ]] &&
    pass "the usage names ./env.toml, its keys, the statuses and the manual" || fail "usage: $u"
  [ "$(sed 1d "$work/stray/err")" = "$u" ] && pass "a stray argument gets the same usage" || fail "stray usage differs"
}

# ---- rigs that boot staggered -----------------------------------------------

# A successful scan that heard no control node: one warning, and the layout
# is written all the same, naming none.
case_nocontrol() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  local i d verdict
  for i in 1 2 3 4 5; do start_peer "$i" "camera-0$i\n"; done
  start_peer 6 'other-06\n'
  wait_peers_scanning 6 || return
  d=$(nodedir subject 'camera-07\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && pass "no control: status 0" || fail "no control: status $(rc_of "$d")"
  [ "$(log_lines "$d" | grep -c "Warning: no control node was heard in this scan; the layout names none$")" = 1 ] &&
    pass "no control: warned once" || fail "no control: $(log_lines "$d" | grep -c "no control node") warnings"
  verdict=$("$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "" "camera-01=$(ip_of 1)" "camera-02=$(ip_of 2)" \
    "camera-03=$(ip_of 3)" "camera-04=$(ip_of 4)" "camera-05=$(ip_of 5)" 2>&1) &&
    pass "no control: layout written without one" || fail "no control: $verdict"
  ! log_lines "$d" | grep -q "Layout written; announcing" && pass "linger = 0: no announcing after the layout" ||
    fail "linger = 0: it lingered"
}

# A stop signal during the linger ends the node as before, 128 + the
# signal, with the layout already in place.
case_lingerstop() {
  "$netrig" up "$prefix" 7 >/dev/null || { fail "rig up"; return; }
  six_peers || return
  local sig d pid tries rc verdict
  for sig in TERM HUP; do
    d=$(nodedir "stop$sig" 'camera-07\n' "$(rig_envtoml e2e net.yaml 1 100)"$'\nlinger = 60')
    setsid "$node" "$prefix:7" "$d" "$bin" >"$d/out" 2>"$d/err" &
    pid=$!
    for ((tries = 0; tries < 500; tries++)); do
      grep -q "Layout written; announcing for 60 s more" "$d/err" 2>/dev/null && break
      sleep 0.02
    done
    kill -"$sig" "$pid"
    wait "$pid"
    rc=$?
    verdict=$("$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "$(ip_of 1)" "camera-02=$(ip_of 2)" "camera-03=$(ip_of 3)" \
      "camera-04=$(ip_of 4)" "camera-05=$(ip_of 5)" "camera-06=$(ip_of 6)" 2>&1)
    [ "$rc" = $((128 + $(kill -l "$sig"))) ] && [ "$tries" -lt 500 ] && [[ "$verdict" == complete* ]] &&
      pass "linger stopped by $sig: status $rc, the layout in place" ||
      fail "linger stopped by $sig: status $rc after $tries waits, layout: $verdict"
  done
}

# The rigs of tests/rig/stagger.sh: every node the real rigscout with the
# same settings (2 s scans, 200 ms interval), started at chosen offsets.
# stagger NAME N OFFSETS BOUND [--key] [TOML-LINE...]: runs one, its report
# in $work/NAME.report; sets $figures to its STAGGER line.
stagger() {
  local name=$1 n=$2 offsets=$3 bound=$4 opts=()
  shift 4
  [ "${1:-}" != --key ] || { opts=(--key); shift; }
  "$RIG_DIR/stagger.sh" "${opts[@]}" "$bin" "$prefix" "$work/$name" "$n" "$offsets" "$bound" 2 200 "$@" \
    >"$work/$name.report" 2>&1 || { fail "$name: the rig did not run: $(tail -n 3 "$work/$name.report")"; return 1; }
  figures=$(grep '^STAGGER ' "$work/$name.report")
  echo "$name: ${figures#STAGGER }"
}
figure() { [[ " ${figures#STAGGER } " =~ \ $1=([^ ]*)\  ]] && echo "${BASH_REMATCH[1]}"; }
# Hosts 1-3 start together and 4-6 0.67 s later; host 7 comes when 1-3 are
# in the pause after their first scan (2.2 s) and 4-6 are still scanning.
# 4-6 and 7 then write their layouts by about 2.9 s; 1-3 begin their next
# scan at 3.2 s, and only a node that stays audible lets them finish.
kWedge="0 0 0 0.67 0.67 0.67 2.53"
# Each node's log says it lingers in one line, and for how long.
lingered_once() { # NAME N SECONDS
  local i bad=""
  for ((i = 1; i <= $2; i++)); do
    [ "$(cut -d' ' -f2- "$work/$1/host$i/err" |
      grep -c " Layout written; announcing for $3 s more so that nodes still scanning find this one$")" = 1 ] || bad+=" $i"
  done
  [ -z "$bad" ] && pass "$1: one linger line a node, $3 s" || fail "$1: linger line wrong on hosts$bad"
}

# The keyed 7-node rig: the late nodes finish because the early ones, done,
# still announce sealed for the linger's default (2 x (2 + 0.2 + 1) s, 7 s).
case_stagger7() {
  stagger stagger7 7 "$kWedge" 20 --key || return
  [ "$(figure ended0)" = 7 ] && [ "$(figure complete)" = 7 ] &&
    pass "stagger7: every node ended with status 0 and a complete layout" ||
    fail "stagger7: $(cat "$work/stagger7.report")"
  lingered_once stagger7 7 7
  # 7 s at 200 ms: 36 announcements, a few fewer when a loaded sender drops a tick.
  [ "$(figure linger_min)" -ge 18 ] && [ "$(figure linger_max)" -le 37 ] &&
    pass "stagger7: $(figure linger_min) to $(figure linger_max) datagrams a node during the linger" ||
    fail "stagger7: $(figure linger_min) to $(figure linger_max) datagrams during the linger"
  ! grep -q "Not from this rig" "$work"/stagger7/host*/err && pass "stagger7: every lingering datagram sealed" ||
    fail "stagger7: refusals: $(grep -h "Not from this rig" "$work"/stagger7/host*/err | head -n 2)"
  ! grep -q "no control node" "$work"/stagger7/host*/err && pass "stagger7: no node warned of a missing control" ||
    fail "stagger7: a control warning"
}

# Twelve nodes, min_peers = 11, starts spread over 6 s.
case_stagger12() {
  stagger stagger12 12 spread:6 25 "min_peers = 11" || return
  [ "$(figure ended0)" = 12 ] && [ "$(figure complete)" = 12 ] &&
    pass "stagger12: every node ended with status 0 and a complete layout" ||
    fail "stagger12: $(cat "$work/stagger12.report")"
  lingered_once stagger12 12 7
  ! grep -qE "Found ([0-9]|10) other computers" "$work"/stagger12/host*/err &&
    pass "stagger12: no scan of fewer than 11 peers succeeded" || fail "stagger12: a scan under min_peers succeeded"
}

# Seven nodes with the default min_peers starting over 12 s, camera-01
# with a second port on the switch: counted once, so no node writes its
# layout before the last has started, and every layout is complete.
case_stagger7ports() {
  STAGGER_PORTS=1 stagger stagger7ports 7 spread:12 20 || return
  [ "$(figure ended0)" = 7 ] && [ "$(figure complete)" = 7 ] &&
    pass "stagger7ports: every node ended with status 0 and a complete layout" ||
    fail "stagger7ports: $(cat "$work/stagger7ports.report")"
  ! grep -q "payload: camera-01" <(grep -h "address: 10.201.200.1," "$work"/stagger7ports/host*/err) &&
    pass "stagger7ports: no node heard camera-01's second port" ||
    fail "stagger7ports: heard from the second port"
}

# linger = 0 is the old behaviour, wedge included: on the same boot as
# stagger7, hosts 1-3 can never hear 4-6 again and scan on.
case_wedge() {
  stagger wedge 7 "$kWedge" 8 "linger = 0" || return
  local running ended
  running=$(figure running) ended=$(figure ended0)
  [ "$running" -ge 1 ] && [ $((running + ended)) = 7 ] &&
    pass "wedge: $running nodes still scanning 8 s after the last start, $ended ended with status 0" ||
    fail "wedge: $(cat "$work/wedge.report")"
  ! grep -q "Layout written; announcing" "$work"/wedge/host*/err && pass "wedge: no node lingered" ||
    fail "wedge: a node lingered"
}

# ---- watch mode -------------------------------------------------------------
# E2E_SANITIZE names the sanitizer the binary was built with: its memory
# figures are then the sanitizer's, not the program's.

# wtoml NET_PATH LEAVE_AFTER: a watching node's env.toml, scans of 2 s.
wtoml() { printf '%s\nwatch = true\nleave_after = %s' "$(toml "$1" 2 200)" "$2"; }

# start_watcher HOST-NUMBER IDENTITY [NAME=VALUE ...]: a watching node in
# the background; its pid (the rigscout process itself: every launcher
# step execs) in $work/watchN/pid.
start_watcher() {
  local d n=$1 id=$2
  shift 2
  d=$(nodedir "watch$n" "$id" "$(wtoml net.yaml 2)")
  setsid "$node" "$prefix:$n" "$d" env "$@" "$bin" >"$d/out" 2> >(rig_stamp "$d/err") &
  echo $! >"$d/pid"
  peer_pids+=($!)
}

# until_true SECONDS CMD...: polls CMD every 0.1 s; prints the seconds it
# took and returns 0, or returns 1 when SECONDS passed first.
until_true() {
  local limit=$1 start=$EPOCHREALTIME
  shift
  while ! "$@" 2>/dev/null; do
    awk -v s="$start" -v n="$EPOCHREALTIME" -v l="$limit" 'BEGIN { exit !(n - s > l) }' && return 1
    sleep 0.1
  done
  awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN { printf "%.1f\n", n - s }'
}
lists() { grep -qF -- "$2" "$1/net.yaml"; }
lacks() { [ -e "$1/net.yaml" ] && ! grep -qF -- "$2" "$1/net.yaml"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# notify_listener DIR: the service manager's side of sd_notify at
# DIR/notify, in the background: each message to DIR/notified as it comes,
# and with READY=1 whether DIR/net.yaml was then a whole layout.
notify_listener() {
  local d=$1 i
  setsid "$py" - "$d/notify" "$d/net.yaml" "$d/notified" <<'PY' >"$d/notify.out" 2>&1 &
import os, socket, sys, yaml
sock, layout, out = sys.argv[1:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sock)
with open(out, "a", buffering=1) as f:
    while True:
        for line in s.recv(4096).decode(errors="replace").split("\n"):
            if line == "READY=1":
                try:
                    doc = yaml.safe_load(open(layout, "rb"))
                    line += " layout %s cameras" % len(doc["camera"]) if doc["control"] else " layout without control"
                except Exception as e:
                    line += " layout unreadable: %r" % e
            f.write(line + "\n")
PY
  peer_pids+=($!)
  for ((i = 0; i < 50; i++)); do [ -S "$d/notify" ] && return 0; sleep 0.05; done
  fail "no notify socket at $d/notify"
}

# A rig of watching nodes: the subject is ready (READY=1 to its
# NOTIFY_SOCKET) only once its layout file is complete, a node that starts
# joins its layout and one that stops leaves it within leave_after + 1
# scans, a steady rig leaves the file untouched, every read of the file
# while it changes parses whole, a one-shot node on the same rig still ends
# 0 with the full layout, and TERM ends the subject with 143 and no
# temporary file.
case_watch() {
  "$netrig" up "$prefix" 9 >/dev/null || { fail "rig up"; return; }
  local d=$work/watch7 i
  mkdir -p "$d"
  notify_listener "$d"
  start_watcher 1 'control-node\n'
  for i in 2 3 4 5; do start_watcher "$i" "camera-0$i\n"; done
  start_watcher 6 'other-node\n'
  start_watcher 7 'camera-07\n' NOTIFY_SOCKET="$d/notify"
  local pid secs rss0 rss1 ready
  pid=$(cat "$d/pid")
  secs=$(until_true 20 grep -q "^READY=1" "$d/notified") || { fail "watch: no READY=1 in 20 s"; return; }
  ready=$(grep -m1 "^READY=1" "$d/notified")
  [ "$ready" = "READY=1 layout 4 cameras" ] && pass "watch: READY=1 after ${secs} s, the layout complete" ||
    fail "watch: $ready"
  [ "$(cat "/proc/$pid/comm")" = rigscout ] || { fail "watch: pid $pid is $(cat "/proc/$pid/comm")"; return; }
  until_true 10 grep -qE "^STATUS=[78] nodes \(this one and [67] others\); layout unchanged since " "$d/notified" >/dev/null
  grep -qE "^STATUS=[78] nodes \(this one and [67] others\); layout unchanged since " "$d/notified" && pass "watch: STATUS after the scans" ||
    fail "watch: status lines $(grep STATUS "$d/notified" | tail -n 2 | tr '\n' '|')"

  # Every read of the file while the rig changes: a whole layout.
  setsid "$py" - "$d/net.yaml" "$work/reads" <<'PY' >"$work/reader.out" 2>&1 &
import os, sys, time, yaml
path, out = sys.argv[1:]
reads = bad = 0
while True:
    try:
        doc = yaml.safe_load(open(path, "rb"))
        if not isinstance(doc, dict) or "control" not in doc or "camera" not in doc:
            bad += 1
    except Exception:
        bad += 1
    reads += 1
    if reads % 20 == 0:
        open(out + ".w", "w").write("%d %d\n" % (reads, bad))
        os.replace(out + ".w", out)
    time.sleep(0.005)
PY
  peer_pids+=($!)

  # Steady: the others' first layouts come within their first scans, then
  # three scans that change nothing write and log nothing.
  sleep 4.5
  local before after lines0 lines1
  before=$(stat -c '%i %y' "$d/net.yaml")
  rss0=$(rss_kb "$pid")
  lines0=$(wc -l <"$d/err")
  sleep 6.5
  after=$(stat -c '%i %y' "$d/net.yaml")
  lines1=$(wc -l <"$d/err")
  [ "$before" = "$after" ] && [ "$lines0" = "$lines1" ] &&
    pass "watch: a steady rig, three scans: file untouched (inode, mtime), nothing logged" ||
    fail "watch: steady: $before / $after, log $lines0 -> $lines1 lines: $(sed -n "$((lines0 + 1)),\$p" "$d/err" | head -n 3 | tr '\n' '|')"

  # A camera starts, and then stops.
  start_watcher 8 'camera-08\n'
  secs=$(until_true 15 lists "$d" camera-08) && pass "watch: a new camera listed after $secs s" ||
    fail "watch: camera-08 not listed in 15 s"
  kill -TERM "$(cat "$work/watch8/pid")"
  secs=$(until_true 15 lacks "$d" camera-08) && pass "watch: a stopped camera dropped after $secs s (leave_after 2)" ||
    fail "watch: camera-08 still listed 15 s after it stopped"
  log_lines "$d" | grep -qF "Joined: 'camera-08' at $(ip_of 8)" && log_lines "$d" | grep -qF "Left: 'camera-08' at $(ip_of 8)" &&
    pass "watch: one line for the join and one for the leave" || fail "watch: join/leave lines: $(log_lines "$d" | grep -E "Joined|Left" | tr '\n' '|')"
  local after_first
  after_first=$(log_lines "$d" | sed -n '/Watching the rig/,$p' | grep -c "address: " || true)
  [ "$after_first" = 0 ] && pass "watch: no datagram lines after the first layout" ||
    fail "watch: $after_first datagram lines after the first layout"

  # A one-shot node on the same rig still ends with the full layout.
  local o ips=()
  o=$(nodedir oneshot 'camera-09\n' "$(toml net.yaml 2 200)")
  notify_listener "$o"
  run_subject "$prefix:9" "$o" 15 NOTIFY_SOCKET="$o/notify"
  for i in 1 2 3 4 5 7; do ips+=("$(ip_of "$i")"); done
  verdict=$("$py" "$RIG_LAYOUT_CHECK" "$o/net.yaml" "${ips[0]}" "camera-02=${ips[1]}" "camera-03=${ips[2]}" \
    "camera-04=${ips[3]}" "camera-05=${ips[4]}" "camera-07=${ips[5]}" 2>&1) && [ "$(rc_of "$o")" = 0 ] &&
    pass "watch: a one-shot node beside them: status 0, the full layout" ||
    fail "watch: one-shot: status $(rc_of "$o"), $verdict"
  until_true 2 grep -q "^READY=1" "$o/notified" >/dev/null
  [ "$(cat "$o/notified")" = "READY=1 layout 5 cameras" ] &&
    pass "watch: the one-shot node says READY=1 with its layout, nothing else" ||
    fail "watch: the one-shot node told: $(tr '\n' '|' <"$o/notified")"

  local reads bad
  read -r reads bad <"$work/reads"
  [ "${reads:-0}" -gt 100 ] && [ "$bad" = 0 ] && pass "watch: $reads reads while it changed, each a whole layout" ||
    fail "watch: $bad of $reads reads were no whole layout"
  rss1=$(rss_kb "$pid")
  echo "watch: RSS ${rss0} kB -> ${rss1} kB"
  if [ -n "${E2E_SANITIZE:-}" ]; then
    echo "watch: RSS not judged under the sanitizer ($E2E_SANITIZE)"
  elif [ $((rss1 - rss0)) -lt 2048 ]; then pass "watch: RSS flat"
  else fail "watch: RSS grew from $rss0 to $rss1 kB"; fi

  # TERM: 143, no temporary file beside the layout.
  kill -TERM "$pid"
  local rc left
  wait "$pid"
  rc=$?
  left=$(find "$d" -maxdepth 1 -name '*.tmp' | wc -l)
  [ "$rc" = 143 ] && [ "$left" = 0 ] && pass "watch: TERM gives 143, no temporary file" ||
    fail "watch: TERM: status $rc, $left temporary files"
}

# A stop signal while the layout's write is held in its fsync (strace
# delays the call for 10 s; the traced node ends no sooner than that): the
# node ends by the signal, and neither the temporary file nor a layout is
# left; the signal-waiting thread, not the write's own handler, takes the
# signal.
case_stopwrite() {
  command -v strace >/dev/null || skip "no strace to hold the write"
  "$netrig" up "$prefix" 3 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-1'
  start_peer 2 'camera-02'
  wait_peers_scanning 2 || return
  local sig d spid pid rc tmp
  for sig in TERM INT; do
    d=$(nodedir "stop$sig" 'camera-03\n' "$(wtoml net.yaml 3)"$'\nmin_peers = 2')
    setsid "$node" "$prefix:3" "$d" strace -f -qq -o "$d/trace" -e trace=fsync -e inject=fsync:delay_enter=10000000 \
      "$bin" >"$d/out" 2>"$d/err" &
    spid=$!
    tmp=$(until_true 20 compgen -G "$d/.net.yaml.*.tmp") || { fail "$sig: no held write in 20 s: $(tail -n 3 "$d/err" | tr '\n' '|')"; kill -KILL "$spid"; continue; }
    pid=$(cat "/proc/$spid/task/$spid/children" 2>/dev/null)
    pid=${pid%% *}
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = rigscout ] || { fail "$sig: no rigscout under strace"; kill -KILL "$spid"; continue; }
    kill -"$sig" "$pid"
    wait "$spid"
    rc=$?
    left=$(find "$d" -maxdepth 1 -name '*.tmp' | wc -l)
    [ "$left" = 0 ] && [ ! -e "$d/net.yaml" ] && [ "$rc" = $((128 + $(kill -l "$sig"))) ] &&
      pass "stopwrite: $sig during the held fsync: status $rc, no temporary file, no layout" ||
      fail "stopwrite: $sig: status $rc, $left temporary files, layout $(test -e "$d/net.yaml" && echo present || echo absent)"
  done
}

# SIGHUP to a watching node: env.toml and the key file read anew, the node
# goes on with its members and the new settings, the manager told RELOADING=1
# and READY=1; a file that start-up would refuse is refused with its reason
# and the settings in force stay. The manager's watchdog of 6 s is fed once
# per scan, never twice without a scan between, and raised to three scan
# cycles (12 s, then 9 s for the reloaded settings).
case_reload() {
  "$netrig" up "$prefix" 4 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-1'
  start_peer 2 'camera-02'
  start_peer 3 'camera-03'
  wait_peers_scanning 3 || return
  local d=$work/reload pid
  d=$(nodedir reload 'camera-04\n' "$(wtoml net.yaml 3)"$'\nmin_peers = 3')
  notify_listener "$d"
  setsid "$node" "$prefix:4" "$d" env NOTIFY_SOCKET="$d/notify" WATCHDOG_USEC=6000000 "$bin" >"$d/out" 2> >(rig_stamp "$d/err") &
  pid=$!
  peer_pids+=("$pid")
  until_true 20 grep -q "^READY=1" "$d/notified" >/dev/null || { fail "reload: no READY=1 in 20 s"; return; }

  # A changed file: the new settings in force, the layout kept.
  printf '%s\nwatch = true\nleave_after = 5\nmin_peers = 3' "$(toml net.yaml 1 100)" >"$d/env.toml"
  kill -HUP "$pid"
  local want="Settings in force: net_path net.yaml, send_time 1 s, send_interval 100 ms, interfaces all, key_file none, min_peers 3, watch true, leave_after 5 scans"
  until_true 15 grep -qF "$want" "$d/err" >/dev/null &&
    grep -q " Reloaded ./env.toml$" "$d/err" && kill -0 "$pid" &&
    pass "reload: still running, '$want'" ||
    fail "reload: $(kill -0 "$pid" 2>/dev/null && echo running || echo ended), log: $(log_lines "$d" | tail -n 4 | tr '\n' '|')"
  until_true 5 grep -q "^READY=1" <(sed -n '/^RELOADING=1/,$p' "$d/notified") >/dev/null &&
    pass "reload: the manager told RELOADING=1, then READY=1" ||
    fail "reload: told $(tail -n 4 "$d/notified" | tr '\n' '|')"
  local lines
  lines=$(log_lines "$d" | grep -c "Joined: " || true)
  [ "$lines" = 0 ] && "$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "$(ip_of 1)" "camera-02=$(ip_of 2)" "camera-03=$(ip_of 3)" >/dev/null 2>&1 &&
    pass "reload: the members kept, no node joined again" || fail "reload: $lines Joined lines, layout $(tr '\n' '|' <"$d/net.yaml")"

  # A file start-up would refuse: refused with its reason, the settings in
  # force stay, the node runs on.
  printf '%s\nwatch = true\nmin_peers = 3' "$(toml net.yaml 1 5)" >"$d/env.toml"
  kill -HUP "$pid"
  until_true 15 grep -qF "Reload refused, the settings in force stay: ./env.toml: send_interval = 5 is too short" "$d/err" >/dev/null &&
    kill -0 "$pid" && pass "reload: a too short send_interval refused with its reason, still running" ||
    fail "reload: broken file: $(log_lines "$d" | tail -n 3 | tr '\n' '|')"
  local scans0 scans1
  scans0=$(grep -c '^STATUS=' "$d/notified")
  sleep 3
  scans1=$(grep -c '^STATUS=' "$d/notified")
  [ "$scans1" -gt "$scans0" ] && [ "$(grep -c "Settings in force" "$d/err")" = 2 ] &&
    pass "reload: scans go on with the settings in force ($((scans1 - scans0)) in 3 s)" ||
    fail "reload: $scans0 -> $scans1 status lines after the refusal"
  # The watchdog: raised for the cycle in force, fed only by scans.
  local fed twice
  fed=$(grep -c '^WATCHDOG=1$' "$d/notified")
  twice=$(grep -E '^(WATCHDOG=1|STATUS=)' "$d/notified" | uniq -c | awk '$2 == "WATCHDOG=1" && $1 > 1' | wc -l)
  [ "$(grep '^WATCHDOG_USEC=' "$d/notified" | tr '\n' ' ')" = "WATCHDOG_USEC=12000000 WATCHDOG_USEC=9000000 " ] &&
    [ "$fed" -ge 3 ] && [ "$twice" = 0 ] &&
    pass "reload: watchdog raised to 12 s, then 9 s; fed $fed times, each after a scan" ||
    fail "reload: watchdog: $(grep '^WATCHDOG_USEC=' "$d/notified" | tr '\n' ' '), fed $fed, $twice runs without a scan"
  # watch = false takes a restart.
  printf '%s\nmin_peers = 3' "$(toml net.yaml 1 100)" >"$d/env.toml"
  kill -HUP "$pid"
  until_true 15 grep -qF "Reload refused, the settings in force stay: ./env.toml: watch = false takes a restart, not a reload" "$d/err" >/dev/null &&
    kill -0 "$pid" && pass "reload: watch = false refused, still running" ||
    fail "reload: watch = false: $(log_lines "$d" | tail -n 3 | tr '\n' '|')"
}

# A watching node beside a camera whose address changes hundreds of times
# a second, announcing from each: its membership, memory and log stay
# within their bounds (at most 64 change lines a scan and one line for the
# rest), its layout stays whole and keeps the steady nodes.
case_watchchurn() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  local i d pid
  for i in 1 2 3 4 5; do start_watcher "$i" "camera-0$i\n"; done
  start_watcher 6 'control-node\n'
  start_watcher 8 'camera-08\n'
  d=$work/watch8
  pid=$(cat "$d/pid")
  until_true 20 test -e "$d/net.yaml" >/dev/null || { fail "watchchurn: no first layout"; return; }
  "$netrig" exec "$prefix" 7 sysctl -qw net.ipv4.conf.rig7.promote_secondaries=1 || { fail "sysctl"; return; }
  # camera-07 announces every 2 ms (for 30 s at most), each time from the
  # address it has then.
  setsid "$netrig" exec "$prefix" 7 "$py" -c '
import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"rig7")
group = (os.environ["RIG_GROUP4"], int(os.environ["RIG_PORT"]))
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        s.sendto(b"camera-07", group)
    except OSError:
        pass
    time.sleep(0.002)' >/dev/null 2>&1 &
  peer_pids+=($!)
  setsid "$netrig" exec "$prefix" 7 "$py" "$RIG_SENDERS" churn rig7 10.201.0.7 300 60 >/dev/null 2>&1 &
  peer_pids+=($!)
  local rss0 rss1 lines0 lines1 scans changes most
  sleep 2
  rss0=$(rss_kb "$pid")
  lines0=$(wc -l <"$d/err")
  sleep 10
  rss1=$(rss_kb "$pid")
  lines1=$(wc -l <"$d/err")
  changes=$(sed -n "$((lines0 + 1)),${lines1}p" "$d/err" | grep -cE "Joined|Left|Moved" || true)
  echo "watchchurn: $changes change lines in 10 s; $(sed -n "$((lines0 + 1)),${lines1}p" "$d/err" | grep -c "Not logged in this scan: [0-9]* more joins" || true) 'more' lines; RSS $rss0 -> $rss1 kB; $(grep -c "name:" "$d/net.yaml") cameras listed"
  # Scans of 2 s: five or six in the window, each at most 64 lines and one more.
  [ "$((lines1 - lines0))" -le $((6 * 65 + 6)) ] && pass "watchchurn: the log within its bound ($((lines1 - lines0)) lines in 10 s)" ||
    fail "watchchurn: $((lines1 - lines0)) log lines in 10 s"
  most=$(grep -c "name:" "$d/net.yaml")
  [ "$most" -le 1024 ] && "$py" -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); assert isinstance(d["camera"], list)' "$d/net.yaml" &&
    pass "watchchurn: the layout whole, at most 1024 nodes ($most)" || fail "watchchurn: layout of $most cameras"
  if [ -n "${E2E_SANITIZE:-}" ]; then
    echo "watchchurn: RSS not judged under the sanitizer ($E2E_SANITIZE)"
  elif [ $((rss1 - rss0)) -lt 4096 ]; then pass "watchchurn: RSS within 4 MiB of its start"
  else fail "watchchurn: RSS grew from $rss0 to $rss1 kB"; fi
  grep -q "camera-01" "$d/net.yaml" && grep -q "camera-05" "$d/net.yaml" &&
    pass "watchchurn: the steady nodes stay listed" || fail "watchchurn: a steady node was dropped"
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  [ "$rc" = 143 ] && pass "watchchurn: TERM gives 143" || fail "watchchurn: TERM: status $rc"
}

# ---- the rig key ----------------------------------------------------------

ip_of() { "$netrig" ip "$prefix" "$1"; }
# keyed_subject NAME HOST IDENTITY SECONDS [KEY...]: a subject run like
# run_subject, with a key ring when KEYs are given; its folder in $work/NAME.
keyed_subject() {
  local name=$1 host=$2 id=$3 secs=$4 d
  shift 4
  d=$(nodedir "$name" "$id" "$(toml net.yaml 2 100)")
  [ $# -eq 0 ] || rig_key "$d" "$@"
  run_subject "$prefix:$host" "$d" "$secs"
}
# No key of KEYS... in any file the nodes wrote or printed.
keys_absent() {
  local k hits=""
  for k in "$@"; do
    hits+=$(grep -rlaiF --include=err --include=out --include='*.yaml' -- "${k:8:24}" "$work" 2>/dev/null)
  done
  [ -z "$hits" ] && pass "no key in any log, output or layout" || fail "a key in: $hits"
}

# Two rigs with different keys on one bridge, and an unkeyed node beside
# them: each keyed layout holds its own rig alone, control included; the
# unkeyed node takes none of them for a peer, says so, and writes nothing.
case_keyrigs() {
  "$netrig" up "$prefix" 15 >/dev/null || { fail "rig up"; return; }
  local ka kb i
  ka=$(rig_newkey) kb=$(rig_newkey)
  start_peer 1 'control-a\n' "$ka"
  for i in 2 3 4 5 6; do start_peer "$i" "camera-a$i\n" "$ka"; done
  start_peer 8 'control-b\n' "$kb"
  for i in 9 10 11 12 13; do start_peer "$i" "camera-b$i\n" "$kb"; done
  wait_peers_scanning 6 || return
  local subjects=()
  keyed_subject a 7 'camera-a7\n' 15 "$ka" & subjects+=($!)
  keyed_subject b 14 'camera-b14\n' 15 "$kb" & subjects+=($!)
  keyed_subject plain 15 'camera-u15\n' 6 & subjects+=($!)
  wait "${subjects[@]}"
  local r verdict
  for r in a b; do
    [ "$(rc_of "$work/$r")" = 0 ] && pass "$r: status 0" || fail "$r: status $(rc_of "$work/$r")"
  done
  verdict=$("$py" "$RIG_LAYOUT_CHECK" --form "$work/a/net.yaml" "$(ip_of 1)" "camera-a2=$(ip_of 2)" \
    "camera-a3=$(ip_of 3)" "camera-a4=$(ip_of 4)" "camera-a5=$(ip_of 5)" "camera-a6=$(ip_of 6)" 2>&1) &&
    pass "rig a: its own nodes alone" || fail "rig a: $verdict"
  verdict=$("$py" "$RIG_LAYOUT_CHECK" --form "$work/b/net.yaml" "$(ip_of 8)" "camera-b9=$(ip_of 9)" \
    "camera-b10=$(ip_of 10)" "camera-b11=$(ip_of 11)" "camera-b12=$(ip_of 12)" "camera-b13=$(ip_of 13)" 2>&1) &&
    pass "rig b: its own nodes alone" || fail "rig b: $verdict"
  local sealed
  sealed=$(log_lines "$work/plain" | grep -E "Heard [0-9]+ sealed announcements from [0-9]+ hosts of a keyed rig: not peers of this node, which has no key_file$" | head -n 1)
  [ "$(rc_of "$work/plain")" = 124 ] && [ ! -e "$work/plain/net.yaml" ] && [[ "$sealed" =~ from\ (1[2-4])\ hosts ]] &&
    log_lines "$work/plain" | grep -q "Found 0 devices\.$" &&
    pass "unkeyed node: no peer, no layout, said why (${sealed#* * })" ||
    fail "unkeyed: status $(rc_of "$work/plain"), $(log_lines "$work/plain" | sed 1,2d | cut -c1-160 | tr '\n' '|')"
  ! log_lines "$work/plain" | grep -q 'payload: \\nrsk' && pass "unkeyed node: no sealed datagram logged as a payload" ||
    fail "unkeyed node logged sealed datagrams"
  log_lines "$work/a" | grep -E >/dev/null "Not from this rig in this scan: [0-9]+ datagrams \(.*without a seal.*with a key not in the ring" &&
    pass "rig a: the refusals said per cause" || fail "rig a: $(log_lines "$work/a" | grep "Not from this rig")"
  [ "$(log_lines "$work/a" | grep -c "Not from this rig")" = 1 ] && pass "rig a: once per scan" || fail "rig a: refusal lines"
  log_lines "$work/a" | grep -q " Rig key: 1 key from rig.key; only nodes of this rig are peers$" &&
    pass "the key's file named at start-up" || fail "no start-up line"
  keys_absent "$ka" "$kb"
}

# A keyed rig under attack from before it starts: an unkeyed rigscout that
# claims control, 4,000 forged sources claiming camera and control, and
# genuine announcements captured and replayed from those sources. The
# layout is the rig's, the first scan succeeds, the log stays small.
case_keyflood() {
  "$netrig" up "$prefix" 9 >/dev/null || { fail "rig up"; return; }
  "$py" "$RIG_SENDERS" addrs rig9 4000 | "$netrig" exec "$prefix" 9 ip -batch - ||
    { fail "addresses"; return; }
  local k i
  k=$(rig_newkey)
  start_peer 8 'control-evil\n'
  setsid "$netrig" exec "$prefix" 9 "$py" - "$(ip_of 7)" "$RIG_DIR" >"$work/flood.out" 2>&1 <<'PY' &
import os, resource, socket, struct, sys, time
sys.path.insert(0, sys.argv[2])
from senders import extra_addr
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
dest = (sys.argv[1], int(os.environ["RIG_PORT"]))
cap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
cap.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
cap.bind(("0.0.0.0", int(os.environ["RIG_PORT"])))
cap.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
               struct.pack("4s4si", socket.inet_aton(os.environ["RIG_GROUP4"]), bytes(4), socket.if_nametoindex("rig9")))
cap.setblocking(False)
socks = []
for j in range(1, 4001):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((extra_addr(j), 0))
    socks.append(s)
print("ready", flush=True)
replayed = 0
sealed = []
while True:
    try:
        while True:
            d, src = cap.recvfrom(70000)
            if d[:1] == b"\n" and len(sealed) < 8:
                sealed.append(d)
    except BlockingIOError:
        pass
    for i, s in enumerate(socks):
        s.sendto(b"control-forged" if i % 500 == 0 else b"camera-forged-%d" % i, dest)
        if sealed and i % 40 == 0:
            s.sendto(sealed[i % len(sealed)], dest)
            replayed += 1
        if i % 50 == 49:
            time.sleep(0.001)
    if replayed and replayed % 1000 < 100:
        print("replayed", replayed, flush=True)
PY
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 500; tries++)); do grep -q ready "$work/flood.out" 2>/dev/null && break; sleep 0.02; done
  start_peer 1 'control-01\n' "$k"
  for i in 2 3 4 5 6; do start_peer "$i" "camera-0$i\n" "$k"; done
  wait_peers_scanning 6 || return
  keyed_subject subject 7 'camera-07\n' 15 "$k"
  local d=$work/subject verdict size refusals
  [ "$(rc_of "$d")" = 0 ] && pass "keyflood: status 0" || fail "keyflood: status $(rc_of "$d")"
  [ "$(log_lines "$d" | grep -c "Scanning for")" = 1 ] && pass "keyflood: the first scan succeeded" ||
    fail "keyflood: $(log_lines "$d" | grep -c "Scanning for") scans"
  verdict=$("$py" "$RIG_LAYOUT_CHECK" --form "$d/net.yaml" "$(ip_of 1)" "camera-02=$(ip_of 2)" \
    "camera-03=$(ip_of 3)" "camera-04=$(ip_of 4)" "camera-05=$(ip_of 5)" "camera-06=$(ip_of 6)" 2>&1) &&
    pass "keyflood: the rig's layout, its control included" || fail "keyflood: $verdict"
  grep -q replayed "$work/flood.out" && pass "keyflood: genuine announcements replayed" || fail "keyflood: nothing replayed"
  refusals=$(log_lines "$d" | grep "Not from this rig in this scan" || true)
  [[ "$refusals" == *"without a seal"* && "$refusals" == *"sealed for another address"* ]] &&
    pass "keyflood: forged and replayed refused (${refusals#*scan: })" || fail "keyflood: '$refusals'"
  log_lines "$d" | grep -q "Budget of this scan full" && fail "keyflood: forged sources took the budget" ||
    pass "keyflood: no host slot taken by a forged source"
  [ "$(log_lines "$d" | grep -c "address: ")" -le $((6 + 16)) ] && pass "keyflood: only the rig's datagrams logged" ||
    fail "keyflood: $(log_lines "$d" | grep -c "address: ") datagram lines"
  size=$(cut -d' ' -f2- "$d/err" | wc -c)
  [ "$size" -lt 8000 ] && pass "keyflood: $size bytes of log" || fail "keyflood: $size bytes of log"
}

# Mid-rotation: the new key first on some nodes and second on the others;
# every layout is complete.
case_keyrotate() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  local old new i
  old=$(rig_newkey) new=$(rig_newkey)
  start_peer 1 'control-01\n' "$new" "$old"
  for i in 2 3; do start_peer "$i" "camera-0$i\n" "$new" "$old"; done
  for i in 4 5 6; do start_peer "$i" "camera-0$i\n" "$old" "$new"; done
  wait_peers_scanning 6 || return
  local subjects=()
  keyed_subject newfirst 7 'camera-07\n' 15 "$new" "$old" & subjects+=($!)
  keyed_subject oldfirst 8 'camera-08\n' 15 "$old" "$new" & subjects+=($!)
  wait "${subjects[@]}"
  local r verdict
  for r in newfirst oldfirst; do
    verdict=$("$py" "$RIG_LAYOUT_CHECK" --among "$work/$r/net.yaml" "$(ip_of 1)" "camera-02=$(ip_of 2)" \
      "camera-03=$(ip_of 3)" "camera-04=$(ip_of 4)" "camera-05=$(ip_of 5)" "camera-06=$(ip_of 6)" 2>&1) &&
      [ "$(rc_of "$work/$r")" = 0 ] && pass "$r: layout complete" || fail "$r: status $(rc_of "$work/$r"), $verdict"
    log_lines "$work/$r" | grep -q "Not from this rig" && fail "$r: refused a node of its rig" ||
      pass "$r: nothing refused"
  done
  keys_absent "$old" "$new"
}

# Key files refused at start-up with status 1, naming the file and never a
# byte of it; the credential wins over key_file.
case_keyerrors() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local k name mode content want d cred
  k=$(rig_newkey)
  while IFS='|' read -r name mode content want; do
    [ -n "$name" ] || continue
    d=$(nodedir "$name" 'camera-1\n' "$(toml n.yaml 1 100)")
    rig_key "$d" "$(printf "$content" "$k")"
    if [ "$mode" = none ]; then rm "$d/rig.key"; else chmod "${mode%%:*}" "$d/rig.key"; fi
    [ "${mode#*:}" = "$mode" ] || chown "${mode#*:}" "$d/rig.key"
    run_subject "$lonely" "$d" 5
    local last
    last=$(log_lines "$d" | tail -n 1 | cut -d' ' -f3-)
    [ "$(rc_of "$d")" = 1 ] && [ "$last" = "$want" ] && pass "key $name: status 1, '$want'" ||
      fail "key $name: status $(rc_of "$d"), last line '$last'"
  done <<'CASES'
missing|none|%s|key file rig.key: No such file or directory
group-readable|640|%s|key file rig.key: readable by group or others (mode 0640); allow its owner alone (chmod 600)
world-readable|604|%s|key file rig.key: readable by group or others (mode 0604); allow its owner alone (chmod 600)
world-writable|602|%s|key file rig.key: writable by group or others (mode 0602); allow its owner alone (chmod 600)
group-writable|622|%s|key file rig.key: writable by group or others (mode 0622); allow its owner alone (chmod 600)
another-owner|600:4321|%s|key file rig.key: owned by uid 4321, neither the user this node runs as (uid 0) nor root; give it to one of them (chown 0)
short|600|%.63s|key file rig.key: line 1 is no key (64 hex digits or base64 of 32 bytes)
second-line|600|%s\nnot-a-key|key file rig.key: line 2 is no key (64 hex digits or base64 of 32 bytes)
CASES
  # Root's key, and the node run as another user, as the packaged unit
  # does: the message says whose the run is and how to hand the key over.
  d=$(nodedir unreadable 'camera-1\n' "$(toml n.yaml 1 100)")
  rig_key "$d" "$k"
  chmod 755 "$d"
  timeout 5 "$node" "$lonely" "$d" setpriv --reuid 65534 --regid 65534 --clear-groups "$bin" >"$d/out" 2>"$d/err"
  echo $? >"$d/rc"
  [ "$(rc_of "$d")" = 1 ] && log_lines "$d" | tail -n 1 | grep -qF "key file rig.key: Permission denied for uid 65534, the user this node runs as (the packaged unit runs it as user rigscout): hand the file over as a credential (LoadCredential=rigscout.key:/etc/rigscout/rig.key in the unit)" &&
    pass "key unreadable for the node's user: named with the credential" ||
    fail "unreadable key: status $(rc_of "$d"), $(log_lines "$d" | tail -n 1)"
  # The credential wins: a broken one is refused although key_file is good.
  d=$(nodedir credential 'camera-1\n' "$(toml n.yaml 1 100)")
  rig_key "$d" "$k"
  cred=$d/creds
  mkdir -m 700 "$cred"
  (umask 077 && echo "x$k" >"$cred/rigscout.key")
  run_subject "$lonely" "$d" 5 CREDENTIALS_DIRECTORY="$cred"
  [ "$(rc_of "$d")" = 1 ] && log_lines "$d" | grep -qF "key file $cred/rigscout.key: line 1 is no key" &&
    pass "the credential wins over key_file" || fail "credential: status $(rc_of "$d"), $(log_lines "$d" | tail -n 1)"
  # A good credential, and nothing of it in the log.
  (umask 077 && echo "$k" >"$cred/rigscout.key")
  run_subject "$lonely" "$d" 2.5 CREDENTIALS_DIRECTORY="$cred"
  [ "$(rc_of "$d")" = 124 ] && log_lines "$d" | grep -qF "Rig key: 1 key from $cred/rigscout.key" &&
    pass "a good credential is taken" || fail "good credential: status $(rc_of "$d"), $(log_lines "$d" | tr '\n' '|')"
  keys_absent "$k"
}

# ---- one node, one entry -----------------------------------------------------

# twice_watch OUT FILE...: in the background until TERM, reads each layout
# FILE every 20 ms and writes to OUT, on TERM, "FILE NAME N" for each camera
# name a read listed N > 1 times (nothing: no read ever listed one twice),
# then "reads R".
twice_watch() {
  local out=$1
  shift
  setsid "$py" - "$out" "$@" <<'PY' >"$out.log" 2>&1 &
import os, signal, sys, time, yaml
out, files = sys.argv[1], sys.argv[2:]
twice, reads = {}, 0
def done(*_):
    with open(out + ".tmp", "w") as f:
        for (path, name), n in sorted(twice.items()):
            f.write(f"{path} {name} {n}\n")
        f.write(f"reads {reads}\n")
    os.replace(out + ".tmp", out)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    for path in files:
        try:
            doc = yaml.safe_load(open(path, "rb"))
        except Exception:
            continue
        if not isinstance(doc, dict):
            continue
        reads += 1
        names = [c.get("name") for c in doc.get("camera") or []]
        for name in set(names):
            if names.count(name) > 1:
                twice[(path, name)] = max(twice.get((path, name), 0), names.count(name))
    time.sleep(0.02)
PY
  peer_pids+=($!)
  echo $!
}
twice_end() { # PID OUT
  kill -TERM -- "-$1" 2>/dev/null
  local tries
  for ((tries = 0; tries < 100; tries++)); do [ -e "$2" ] && return 0; sleep 0.05; done
  echo "reads 0" >"$2"
}

# A board with two ports on the rig's switch, both up on one subnet, is
# one node: it announces on one of them, so a one-shot node still needs
# every other node, and a watching node counts and lists it once.
case_twoports() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  "$netrig" port "$prefix" 2 10.201.1.2 || { fail "second port"; return; }
  # Five other nodes, one of them with two ports: too few for min_peers 6.
  local d subject i
  five_and_a_subject || return
  sleep 3
  [ ! -e "$d/net.yaml" ] && ! log_lines "$d" | grep -q "Found 6 " &&
    pass "twoports: five nodes, one with two ports, are five: no layout" ||
    fail "twoports: $(log_lines "$d" | grep Found | tr '\n' '|')"
  log_lines "$d" | grep -q "A layout needs min_peers 6 other nodes: 1 more to hear$" &&
    pass "twoports: the scan says what min_peers needs" || fail "twoports: no word of min_peers"
  start_peer 6 'camera-06\n'
  wait "$subject"
  # Which port carries it is the interface order's choice; one does.
  local ips=() verdict port ports=0 f
  for i in 1 2 3 4 5 6; do ips+=("$(ip_of "$i")"); done
  port=$(sed -n '/name: camera-02$/{n;s/^  ip: //p}' "$d/net.yaml")
  verdict=$("$py" "$RIG_LAYOUT_CHECK" "$d/net.yaml" "${ips[0]}" "camera-02=$port" "camera-03=${ips[2]}" \
    "camera-04=${ips[3]}" "camera-05=${ips[4]}" "camera-06=${ips[5]}" 2>&1) && [ "$(rc_of "$d")" = 0 ] &&
    [[ "$port" == 10.201.0.2 || "$port" == 10.201.1.2 ]] && log_lines "$d" | grep -q "Found 6 other computers" &&
    pass "twoports: one-shot: all six, camera-02 once, at one of its ports ($port)" ||
    fail "twoports: one-shot: status $(rc_of "$d"), $verdict"
  for f in "$work"/peer[13456]/err "$d/err"; do
    grep -q "address: 10.201.0.2, payload: camera-02" "$f" && grep -q "address: 10.201.1.2, payload: camera-02" "$f" &&
      ports=$((ports + 1))
  done
  [ "$ports" = 0 ] && pass "twoports: no node heard it from both ports" || fail "twoports: $ports nodes heard both ports"
  # A watching node beside them.
  local w
  w=$(nodedir watcher 'camera-08\n' "$(wtoml net.yaml 3)")
  setsid "$node" "$prefix:8" "$w" "$bin" >"$w/out" 2> >(rig_stamp "$w/err") &
  peer_pids+=($!)
  until_true 20 test -e "$w/net.yaml" >/dev/null || { fail "twoports: the watcher wrote no layout"; return; }
  sleep 5
  [ "$(grep -c "name: camera-02" "$w/net.yaml")" = 1 ] &&
    log_lines "$w" | grep -q "Watching the rig: 7 nodes (this one and 6 others)" &&
    ! log_lines "$w" | grep -q "Joined: 'camera-02'" &&
    pass "twoports: watch: 7 nodes, camera-02 listed once" ||
    fail "twoports: watch: $(log_lines "$w" | grep -E "Watching|Joined" | tr '\n' '|'); $(grep -c camera-02 "$w/net.yaml") entries"
}

# Two boards made from one image, both saying "camera": two nodes, both
# counted and listed, on a one-shot node and on a watching one.
case_twins() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-node\n'
  start_peer 2 'camera\n'
  start_peer 3 'camera\n'
  local i
  for i in 4 5; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 5 || return
  local d verdict
  d=$(nodedir subject 'camera-07\n' "$(printf '%s\nmin_peers = 5' "$(toml net.yaml 2 100)")")
  run_subject "$prefix:7" "$d" 15
  # The checker keys cameras by name; here two share one.
  verdict=$("$py" -c 'import sys, yaml
d = yaml.safe_load(open(sys.argv[1], "rb"))
got = sorted((c["name"], c["ip"]) for c in d["camera"] or [])
want = sorted(tuple(a.split("=", 1)) for a in sys.argv[3:])
assert d["control"] == sys.argv[2] and got == want, (d["control"], got)' "$d/net.yaml" "$(ip_of 1)" \
    "camera=$(ip_of 2)" "camera=$(ip_of 3)" "camera-04=$(ip_of 4)" "camera-05=$(ip_of 5)" 2>&1) &&
    [ "$(rc_of "$d")" = 0 ] &&
    log_lines "$d" | grep -q "Found 5 other computers" &&
    pass "twins: one-shot: both boards that say camera listed" || fail "twins: status $(rc_of "$d"), $verdict"
  log_lines "$d" | grep -qF "Warning: 'camera' is the identity of 2 nodes heard at the same time in this scan, each counted and listed: $(ip_of 2), $(ip_of 3)" &&
    pass "twins: the shared text said, naming both" || fail "twins: $(log_lines "$d" | grep Warning | tr '\n' '|')"
  local w
  w=$(nodedir watcher 'camera-08\n' "$(printf '%s\nmin_peers = 5' "$(wtoml net.yaml 2)")")
  setsid "$node" "$prefix:8" "$w" "$bin" >"$w/out" 2> >(rig_stamp "$w/err") &
  peer_pids+=($!)
  until_true 20 test -e "$w/net.yaml" >/dev/null || { fail "twins: the watcher wrote no layout"; return; }
  sleep 5
  [ "$(grep -c "name: camera$" "$w/net.yaml")" = 2 ] && log_lines "$w" | grep -q "Watching the rig: 6 nodes (this one and 5 others)" &&
    ! log_lines "$w" | grep -qE "Moved|Left" &&
    pass "twins: watch: both listed, steady" || fail "twins: watch: $(log_lines "$w" | grep -E "Watching|Moved|Left|Joined" | tr '\n' '|')"
}

# Watching nodes see a camera restarted at a new address, and another
# whose lease is renewed under it: one "Moved" line each, never a join or
# a leave, and no read of any layout ever lists either twice.
case_watchmoves() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  local i d files=()
  for ((i = 1; i <= 8; i++)); do
    local id
    case $i in 1) id='control-node\n' ;; 8) id='other-node\n' ;; *) id="camera-0$i\n" ;; esac
    # leave_after 3: a restart 3 s long is missed by one scan of 2 s, or two.
    d=$(nodedir "watch$i" "$id" "$(wtoml net.yaml 3)")
    setsid "$node" "$prefix:$i" "$d" "$bin" >"$d/out" 2> >(rig_stamp "$d/err") &
    echo $! >"$d/pid"
    peer_pids+=($!)
    files+=("$d/net.yaml")
  done
  # Whole layouts: the control node and every camera but the node itself.
  whole() { [ "$(grep -c "name: camera-0" "$1")" = "$2" ] && grep -q "^control: 10.201" "$1"; }
  for ((i = 1; i <= 8; i++)); do
    local want=6
    [ "$i" = 1 ] || [ "$i" = 8 ] || want=5
    [ "$i" != 1 ] || { until_true 30 grep -q "name: camera-07" "$work/watch1/net.yaml" >/dev/null 2>&1; continue; }
    until_true 30 whole "$work/watch$i/net.yaml" "$want" >/dev/null || { fail "watchmoves: host $i has no whole layout"; return; }
  done
  sleep 2
  local watcher
  watcher=$(twice_watch "$work/twice" "${files[@]}")
  # camera-05 stops, comes back 3 s later at a new address.
  kill -TERM "$(cat "$work/watch5/pid")"
  "$netrig" exec "$prefix" 5 ip addr flush dev rig5 scope global
  "$netrig" exec "$prefix" 5 ip addr add 10.201.2.5/16 dev rig5
  sleep 3
  d=$work/watch5
  setsid "$node" "$prefix:5" "$d" "$bin" >"$d/out" 2> >(rig_stamp "$d/err.2") &
  peer_pids+=($!)
  # camera-04's lease renewed under it: the new address first, then the old one goes.
  "$netrig" exec "$prefix" 4 sysctl -qw net.ipv4.conf.rig4.promote_secondaries=1
  "$netrig" exec "$prefix" 4 ip addr add 10.201.2.4/16 dev rig4
  "$netrig" exec "$prefix" 4 ip addr del 10.201.0.4/16 dev rig4
  local bad=""
  for i in 1 2 3 6 7 8; do
    until_true 20 grep -q "ip: 10.201.2.5" "$work/watch$i/net.yaml" >/dev/null || bad+=" $i(camera-05)"
    until_true 20 grep -q "ip: 10.201.2.4" "$work/watch$i/net.yaml" >/dev/null || bad+=" $i(camera-04)"
  done
  # Three scans more: a leave of the old address would come by now.
  sleep 7
  twice_end "$watcher" "$work/twice"
  [ -z "$bad" ] && pass "watchmoves: every other node lists both at their new addresses" ||
    fail "watchmoves: not at the new address on hosts$bad"
  local lines wrong=""
  for i in 1 2 3 6 7 8; do
    lines=$(log_lines "$work/watch$i" | sed -n '/Watching the rig/,$p')
    [ "$(grep -c "Moved: 'camera-05' from 10.201.0.5 to 10.201.2.5$" <<<"$lines")" = 1 ] &&
      [ "$(grep -c "Moved: 'camera-04' from 10.201.0.4 to 10.201.2.4$" <<<"$lines")" = 1 ] &&
      ! grep -qE "(Joined|Left): 'camera-0[45]'" <<<"$lines" || wrong+=" $i: $(grep -E "camera-0[45]" <<<"$lines" | cut -c1-80 | tr '\n' '|')"
  done
  [ -z "$wrong" ] && pass "watchmoves: one Moved line for each, on every other node" || fail "watchmoves:$wrong"
  [ "$(grep -vc '^reads ' "$work/twice")" = 0 ] && [ "$(awk '/^reads/ {print $2}' "$work/twice")" -gt 100 ] &&
    pass "watchmoves: no read listed a camera twice ($(awk '/^reads/ {print $2}' "$work/twice") reads)" ||
    fail "watchmoves: listed twice: $(head -n 3 "$work/twice" | tr '\n' '|')"
}

# A linger whose address is gone for 2 s goes on, tries again each second
# and announces again once the address is back, so that a node that
# starts then still completes; it listens meanwhile, and adds that node to
# its layout with a line naming the min_peers the rig needs.
case_lingergone() {
  "$netrig" up "$prefix" 8 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-node\n'
  local i
  for i in 2 3 4 5; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 5 || return
  local d
  d=$(nodedir subject 'camera-06\n' "$(printf '%s\nmin_peers = 5\nlinger = 14' "$(rig_envtoml e2e net.yaml 1 100)")")
  run_subject "$prefix:6" "$d" 40 &
  local subject=$! tries
  for ((tries = 0; tries < 1000; tries++)); do grep -q "Layout written; announcing" "$d/err" 2>/dev/null && break; sleep 0.02; done
  grep -q "Layout written; announcing" "$d/err" || { fail "lingergone: the subject never lingered"; return; }
  "$netrig" exec "$prefix" 6 ip addr del 10.201.0.6/16 dev rig6
  sleep 2
  "$netrig" exec "$prefix" 6 ip addr add 10.201.0.6/16 dev rig6
  # A late node: six others needed, the lingering one among them.
  local late
  late=$(nodedir late 'camera-07\n' "$(toml net.yaml 2 100)")
  run_subject "$prefix:7" "$late" 12
  wait "$subject"
  [ "$(rc_of "$late")" = 0 ] && grep -q "name: camera-06" "$late/net.yaml" &&
    pass "lingergone: a node started after the gap heard the lingering one" ||
    fail "lingergone: the late node: status $(rc_of "$late"), $(log_lines "$late" | grep Found | tail -n 1)"
  [ "$(rc_of "$d")" = 0 ] && log_lines "$d" | grep -qE "Cannot announce after the layout: .*; trying again each second for the linger$|Announcements after the layout: [0-9]+ failed$" &&
    pass "lingergone: the linger went on through the gap, status 0" ||
    fail "lingergone: status $(rc_of "$d"): $(log_lines "$d" | sed -n '/Layout written/,$p' | cut -c1-120 | tr '\n' '|')"
  log_lines "$d" | grep -q "Heard after the layout was written: 'camera-07' at $(ip_of 7); added to it$" &&
    log_lines "$d" | grep -q "The rig has 7 nodes at least: min_peers 6 would have given each node all of them in its first layout (it is 5)$" &&
    grep -q "name: camera-07" "$d/net.yaml" &&
    pass "lingergone: the lingering node added the late one, naming the min_peers needed" ||
    fail "lingergone: $(log_lines "$d" | sed -n '/Layout written/,$p' | cut -c1-120 | tr '\n' '|')"
}

"case_$case_name"
[ "$failures" -eq 0 ] && echo "PASS: $case_name" || echo "FAILED: $case_name ($failures)"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# End-to-end cases of the real rigscout binary on a rig of namespaced hosts.
#   e2e.sh RIGSCOUT CASE
# CASE: six | five | lonely | fatal | forge | busy | special | nosend | budget
# Exit 0 passed, 1 failed, 77 skipped (not root, no namespaces). KEEP=1 keeps
# the nodes' folders (logs, layouts) in /tmp.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
netrig=${NETRIG:-$here/../../rig/netrig.sh}
# shellcheck source=../../rig/riglib.sh
. "$here/../../rig/riglib.sh"
node=$RIG_NODE
bin=$(realpath "$1")
case_name=$2
py=/usr/bin/python3
[ -x "$py" ] || py=python3

skip() { echo "SKIP: $*"; exit 77; }
why=$(rig_probe "rse2e-probe$$") || skip "$why"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/rigscout-e2e.XXXXXX)
prefix="e${case_name:0:1}$(($$ % 10000))"
lonely="${prefix}-lone"
peer_pids=()
cleanup() {
  for p in "${peer_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${peer_pids[@]}"; do wait "$p" 2>/dev/null; done
  "$netrig" down "$prefix" >/dev/null 2>&1
  ip netns del "$lonely" >/dev/null 2>&1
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

toml() { rig_envtoml e2e "$@"; } # net_path send_time send_interval

# Peers: rigscout itself with a long scan, so it keeps announcing.
start_peer() { # HOST-NUMBER IDENTITY
  local d
  d=$(nodedir "peer$1" "$2" "$(toml peer.yaml 600 100)")
  setsid "$node" "$prefix:$1" "$d" "$bin" >"$d/out" 2>"$d/err" &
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
run_subject() {
  local host=$1 d=$2 secs=$3
  timeout -s TERM "$secs" "$node" "$host" "$d" "$bin" >"$d/out" 2> >(rig_stamp "$d/err")
  echo $? >"$d/rc"
  sleep 0.1  # let the stamping reader finish
}

rc_of() { cat "$1/rc"; }
log_lines() { cut -d' ' -f2- "$1/err"; }
# The gaps, in ms, between consecutive log lines holding TEXT.
gaps_ms() {
  grep -F -- "$2" "$1/err" | awk '{t = $1 * 1000; if (NR > 1) printf "%d\n", t - last; last = t}'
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
  [ "$(cat "$d/out")" = "open net.yaml: No such file or directory" ] &&
    pass "start-up read of the missing layout reported" || fail "stdout: $(cat "$d/out")"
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

  # No net_path at all: both the start-up read and the write report the empty path.
  d=$(nodedir nopath 'camera-07\n' "$(printf '[env]\nsend_time = 1\nsend_interval = 100')")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && [ "$(cat "$d/out")" = "open : No such file or directory
open network config error: open : No such file or directory" ] &&
    pass "missing net_path: two reports, status 0" || fail "missing net_path: status $(rc_of "$d"), stdout $(cat "$d/out")"
}

case_five() {
  "$netrig" up "$prefix" 6 >/dev/null || { fail "rig up"; return; }
  start_peer 1 'control-node\n'
  local i
  for i in 2 3 4 5; do start_peer "$i" "camera-0$i\n"; done
  wait_peers_scanning 5 || return
  local d
  d=$(nodedir subject 'camera-06\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:6" "$d" 5.5
  [ "$(rc_of "$d")" = 124 ] && pass "five peers: still running" || fail "five peers: ended with $(rc_of "$d")"
  local found
  found=$(grep -c "Found 5 devices\.$" "$d/err")
  [ "$found" -ge 2 ] && pass "five peers: 'Found 5 devices.' $found times" || fail "five peers: found $found"
  # One scan of 1 s, then one second's pause: attempts start 2 s apart.
  local g bad=0
  for g in $(gaps_ms "$d" "Scanning for"); do
    [ "$g" -ge 1900 ] && [ "$g" -le 2800 ] || bad=1
  done
  [ "$bad" = 0 ] && pass "five peers: attempts 2 s apart ($(gaps_ms "$d" "Scanning for" | tr '\n' ' '))" ||
    fail "five peers: gaps $(gaps_ms "$d" "Scanning for" | tr '\n' ' ')"
  [ ! -e "$d/net.yaml" ] && pass "five peers: no layout written" || fail "five peers wrote a layout"
}

case_lonely() {
  "$netrig" lonely "$lonely" || { fail "lonely namespace"; return; }
  local d
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  run_subject "$lonely" "$d" 4.6
  [ "$(rc_of "$d")" = 124 ] && pass "lonely: still running" || fail "lonely: ended with $(rc_of "$d")"
  local n others
  n=$(grep -c "Scanning for 1 seconds to find LAN peers$" "$d/err")
  [ "$n" -ge 4 ] && [ "$n" -le 5 ] && pass "lonely: $n attempts in 4.6 s" || fail "lonely: $n attempts"
  local g bad=0
  for g in $(gaps_ms "$d" "Scanning for"); do [ "$g" -ge 950 ] && [ "$g" -le 1500 ] || bad=1; done
  [ "$bad" = 0 ] && pass "lonely: one second apart" || fail "lonely: gaps $(gaps_ms "$d" "Scanning for" | tr '\n' ' ')"
  # Why the scans cannot start, once, not at every retry.
  others=$(log_lines "$d" | sed 1,2d | grep -v "Scanning for" | cut -d' ' -f3- || true)
  banner_first "$d" && [ "$others" = "Cannot scan: no multicast interface found" ] &&
    pass "lonely: the reason logged once, nothing else" || fail "lonely: logged $others"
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
    if [ "$rc" = 1 ] && banner_first "$d" && [[ "$last" == *"$want"* ]] && [ "$(wc -l <"$d/err")" = 3 ]; then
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
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  setsid "$netrig" exec "$prefix" 2 "$py" - "$("$netrig" ip "$prefix" 1)" >"$work/forger.out" 2>&1 <<'PY' &
import socket, sys, time
dest = (sys.argv[1], 19999)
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

# Port 19999 held by a program that did not ask to share it: the reason is
# logged once, the attempts go on once a second.
case_busy() {
  "$netrig" up "$prefix" 1 >/dev/null || { fail "rig up"; return; }
  setsid "$netrig" exec "$prefix" 1 "$py" -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 19999))
print("ready", flush=True)
time.sleep(600)' >"$work/holder.out" 2>&1 &
  peer_pids+=($!)
  local tries
  for ((tries = 0; tries < 250; tries++)); do grep -q ready "$work/holder.out" 2>/dev/null && break; sleep 0.02; done
  local d n reasons
  d=$(nodedir subject 'camera-01\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:1" "$d" 3.6
  [ "$(rc_of "$d")" = 124 ] && pass "busy: still running" || fail "busy: ended with $(rc_of "$d")"
  n=$(log_lines "$d" | grep -c "Scanning for 1 seconds to find LAN peers$")
  [ "$n" -ge 2 ] && pass "busy: $n attempts" || fail "busy: $n attempts"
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
  "$netrig" exec "$prefix" 7 nft -f - <<'NFT' || { fail "nft"; return; }
table inet e2e {
  chain out {
    type filter hook output priority 0;
    udp dport 19999 drop
  }
}
NFT
  local d fails
  d=$(nodedir subject 'camera-07\n' "$(toml net.yaml 1 100)")
  run_subject "$prefix:7" "$d" 10
  [ "$(rc_of "$d")" = 0 ] && pass "nosend: status 0" || fail "nosend: status $(rc_of "$d")"
  fails=$(log_lines "$d" | grep -c "Announcement failed on rig7: .*Operation not permitted$" || true)
  [ "$fails" = 1 ] && pass "nosend: the failure logged once" || fail "nosend: logged $fails times"
  log_lines "$d" | grep -E >/dev/null "Not logged in this scan: [0-9]+ more failed announcements$" &&
    pass "nosend: the other failures counted" || fail "nosend: no count of the other failures"
}

# More sources than one scan keeps: what the budget dropped is said once,
# and such a scan is no success, since its layout may lack the rig's nodes.
case_budget() {
  "$netrig" up "$prefix" 2 >/dev/null || { fail "rig up"; return; }
  local k
  for ((k = 1; k <= 1100; k++)); do echo "addr add 10.201.$((8 + k / 250)).$((k % 250 + 1))/16 dev rig2"; done |
    "$netrig" exec "$prefix" 2 ip -batch - || { fail "addresses"; return; }
  setsid "$netrig" exec "$prefix" 2 "$py" - "$("$netrig" ip "$prefix" 1)" >"$work/flood.out" 2>&1 <<'PY' &
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
dest = (sys.argv[1], 19999)
socks = []
for k in range(1, 1101):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"10.201.{8 + k // 250}.{k % 250 + 1}", 0))
    socks.append((s, b"camera-%d" % k))
print("ready", flush=True)
while True:
    for i, (s, p) in enumerate(socks):
        s.sendto(p, dest)
        if i % 50 == 49:  # in bursts the receive buffer holds
            time.sleep(0.001)
    time.sleep(0.02)
PY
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
  scans=$(log_lines "$d" | grep -c "Scanning for 1 seconds" || true)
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
    [ "$(rc_of "$d")" = 124 ] && [ "$n" -ge 2 ] && pass "$kind at net_path: $n attempts" ||
      fail "$kind at net_path: status $(rc_of "$d"), $n attempts"
  done
  [ "$(cat "$work/fifo/out")" = "read net.yaml: not a regular file (a FIFO)" ] &&
    pass "FIFO reported" || fail "FIFO stdout: $(cat "$work/fifo/out")"
  [ "$(cat "$work/sparse/out")" = "read net.yaml: file too large (3221225472 bytes, limit 16777216)" ] &&
    pass "huge file reported" || fail "sparse stdout: $(cat "$work/sparse/out")"
}

"case_$case_name"
[ "$failures" -eq 0 ] && echo "PASS: $case_name" || echo "FAILED: $case_name ($failures)"
[ "$failures" -eq 0 ]

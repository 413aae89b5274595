#!/bin/busybox sh
# /init of the emulated armhf node (scripts/armhf-node). Runs the three
# checks one after the other and reports on the console in lines that begin
# with "RIG ", which the host reads; it judges nothing itself:
#   scan  rigscout with the rig's six peers on the air: status, layout, log,
#         and its memory from /proc at the end of the scan
#   ipv6  discover_tool -6: the hosts the engine heard over IPv6
#   retry after the host has taken one peer off the air (it sends "go" on
#         the console): rigscout's attempts, and its descriptors and threads
#         in each pause between two attempts
# then powers the machine off.
#
# Files from the host: /rig/address (IPv4/prefix of eth0), /rig/retries
# (attempts to watch), /etc/fwissue, /rig/scan/env.toml, /rig/retry/env.toml,
# and the modules with their load-order under /lib/modules/<release>.
export PATH=/bin
[ -e /bin/ls ] || /bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

say() { echo "RIG $*"; }
up() { cut -d' ' -f1 /proc/uptime; }
finish() {
  say "end up=$(up)"
  sync
  poweroff -f
}

mods=/lib/modules/$(uname -r)
while read -r m; do
  insmod "$mods/$m" || say "insmod-failed $m"
done <"$mods/load-order"

i=0
while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -e /sys/class/net/eth0 ] || { say "error no eth0"; finish; }
# Set before the link comes up, so the link-local address is never
# tentative: a tentative address cannot send.
sysctl -qw net.ipv6.conf.eth0.accept_dad=0
ip link set lo up
ip addr add "$(cat /rig/address)" dev eth0
ip link set eth0 up
i=0
while ! ip -6 addr show dev eth0 scope link | grep -q inet6 && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
say "net up=$(up) ll=$(ip -6 addr show dev eth0 scope link | awk '$1 == "inet6" { sub("/.*", "", $2); print $2; exit }')"

# The memory of PID in kB as "hwm=H rss=R smaps_rss=S", nothing once it has
# gone: VmHWM and VmRSS from status, and Rss from smaps_rollup, because this
# kernel's status figures lag behind for a threaded process (they are synced
# from per-thread counters only now and then); smaps_rollup walks the pages.
mem() {
  awk '$1 == "VmHWM:" { h = $2 } $1 == "VmRSS:" { r = $2 }
    END { if (h != "") printf "hwm=%s rss=%s ", h, r }' "/proc/$1/status" 2>/dev/null
  awk '$1 == "Rss:" { print "smaps_rss=" $2 }' "/proc/$1/smaps_rollup" 2>/dev/null
}
dump() {
  say "$1-begin"
  cat "$2"
  say "$1-end"
}

# ---- scan: the six peers are on the air ---------------------------------
cd /rig/scan
say "scan-start up=$(up)"
rigscout >out 2>err &
pid=$!
last=""
peak=0
# The last reading before the process ends is the memory at the end of the
# scan: the layout is written and the process ends right after the scan.
# The largest Rss read on the way stands in for the high-water mark.
while [ -d "/proc/$pid" ]; do
  m=$(mem "$pid")
  case "$m" in
    *smaps_rss=*)
      last=$m
      r=${m##*smaps_rss=}
      [ "$r" -gt "$peak" ] && peak=$r
      ;;
  esac
  sleep 0.1
done
wait "$pid"
rc=$?
say "scan-exit status=$rc up=$(up) $last peak_smaps_rss=$peak"
[ -e layout.yaml ] && dump scan-layout layout.yaml
dump scan-log err

# ---- ipv6: the engine's IPv6 path --------------------------------------
cd /rig
say "ipv6-start up=$(up)"
discover_tool -6 --time 4 --interval 300 --payload "$(cat /etc/fwissue)" >ipv6.out 2>ipv6.err
say "ipv6-exit status=$? up=$(up)"
dump ipv6-hosts ipv6.out
dump ipv6-log ipv6.err

# ---- retry: fewer than six peers ---------------------------------------
say "retry-ready"
read -r go
[ "$go" = go ] || { say "error no go from the host ($go)"; finish; }
cd /rig/retry
want=$(cat /rig/retries)
say "retry-start up=$(up) attempts=$want"
# Each log line is stamped with the guest's clock as it arrives, so the
# pauses are timed from the program's own output rather than from this
# loop's polling: "<uptime> <log line>". One awk does it: the shell's read
# takes a system call per byte, and on an emulated CPU a scan's log lines
# took it longer than the scan, so the stamps fell behind the program.
mkfifo log.fifo
# It also keeps the count of attempts begun and ended in "counts", which the
# loop below reads with the shell's own read: on this emulated CPU a fork
# costs so much that a loop of greps took longer than a whole pause.
echo "0 0" >counts
awk '{ getline u < "/proc/uptime"; close("/proc/uptime"); split(u, f, " ")
       print f[1], $0; fflush()
       if (index($0, "Scanning for")) begun++
       if (index($0, "Found")) ended++
       printf "%d %d\n", begun, ended > "counts"; close("counts") }' <log.fifo >err &
stamper=$!
rigscout >out 2>log.fifo &
pid=$!
seen=0
started=0
# A reading counts only when it was taken between the end of one attempt and
# the start of the next: as many attempts ended ("Found") as begun
# ("Scanning for"), before and after it, so that no run's sockets are open.
# The descriptors are counted by a glob, without a fork.
while [ -d "/proc/$pid" ] && [ "$seen" -lt "$want" ]; do
  # Read as awk rewrites it, the file may be empty for a moment.
  read -r s f <counts
  case "$s$f" in *[!0-9]* | "") sleep 0.1; continue ;; esac
  if [ "$f" -gt "$seen" ]; then
    if [ "$s" -eq "$f" ]; then
      # Twice, keeping the smaller: an attempt about to begin opens
      # /etc/fwissue for an instant before it says so; a leak stays in both.
      set -- "/proc/$pid/fd/"*
      fds=$#
      [ -e "$1" ] || fds=0
      read -r s2 _ <counts
      set -- "/proc/$pid/fd/"*
      [ -e "$1" ] && [ "$#" -lt "$fds" ] && fds=$#
      if [ "$s2" = "$f" ] && [ "$fds" -gt 0 ]; then
        thr=$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status" 2>/dev/null)
        say "retry-found n=$f"
        say "retry-pause n=$f fds=$fds threads=$thr $(mem "$pid")"
      else
        say "retry-found n=$f"
        say "retry-missed n=$f"
      fi
    else
      say "retry-found n=$f"
      say "retry-missed n=$f"
    fi
    seen=$f
  fi
  if [ "$s" -gt "$started" ]; then
    started=$s
    say "retry-attempt n=$s"
  fi
  sleep 0.1
done
if [ -d "/proc/$pid" ]; then
  kill "$pid"
  wait "$pid"
  say "retry-stopped status=$? up=$(up)"
else
  wait "$pid"
  say "retry-exit status=$? up=$(up)"
fi
wait "$stamper"
dump retry-log err
finish

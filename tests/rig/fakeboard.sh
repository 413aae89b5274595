#!/usr/bin/env bash
# fakeboard.sh: runs a command on a fake rigwire board, in a private mount
# namespace, so that nothing of this machine's /etc, /sys or /dev changes.
#
#   fakeboard.sh [--issue TEXT | --no-issue] [--no-tty] [--exported]
#                [--pins "N..."] [--chip BASE:NGPIO:LABEL]...
#                -- COMMAND [ARG...]
#
# Inside, and only there:
#   /etc/issue   holds TEXT (default "Raspbian GNU/Linux 10 \n \l\n"), or is
#                hidden by an overlay whiteout (--no-issue);
#   /sys/class   is a scratch directory: gpio/export and gpio/unexport are
#                plain files, gpioN/direction and gpioN/value exist for every
#                pin (default: those of fakeboard.pins beside this script) as if exported (a plain file keeps only its last write;
#                an strace log shows every write). A direction file starts as
#                "in\n" and, shortly after each write, reads back as the
#                kernel's does: "in\n" or "out\n" (fakeboard_gpio.py). --exported makes export
#                refuse every write as the kernel does for a line already
#                exported (a /dev/full node); each --chip adds
#                gpiochipBASE/{base,ngpio,label} as the kernel shows a GPIO
#                chip (no "device" link: no character device behind it);
#   /dev         is a fresh tmpfs with the usual entries, its own devpts, and
#                a pseudo-terminal's slave bound at rigwire's serial device
#                (rigwire/wire.h; --no-tty: none).
# COMMAND gets FAKEBOARD_DIR (scratch space, removed afterwards) and, with a
# tty, FAKEBOARD_MASTER_FD and FAKEBOARD_SLAVE_FD: open descriptors of the
# pty's master (the far end of the line) and of its slave (to set or read the
# line's settings; holding it also keeps them between runs).
#
# Exit status: COMMAND's; 77 when the board cannot be built here (not root,
# no mount namespaces, a mount refused), with the reason on stderr, so that
# ctest can count the test as skipped (SKIP_RETURN_CODE 77).
# Boards are independent: several may run at once, and one board may carry
# several runs at once.
set -euo pipefail

skip() {
  echo "fakeboard: cannot build the board here: $*" >&2
  exit 77
}

if [ "${1:-}" = "--inside" ]; then
  shift
  tmp=$1 issue=$2 no_issue=$3 no_tty=$4 exported=$5 pins=$6 chips=$7
  shift 7
  mnt() { mount -n "$@" || skip "mount $*"; }

  # A tmpfs of our own: overlay needs an upper layer it supports, and
  # device nodes must be allowed on it.
  mkdir "$tmp/m"
  mnt -t tmpfs -o mode=0755 fakeboard "$tmp/m"
  m=$tmp/m

  if [ "$no_issue" = 1 ] || [ ! -e /etc/issue ]; then
    mkdir "$m/etc-up" "$m/etc-work"
    if [ "$no_issue" = 1 ]; then
      mknod "$m/etc-up/issue" c 0 0  # whiteout: /etc/issue does not exist
    else
      printf '%s' "$issue" >"$m/etc-up/issue"
    fi
    mnt -t overlay overlay -o "lowerdir=/etc,upperdir=$m/etc-up,workdir=$m/etc-work" /etc
  else
    printf '%s' "$issue" >"$m/issue"
    mnt --bind "$m/issue" /etc/issue
  fi

  # No device tree: the machine's own model must not tell the fake board.
  mkdir "$m/firmware"
  [ ! -d /sys/firmware ] || mnt --bind "$m/firmware" /sys/firmware

  mkdir -p "$m/class/gpio"
  : >"$m/class/gpio/export"
  : >"$m/class/gpio/unexport"
  if [ "$exported" = 1 ]; then
    rm "$m/class/gpio/export"
    mknod -m 0200 "$m/class/gpio/export" c 1 7
  fi
  for pin in $pins; do
    mkdir "$m/class/gpio/gpio$pin"
    echo in >"$m/class/gpio/gpio$pin/direction"
    : >"$m/class/gpio/gpio$pin/value"
  done
  # It ends with COMMAND, which this shell becomes.
  python3 "$(dirname "$0")/fakeboard_gpio.py" "$m/class/gpio" "$m/gpio-watched" &
  for _ in $(seq 500); do
    [ -e "$m/gpio-watched" ] && break
    sleep 0.01
  done
  [ -e "$m/gpio-watched" ] || skip "the direction files' watcher did not start"
  for chip in $chips; do
    IFS=: read -r base ngpio label <<<"$chip"
    mkdir "$m/class/gpio/gpiochip$base"
    echo "$base" >"$m/class/gpio/gpiochip$base/base"
    echo "$ngpio" >"$m/class/gpio/gpiochip$base/ngpio"
    echo "$label" >"$m/class/gpio/gpiochip$base/label"
  done
  mnt --bind "$m/class" /sys/class

  mnt -t tmpfs -o mode=0755,nosuid fakedev /dev
  mknod -m 0666 /dev/null c 1 3
  mknod -m 0666 /dev/zero c 1 5
  mknod -m 0666 /dev/full c 1 7
  mknod -m 0666 /dev/random c 1 8
  mknod -m 0666 /dev/urandom c 1 9
  mknod -m 0666 /dev/tty c 5 0
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir /dev/pts /dev/shm
  mnt -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  mnt -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm

  export FAKEBOARD_DIR=$tmp
  if [ "$no_tty" = 1 ]; then
    exec "$@"
  fi
  # The slave is bound, not mknod'ed: a fresh node of a devpts instance's
  # device number does not open. The master stays with COMMAND.
  exec python3 -c '
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
import rigwire_wire
master, slave = os.openpty()
open(rigwire_wire.DEVICE, "w").close()
subprocess.run(["mount", "-n", "--bind", os.ttyname(slave), rigwire_wire.DEVICE], check=True)
for fd in (master, slave):
    os.set_inheritable(fd, True)
os.environ["FAKEBOARD_MASTER_FD"] = str(master)
os.environ["FAKEBOARD_SLAVE_FD"] = str(slave)
os.execvp(sys.argv[2], sys.argv[2:])
' "$(dirname "$0")" "$@"
fi

issue='Raspbian GNU/Linux 10 \n \l
'
no_issue=0 no_tty=0 exported=0 chips=""
pins=$(grep -v '^#' "$(dirname "$0")/fakeboard.pins" | tr '\n' ' ')
while [ $# -gt 0 ]; do
  case $1 in
    --issue) issue=$2; shift 2 ;;
    --no-issue) no_issue=1; shift ;;
    --no-tty) no_tty=1; shift ;;
    --exported) exported=1; shift ;;
    --pins) pins=$2; shift 2 ;;
    --chip)
      [[ $2 =~ ^[0-9]+:[0-9]+:[^[:space:]:]+$ ]] || { echo "fakeboard: --chip BASE:NGPIO:LABEL, not $2" >&2; exit 2; }
      chips="$chips $2"; shift 2 ;;
    --) shift; break ;;
    *) echo "fakeboard: unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "fakeboard: no command given" >&2; exit 2; }

[ "$(id -u)" = 0 ] || skip "needs root for mount namespaces"
command -v unshare >/dev/null || skip "no unshare (util-linux)"
unshare --mount --propagation private true 2>/dev/null || skip "unshare --mount refused"

tmp=$(mktemp -d /tmp/fakeboard.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rc=0
unshare --mount --propagation private -- \
  bash "$0" --inside "$tmp" "$issue" "$no_issue" "$no_tty" "$exported" "$pins" "$chips" "$@" || rc=$?
exit "$rc"

# shellcheck shell=bash
# Sourced by the shell suites that run rigscout nodes on a netrig.sh rig
# (e2e, drills, demo, scale bench, package checks): the parts they share.
# Defines RIG_DIR, RIG_NODE (the launcher, rignode.sh), RIG_LAYOUT_CHECK
# (the layout checker, layout_check.py) and RIG_SENDERS (what test hosts
# send, senders.py), and the functions below; rig_wire_facts gives the port
# and groups.

# shellcheck disable=SC2034  # for the scripts that source this
RIG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG_NODE=$RIG_DIR/rignode.sh
RIG_LAYOUT_CHECK=$RIG_DIR/layout_check.py
RIG_SENDERS=$RIG_DIR/senders.py

# rig_wire_facts FILE...: sets RIG_PORT, RIG_GROUP4 and RIG_GROUP6, the
# discovery port and groups, from the first FILE that exists (rig_wire.env,
# which the build writes from the engine's wire.h; $RIG_WIRE_ENV first when
# set), and exports them for the Python helpers (senders.py). Says why on
# standard error and returns 1 when there is none or it lacks one of them.
rig_wire_facts() {
  local f
  for f in ${RIG_WIRE_ENV:+"$RIG_WIRE_ENV"} "$@"; do
    [ -f "$f" ] || continue
    # shellcheck source=/dev/null
    . "$f" || break
    if [ -z "${RIG_PORT:-}" ] || [ -z "${RIG_GROUP4:-}" ] || [ -z "${RIG_GROUP6:-}" ]; then break; fi
    export RIG_PORT RIG_GROUP4 RIG_GROUP6 RIG_WIRE_ENV=$f
    return 0
  done
  echo "no wire facts (rig_wire.env, written by the build) in: ${RIG_WIRE_ENV:-} $*" >&2
  return 1
}

# rig_probe NAME: status 0 when this machine can run a rig; otherwise prints
# why not and returns 1. Makes and removes the network namespace NAME.
rig_probe() {
  if [ "$(id -u)" -ne 0 ]; then echo "needs root for network and mount namespaces"; return 1; fi
  if ! command -v ip >/dev/null || ! command -v unshare >/dev/null; then
    echo "needs iproute2 and util-linux"; return 1
  fi
  ip netns add "$1" 2>/dev/null || { echo "cannot create network namespaces here"; return 1; }
  # ip netns exec makes / a slave mount, which fails where / is no mount
  # point: a plain chroot into a directory (bind it onto itself first).
  if ! ip netns exec "$1" true 2>/dev/null; then
    ip netns del "$1"
    echo "cannot enter network namespaces here (in a chroot? its root must be a mount point)"
    return 1
  fi
  ip netns del "$1"
}

# rig_nodedir DIR IDENTITY [TOML]: makes DIR a node's folder for rignode.sh
# and prints it: DIR/etc/fwissue holds IDENTITY and a line feed (the word
# NONE hides the machine's file instead, so the node has none), DIR/env.toml
# holds TOML and a line feed (none when TOML is left out or NONE).
rig_nodedir() {
  local d=$1
  mkdir -p "$d/etc" || return
  if [ "$2" = NONE ]; then mknod "$d/etc/fwissue" c 0 0; else printf '%s\n' "$2" >"$d/etc/fwissue"; fi || return
  [ "${3:-NONE}" = NONE ] || printf '%s\n' "$3" >"$d/env.toml" || return
  echo "$d"
}

# rig_envtoml TITLE NET_PATH SEND_TIME SEND_INTERVAL: an env.toml's text.
rig_envtoml() {
  printf 'title = "%s"\n[env]\nnet_path = "%s"\nsend_time = %s\nsend_interval = %s' "$@"
}

# rig_stamp FILE: copies standard input to FILE line by line, each line led
# by its arrival time (seconds since the epoch) and a space.
rig_stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$1"
}

# rig_key DIR KEY...: gives the node in DIR a rig key ring: DIR/rig.key
# (mode 600) holds the KEYs, one per line, the first sealing, and
# DIR/env.toml gets key_file = "rig.key" at its end (its [env] table).
rig_key() {
  local d=$1
  shift
  (umask 077 && printf '%s\n' "$@" >"$d/rig.key") || return
  printf '\nkey_file = "rig.key"' >>"$d/env.toml"
}

# rig_newkey: a fresh random key as 64 hex digits.
rig_newkey() {
  od -An -N32 -tx1 /dev/urandom | tr -d ' \n'
}

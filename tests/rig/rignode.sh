#!/usr/bin/env bash
# Runs a command as one node of a rig: inside a test host's network
# namespace, in a private mount namespace whose /etc is NODEDIR/etc layered
# over the machine's /etc (so the node has an /etc/fwissue of its own and
# the machine's /etc is never touched), in NODEDIR as working directory.
#
#   rignode.sh HOST NODEDIR CMD...
#
# HOST is PREFIX:I for host I of a netrig.sh rig, or the name of a lone
# namespace (netrig.sh lonely). A character device 0/0 named
# NODEDIR/etc/fwissue hides the file: the node then has none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
netrig=${NETRIG:-$here/netrig.sh}
[ $# -ge 3 ] || { echo "usage: rignode.sh HOST NODEDIR CMD..." >&2; exit 2; }
host=$1 dir=$(cd "$2" && pwd)
shift 2
inner=(unshare --mount --propagation private -- sh -c \
  'mount -n -t overlay overlay -o "lowerdir=$1/etc:/etc" /etc && cd "$1" && shift && exec "$@"' \
  rignode "$dir" "$@")
case "$host" in
  *:*) exec "$netrig" exec "${host%%:*}" "${host#*:}" "${inner[@]}" ;;
  *) exec ip netns exec "$host" "${inner[@]}" ;;
esac

#!/usr/bin/env bash
# node.sh PREFIX I IDENTITY WORKDIR CMD...
# Runs CMD as a rig node: inside host I of the netrig.sh rig PREFIX, in
# WORKDIR, with an /etc/fwissue of its own holding IDENTITY. The file sits
# in a private overlay over /etc in a mount namespace of the command's own,
# so the machine's /etc is never written and nodes never see each other's.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: node.sh PREFIX I IDENTITY WORKDIR CMD..." >&2; exit 2; }
prefix=$1 i=$2 id=$3 work=$4
shift 4
here=$(cd "$(dirname "$0")/../.." && pwd)
ov=$(mktemp -d /tmp/rig-node-etc.XXXXXX)
mkdir -p "$ov/upper" "$ov/work"
printf '%s\n' "$id" >"$ov/upper/fwissue"
# No exec: the overlay folder is removed once the node ends.
rc=0
"$here/tests/rig/netrig.sh" exec "$prefix" "$i" \
  unshare --mount --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc &&
    cd "$2" && shift 2 && exec "$@"' node "$ov" "$work" "$@" || rc=$?
rm -rf "$ov"
exit "$rc"

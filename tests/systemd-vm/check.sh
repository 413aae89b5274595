#!/bin/sh
# Runs in the guest of scripts/systemd-vm once rigscout.service's boot run
# has started (its first layout written). Reports in lines that begin with
# "RIG " (and sections between "RIG NAME-begin" and "RIG NAME-end"), which
# the host judges; judges nothing itself. Then powers the guest off.
#   boot      the boot run: the unit's state and limits, its journal, the
#             layout's owner, mode and content, read also as user nobody
#   churn     "RIG churn-ready" asks the host to start a seventh peer and
#             stop the sixth; the layout of the still running boot run
#             follows both; the journal's join and leave lines; then
#             systemctl stop, and the temporary files left
#   daemon    the unit started again: its watchdog armed and fed; an
#             administrator's larger rmem_max in sysctl.d, then dpkg -i of a
#             second build, which restarts the running unit and keeps the
#             larger value; systemctl reload with a changed env.toml (new
#             settings, same process), then with a broken one (refused with
#             its reason, a warning); the journal's priorities
#   capped    net.core.rmem_max back at the kernel's 212992: a run logs the
#             smaller buffer it got
#   nofwissue /etc/fwissue missing: status 1, failed, no restart scheduled
#   keyed     a rig key as the credential rigscout.key (LoadCredential=):
#             the key ring opens in the sandbox, and the rig's unkeyed
#             peers are refused
#   fewpeers  peer 7 (camera-6, there since churn) denied to the unit
#             (IPAddressDeny=), scans of 1 s and TimeoutStartSec=30s: retries, then stopped and restarted; the
#             listener's socket buffer read by ss while it scans
#   purge     dpkg -r of a running unit stops it and leaves it unmasked and
#             the state, dpkg --purge removes /var/lib/rigscout
set -u
export SYSTEMD_COLORS=0 SYSTEMD_URLIFY=0 SYSTEMD_PAGER=
unit=rigscout.service
layout=/var/lib/rigscout/netconfig.yaml
say() { echo "RIG $*"; }
up() { cut -d' ' -f1 /proc/uptime; }
section() { # NAME CMD...
  n=$1
  shift
  say "$n-begin"
  "$@" 2>&1
  say "$n-end"
}
props() { systemctl show -p "$1" --value "$unit"; }
state() {
  say "$1-state active=$(props ActiveState) sub=$(props SubState) result=$(props Result)" \
    "status=$(props ExecMainStatus) restarts=$(props NRestarts) up=$(up)"
}
journal_of() { journalctl -b --no-pager -o short-monotonic _SYSTEMD_INVOCATION_ID="$1"; }
# Waits up to $2 s for "$1" to hold.
until_true() {
  i=0
  while ! eval "$1"; do
    [ "$i" -lt $(($2 * 10)) ] || return 1
    sleep 0.1
    i=$((i + 1))
  done
}

# ---- boot ------------------------------------------------------------------
state boot
say "boot-ready at=$(awk -v t="$(props ActiveEnterTimestampMonotonic)" 'BEGIN { printf "%.2f", t / 1e6 }')"
# The layout's age since boot, from its own time stamp.
now=$(date +%s.%N)
mtime=$(stat -c %.9Y "$layout" 2>/dev/null || echo 0)
say "boot-layout at=$(awk -v n="$now" -v m="$mtime" -v u="$(up)" 'BEGIN { printf "%.2f", m - (n - u) }')" \
  "owner=$(stat -c %U:%G "$layout" 2>/dev/null) mode=$(stat -c %a "$layout" 2>/dev/null)" \
  "dir=$(stat -c %U:%a /var/lib/rigscout 2>/dev/null)"
section boot-show systemctl show -p User -p Group -p DynamicUser -p MemoryMax -p MemorySwapMax \
  -p TasksMax -p CapabilityBoundingSet -p AmbientCapabilities -p NoNewPrivileges \
  -p ProtectSystem -p ProtectHome -p PrivateUsers -p PrivateDevices -p PrivateTmp \
  -p RestrictAddressFamilies -p RestrictNamespaces -p MemoryDenyWriteExecute \
  -p SystemCallArchitectures -p TimeoutStartUSec -p RestartUSec -p RestartPreventExitStatus \
  -p MemoryPeak -p MemoryCurrent -p Type -p StatusText "$unit"
section boot-status systemctl status --no-pager -n 0 "$unit"
section boot-journal journal_of "$(props InvocationID)"
section boot-layout cat "$layout"
section boot-nobody setpriv --reuid=65534 --regid=65534 --clear-groups cat "$layout"
say "boot-rmem_max value=$(cat /proc/sys/net/core/rmem_max)"

# ---- churn: the boot run follows the rig ------------------------------------
boot_id=$(props InvocationID)
say "churn-ready up=$(up)"
# The host starts camera-6 and stops camera-5 once it reads the line above.
joined='grep -qx -- "- name: camera-6" "$layout"'
left='! grep -qx -- "- name: camera-5" "$layout"'
if until_true "$joined" 120; then say "churn-joined up=$(up)"; else say "churn-joined up=never"; fi
if until_true "$left" 120; then say "churn-left up=$(up)"; else say "churn-left up=never"; fi
state churn
section churn-layout cat "$layout"
section churn-status systemctl status --no-pager -n 0 "$unit"
section churn-journal journal_of "$boot_id"
systemctl stop "$unit"
say "churn-stopped tmp=$(find /var/lib/rigscout -name '*.tmp' | wc -l) active=$(props ActiveState) result=$(props Result)" \
  "layout=$(test -s "$layout" && echo kept || echo gone)"

# ---- daemon: watchdog, upgrade, reload, journal priorities -----------------
cursor_now() { journalctl -b -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
own_since() { journalctl -b --no-pager -o cat _SYSTEMD_UNIT="$unit" --after-cursor "$1"; }
systemctl start "$unit"
state daemon-start
# A ping has come once the timestamp is set.
until_true '[ "$(props WatchdogTimestampMonotonic)" -gt 0 ]' 60
say "daemon-watchdog usec=$(props WatchdogUSec) fed=$(props WatchdogTimestampMonotonic)"
# The administrator's cap, larger than the package's, in force and in sysctl.d.
echo 'net.core.rmem_max = 4194304' >/etc/sysctl.d/99-admin.conf
echo 4194304 >/proc/sys/net/core/rmem_max
before=$(props MainPID)
dpkg -i /var/cache/rig-upgrade/rigscout_*.deb >/run/rig-upgrade.log 2>&1
rc=$?
after=$(props MainPID)
say "daemon-upgrade status=$rc version=$(dpkg-query -W -f='${Version}' rigscout) before=$before after=$after" \
  "exe=$(readlink "/proc/$after/exe" | tr ' ' _) rmem_max=$(cat /proc/sys/net/core/rmem_max)"
section daemon-upgrade-log cat /run/rig-upgrade.log
state daemon-upgraded
rm -f /etc/sysctl.d/99-admin.conf
/lib/systemd/systemd-sysctl --prefix=net.core.rmem_max
# A changed env.toml, reloaded: the same process goes on with it.
cp /etc/rigscout/env.toml /run/rig-env.toml
cursor=$(cursor_now)
sed -i 's/^#leave_after = 3$/leave_after = 4/' /etc/rigscout/env.toml
systemctl reload "$unit"
rc=$?
until_true 'own_since "$cursor" | grep -q "Settings in force: .*leave_after 4 scans"' 60
# RELOADING=1, then READY=1 once the new settings are in force.
until_true '[ "$(props SubState)" = running ]' 30
say "daemon-reload status=$rc pid=$(props MainPID)"
state daemon-reloaded
section daemon-reload-journal own_since "$cursor"
# One that start-up would refuse: the settings in force stay.
cursor=$(cursor_now)
sed -i 's/^send_interval = 500$/send_interval = 5/' /etc/rigscout/env.toml
systemctl reload "$unit"
rc=$?
until_true 'own_since "$cursor" | grep -q "Reload refused"' 60
# Still there a scan later (send_time 5 s).
sleep 6
until_true '[ "$(props SubState)" = running ]' 30
say "daemon-refused status=$rc pid=$(props MainPID)"
state daemon-refused
section daemon-refused-journal own_since "$cursor"
section daemon-warnings journalctl -b --no-pager -o cat -p warning _SYSTEMD_UNIT="$unit"
say "daemon-priorities own-stamps=$(journalctl -b --no-pager -o cat _SYSTEMD_UNIT="$unit" | grep -cE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}')" \
  "notices=$(journalctl -b --no-pager -o cat -p notice _SYSTEMD_UNIT="$unit" | grep -c 'Settings in force')"
cp /run/rig-env.toml /etc/rigscout/env.toml
systemctl stop "$unit"

# ---- capped: the kernel's default cap, as without the drop-in -------------
echo 212992 >/proc/sys/net/core/rmem_max
systemctl restart "$unit"
state capped
section capped-journal journal_of "$(props InvocationID)"
/lib/systemd/systemd-sysctl /usr/lib/sysctl.d/30-rigscout.conf
say "capped-restored rmem_max=$(cat /proc/sys/net/core/rmem_max)"

# ---- nofwissue ---------------------------------------------------------------
mv /etc/fwissue /etc/fwissue.away
systemctl restart "$unit"
say "nofwissue-start status=$?"
# A restart would be scheduled at once (auto-restart); wait a little anyway.
sleep 2
state nofwissue
section nofwissue-journal journal_of "$(props InvocationID)"
mv /etc/fwissue.away /etc/fwissue
systemctl reset-failed "$unit"

# ---- keyed -------------------------------------------------------------------
# The peers are unkeyed, so this run never succeeds: what counts is that the
# ring opens in the guarded memory the sandbox allows and every peer is
# refused. The key is made here, never written to the console.
mkdir -p /run/rig-keyed /run/systemd/system/$unit.d
(umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >/run/rig-keyed/rig.key)
printf 'title = "keyed"\n[env]\nnet_path = "/var/lib/rigscout/keyed.yaml"\nsend_time = 1\nsend_interval = 200\n' \
  >/run/rig-keyed/env.toml
cat >/run/systemd/system/$unit.d/50-keyed.conf <<'EOT'
[Service]
WorkingDirectory=/run/rig-keyed
LoadCredential=rigscout.key:/run/rig-keyed/rig.key
EOT
systemctl daemon-reload
cursor=$(journalctl -b -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
systemctl start --no-block "$unit"
until_true 'journalctl -b --no-pager -u "$unit" --after-cursor "$cursor" | grep -q "Not from this rig in this scan"' 90
systemctl stop "$unit"
state keyed
section keyed-journal journalctl -b --no-pager -o short-monotonic -u "$unit" --after-cursor "$cursor"
# Whether the key's hex text reached the journal, without showing either.
if journalctl -b --no-pager | grep -qF "$(cat /run/rig-keyed/rig.key)"; then say "keyed-leak found=yes"; else say "keyed-leak found=no"; fi
rm -rf /run/systemd/system/$unit.d /run/rig-keyed
systemctl daemon-reload
systemctl reset-failed "$unit"

# ---- fewpeers ------------------------------------------------------------------
# Scans of 1 s, so that several fit in the time-out even on an emulated
# machine whose sandbox set-up alone takes seconds; the order of the lines
# is what the host judges.
mkdir -p /run/rig-fewpeers /run/systemd/system/$unit.d
printf 'title = "few peers"\n[env]\nnet_path = "/var/lib/rigscout/fewpeers.yaml"\nsend_time = 1\nsend_interval = 200\n' \
  >/run/rig-fewpeers/env.toml
cat >/run/systemd/system/$unit.d/50-fewpeers.conf <<'EOT'
[Service]
WorkingDirectory=/run/rig-fewpeers
IPAddressDeny=10.201.0.7
TimeoutStartSec=30s
RestartSec=1s
EOT
systemctl daemon-reload
t0=$(up)
cursor=$(journalctl -b -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
systemctl start --no-block "$unit"
say "fewpeers-start up=$t0"
# The listener's socket while it scans: skmem's rb is the buffer the kernel
# gave it (twice what setsockopt asked for).
# A scan's two sockets live only while it runs: read until both are seen.
until_true 'ss -uanmp "sport = :19999" >/run/rig-ss 2>&1; [ "$(grep -c rigscout /run/rig-ss)" -ge 2 ]' 60
section fewpeers-ss cat /run/rig-ss
until_true '[ "$(props NRestarts)" -ge 1 ]' 90
state fewpeers
say "fewpeers-restarted up=$(up)"
systemctl stop "$unit"
section fewpeers-journal journalctl -b --no-pager -o short-monotonic -u "$unit" --after-cursor "$cursor"
rm -rf /run/systemd/system/$unit.d /run/rig-fewpeers
systemctl daemon-reload

# ---- purge ------------------------------------------------------------------
# Removed while it runs: the prerm stops it, so no deleted program is left
# running.
systemctl start --no-block "$unit"
until_true 'case "$(props ActiveState)" in active | activating) true ;; *) false ;; esac' 30
before=$(props ActiveState)
dpkg -r rigscout >/run/rig-remove.log 2>&1
rc=$?
masked=no
[ ! -L /etc/systemd/system/$unit ] || masked="$(readlink /etc/systemd/system/$unit)"
say "purge-removed status=$rc masked=$masked state=$(test -d /var/lib/rigscout && echo kept || echo gone)" \
  "before=$before after=$(props ActiveState)"
dpkg --purge rigscout >/run/rig-purge.log 2>&1
rc=$?
say "purge-purged status=$rc state=$(test -e /var/lib/rigscout && echo kept || echo gone)" \
  "enabled=$(find /etc/systemd/system -name "$unit" | wc -l)"
section purge-log cat /run/rig-remove.log /run/rig-purge.log

say "end up=$(up)"
systemctl --no-block poweroff

#!/usr/bin/env bash
# The first process inside a machine of scripts/machine (PID 1 of its PID namespace, in its
# own mount namespace): puts the machine's identity files in place, runs zelvord in the
# machine's working directory, stops it on TERM, and stops and starts it on the signals of
# scripts/machine-daemon. Mounts made here live only in this mount
# namespace and end with it.
#
#   machine_inside.sh WORK_DIR ZELVORD
set -euo pipefail
work=$1 zelvord=$2
# shellcheck source=known.sh
. "$(dirname "$0")/known.sh"

mount --bind "$work/identity/machine-id" /etc/machine-id
[ -e /var/lib/dbus/machine-id ] && mount --bind "$work/identity/machine-id" /var/lib/dbus/machine-id
if [ -e /sys/class/dmi/id/product_uuid ]; then
    mount --bind "$work/identity/product_uuid" /sys/class/dmi/id/product_uuid
else
    # No DMI here: a writable /sys/class that keeps every class of this namespace's sysfs
    # and adds dmi/id/product_uuid.
    mkdir -p "$work/identity/sysclass"
    mount --bind /sys/class "$work/identity/sysclass"
    mount -t tmpfs -o mode=0755 machine-sysclass /sys/class
    for class in "$work/identity/sysclass"/*; do
        mkdir "/sys/class/${class##*/}"
        mount --bind "$class" "/sys/class/${class##*/}"
    done
    mkdir -p /sys/class/dmi/id
    cp "$work/identity/product_uuid" /sys/class/dmi/id/product_uuid
    chmod 0400 /sys/class/dmi/id/product_uuid
fi

cd "$work/daemon"
daemon= daemon_start=
start() {
    "$zelvord" --port 18822 >>"$work/daemon/zelvord.out" 2>&1 &
    daemon=$!
    known_start daemon_start "$daemon" "$$" || true
    echo "$daemon" >"$work/daemon.pid"
}
# Stops zelvord: TERM, then KILL after 10 s; with KILL at once for "kill". Only while it is
# still the zelvord started (known.sh): one that ended has given its pid up.
halt() {
    [ -n "$daemon" ] || return 0
    known_signal "$1" "$daemon" "$daemon_start" "$$" || true
    for _ in $(seq 1 100); do known_alive "$daemon" "$daemon_start" "$$" || break; sleep 0.1; done
    known_signal KILL "$daemon" "$daemon_start" "$$" || true
    if known_alive "$daemon" "$daemon_start" "$$"; then wait "$daemon" 2>/dev/null || true; fi
    daemon= daemon_start=
    rm -f "$work/daemon.pid"
}
trap 'halt TERM; exit 0' TERM INT
# scripts/machine-daemon: USR1 stops zelvord, USR2 starts it again, HUP kills it (SIGKILL).
trap 'halt TERM' USR1
trap 'halt KILL' HUP
trap '[ -n "$daemon" ] || start' USR2
start
# The machine lives on while its zelvord is stopped, until the outside ends it.
while :; do
    sleep 3600 &
    sleeper=$!
    known_start sleeper_start "$sleeper" "$$" || true
    wait "$sleeper" 2>/dev/null || true
    known_signal TERM "$sleeper" "$sleeper_start" "$$" || true
    # zelvord that ended on its own is noted as stopped.
    if [ -n "$daemon" ] && ! known_alive "$daemon" "$daemon_start" "$$"; then
        wait "$daemon" 2>/dev/null || true
        daemon= daemon_start=
        rm -f "$work/daemon.pid"
    fi
done

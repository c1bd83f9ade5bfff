#!/usr/bin/env bash
# The first process inside a machine of scripts/machine (PID 1 of its PID namespace, in its
# own mount namespace): puts the machine's identity files in place, runs zelvord in the
# machine's working directory and stops it on TERM. Mounts made here live only in this mount
# namespace and end with it.
#
#   machine_inside.sh WORK_DIR ZELVORD
set -euo pipefail
work=$1 zelvord=$2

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
daemon=
stop() {
    [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$daemon" 2>/dev/null || exit 0; sleep 0.1; done
    exit 0
}
trap stop TERM INT
"$zelvord" --port 18822 >>"$work/daemon/zelvord.out" 2>&1 &
daemon=$!
wait "$daemon" || true
# The daemon ended on its own; leave the rest to the outside.
while :; do sleep 3600 & wait $!; done

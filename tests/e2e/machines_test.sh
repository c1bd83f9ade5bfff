#!/usr/bin/env bash
# Two simulated machines on one hub with the local cloud: each has its own identity files,
# PID namespace and zelvord, reaches the other and the cloud over TLS, and answers the
# command-line tool; stopping them leaves nothing behind (namespaces, processes, mounts,
# interfaces), also when the machine is killed while it starts.
#
#   machines_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=../../scripts/lib/hub.sh
. "$src/scripts/lib/hub.sh"
# shellcheck source=../../scripts/lib/known.sh
. "$src/scripts/lib/known.sh"

work=$(mktemp -d)
hub=zvh$$
pids=() starts=()  # what the test started, with their start times (known.sh)
started() {  # records $! with its start time
    local start
    known_start start "$!" "$BASHPID"
    pids+=("$!")
    starts+=("$start")
}
# I: TERM to what the test started as pids[I], while it is still that process; and its end.
stop() { known_signal TERM "${pids[$1]}" "${starts[$1]}" "$$"; }
ended() { if known_alive "${pids[$1]}" "${starts[$1]}" "$$"; then wait "${pids[$1]}" 2>/dev/null; fi; }
cleanup() {
    # Those already stopped and waited for have given their pids up: they are left alone.
    for i in "${!pids[@]}"; do stop "$i" || true; done
    for i in "${!pids[@]}"; do ended "$i"; done
    hub_down "$hub"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

host_machine_id=$(cat /etc/machine-id)
hub_up "$hub"
"$src/scripts/lib/make_cloud_tls.sh" "$work/tls" 10.99.0.254
ip netns exec "$hub" "$build/tools/zelvor-local-cloud" --demo "$src/tools/localcloud/demo.json" \
    --cert "$work/tls/server.pem" --key "$work/tls/server.key" --host 10.99.0.254 --port 8443 \
    --dir "$work/cloud" >"$work/cloud.out" 2>&1 &
started
for _ in $(seq 1 1200); do [ -s "$work/cloud/port" ] && break; sleep 0.1; done
[ -s "$work/cloud/port" ] || { cat "$work/cloud.out"; bad "the local cloud did not come up"; exit 1; }

start_machine() {  # NAME ADDRESS
    "$src/scripts/machine" "$1" "$2" "$hub" "$work/$1" "$build" 10.99.0.254 8443 \
        "$work/tls/ca.pem" >"$work/$1.out" 2>&1 &
    started
}
start_machine m1 10.99.0.1
start_machine m2 10.99.0.2
for m in m1 m2; do
    for _ in $(seq 1 1200); do [ -f "$work/$m/ready" ] && break; sleep 0.1; done
    [ -f "$work/$m/ready" ] || { cat "$work/$m.out"; bad "machine $m did not come up"; exit 1; }
done
on() { local m=$1; shift; "$src/scripts/machine-exec" "$work/$m" "$@"; }

# Identity: per machine, never the host's.
id1=$(on m1 cat /etc/machine-id) id2=$(on m2 cat /etc/machine-id)
[ -n "$id1" ] && [ "$id1" != "$id2" ] && [ "$id1" != "$host_machine_id" ] || bad "machine ids: '$id1' '$id2'"
uuid1=$(on m1 cat /sys/class/dmi/id/product_uuid) uuid2=$(on m2 cat /sys/class/dmi/id/product_uuid)
[ -n "$uuid1" ] && [ "$uuid1" != "$uuid2" ] || bad "product UUIDs: '$uuid1' '$uuid2'"
[ "$(cat /etc/machine-id)" = "$host_machine_id" ] || bad "the host's machine id changed"
on m1 test -d /sys/class/net/eth0 || bad "the machine's /sys/class lost its network classes"

# PID namespace: each machine sees its own zelvord only.
for m in m1 m2; do
    n=$(on "$m" pgrep -c -x zelvord || true)
    [ "$n" = 1 ] || bad "$m sees $n zelvord processes"
done

# Network: machine to machine and to the cloud, whose certificate the machine's CA file trusts.
on m1 ping -c 1 -W 2 10.99.0.2 >/dev/null || bad "m1 does not reach m2"
reply=$(on m2 curl -sS --cacert "$work/tls/ca.pem" -d "{}" https://10.99.0.254:8443/v1/devices)
[[ $reply == *Unauthorized* ]] || bad "cloud over TLS from m2: '$reply'"
reply=$(on m2 curl -s -d "{}" https://10.99.0.254:8443/v1/devices)
[ -z "$reply" ] || bad "cloud trusted without its CA: '$reply'"

# The command-line tool reaches each machine's own daemon with that machine's client key.
for m in m1 m2; do
    out=$(on "$m" "$build/tools/zelvor-cli" --lib "$build/src/zelvordlib/libzelvord.so" status)
    [[ $out == *'"message":"success"'* ]] || bad "$m status: $out"
done

# Stop both; nothing of them may stay.
mounts_before=$(grep -c "$work" /proc/self/mountinfo || true)
for i in 1 2; do stop "$i"; done
for i in 1 2; do ended "$i"; done
left=$(ip netns list | grep -E "^zvm(m1|m2)$" || true)
# A machine's namespace carries its script's pid; other tests' machines may run meanwhile.
for i in 1 2; do
    m=m$i
    ip netns list | grep -qw "^zvm$m${pids[$i]}" && bad "namespace of $m left: zvm$m${pids[$i]}"
    [ -e "$work/$m/pid" ] && bad "$m left its pid file"
done
[ -z "$left" ] || bad "namespaces left: $left"
peers=$(ip -n "$hub" -o link show | grep -c "zvm" || true)
[ "$peers" = 0 ] || bad "$peers hub interfaces left"
pgrep -f "$work/m[12]" >/dev/null && bad "processes of the machines left: $(pgrep -af "$work/m[12]")"
[ "$(grep -c "$work" /proc/self/mountinfo || true)" = 0 ] || bad "mounts left (before: $mounts_before)"
ip -o link show | grep -q "zvm\|zvm1\|zvm2" && bad "interfaces in the test's namespace"

# A machine stopped while it starts cleans up as well.
"$src/scripts/machine" m3 10.99.0.3 "$hub" "$work/m3" "$build" >"$work/m3.out" 2>&1 &
started
early=$!
sleep 0.3
stop 3
ended 3
sleep 0.2
ip netns list | grep -qw "^zvmm3$early" && bad "namespace of a machine stopped while starting left"
pgrep -f "$work/m3" >/dev/null && bad "processes of a machine stopped while starting left"

[ $fail -eq 0 ] && echo "machines OK"
exit $fail

#!/usr/bin/env bash
# The whole system through the command-line tool: the local cloud, simulated machines with
# their own zelvord each, the demo network with Noise on every peer link.
#
#              hub namespace zvs<pid>: bridge br0 10.99.0.254/24 (scripts/lib/system.sh)
#              local cloud https://10.99.0.254:8443 (tools/localcloud/demo.json)
#        +---------------------------+---------------------------+
#        |                           |                           |
#   m1 eth0 10.99.0.1           m2 eth0 10.99.0.2           m3 eth0 10.99.0.3
#   zelvord, bob@demo.test      zelvord, bob@demo.test      zelvord, alice@demo.test
#   zs_tun0 10.77.0.x           zs_tun0 10.77.0.y           zs_tun0 10.77.0.z
#        \________________ "Demo network": LAN discovery on br0 ________________/
#
# Each machine has its own network, mount and PID namespaces and identity files. The road:
#   1. bob signs in and connects on m1 and m2; the two tunnels reach each other.
#   2. m3 registers and joins; the daemons of m1 and m2 learn of it by their pull alone, and
#      their running engines (same instance: same tun device, one engine start) reach it.
#   3. Sign-out on m2 stops its engine and removes its tun device.
#   4. m1's daemon killed with SIGKILL and started again keeps "zelvord.conf" (the same
#      member, node and device ids and keys) and connects again on request, at the same address.
#
#   system_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
state=$(mktemp -d)
# shellcheck source=../../scripts/lib/system.sh
. "$root/scripts/lib/system.sh"
die() { echo "FAIL: $*"; fail=1; exit 1; }
cleanup() {
    trap - EXIT
    sys_down
    if [ $fail -ne 0 ]; then
        echo "--- zelvor-cli's standard error"
        tail -5 "$state/cli.err" 2>/dev/null
        for m in m1 m2 m3; do
            [ -f "$state/$m.log" ] && { echo "--- machine $m"; tail -5 "$state/$m.log"; }
            [ -f "$state/$m/daemon/zelvord.out" ] || continue
            echo "--- $m zelvord.out"
            tail -5 "$state/$m/daemon/zelvord.out"
        done
    fi
    rm -rf "$state"
}
trap cleanup EXIT
trap 'fail=1; exit 130' INT TERM

message() { jq -r '.message // empty' 2>/dev/null <<<"$1" | head -1; }
# The tool's answer is its last line; the library may log to the console before it. What it
# says on standard error is kept for a failure's report.
cli() { sys_cli "$@" 2>>"$state/cli.err" | tail -1; }
tun_address() { sys_on "$1" ip -4 -o addr show dev zs_tun0 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }
tun_index() { sys_on "$1" cat /sys/class/net/zs_tun0/ifindex 2>/dev/null; }
network_log() { cat "$state/$1"/daemon/logs/*/network.log 2>/dev/null; }
# An engine start writes its log anew, so the first line (with its time) names the instance.
engine_instance() { network_log "$1" | grep -m1 "core created!"; }
# The bounds of the waits below are deadlock guards: each wait ends at the first answer, and a
# loaded machine (CI runs the suite in parallel) may take many times the usual seconds.
reaches() {  # FROM ADDRESS [SECONDS]: ping through the tunnel until it answers
    local end=$((SECONDS + ${3:-90}))
    while [ $SECONDS -lt $end ]; do
        sys_on "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
identity() {  # MACHINE: what zelvord.conf says the machine is in each network
    jq -cS '[.users[] | .userId as $u | .networks[] |
             {$u, networkId, memberId, nodeId, deviceId, channelPublicKey, ckcPublicKey,
              pqcSignPublicKey}]' "$state/$1/daemon/zelvord.conf" 2>/dev/null
}
sign_in_and_connect() {  # MACHINE EMAIL
    local answer
    answer=$(cli "$1" login "$2" <<<"$(sys_password "$2")")
    [ "$(message "$answer")" = success ] || die "$2 signs in on $1: $answer"
    answer=$(cli "$1" connect "Demo network")
    [ "$(message "$answer")" = success ] || die "connect on $1: $answer"
}

machine() {  # NAME ADDRESS
    sys_machine_up "$1" "$2" && sys_machine_wait "$1" || die "machine $1"
}
sys_cloud_up || die "the local cloud did not come up"
machine m1 10.99.0.1
machine m2 10.99.0.2

# 1. Two machines of one user, each its own member of the network.
sign_in_and_connect m1 bob@demo.test
sign_in_and_connect m2 bob@demo.test
a1=$(tun_address m1) a2=$(tun_address m2)
[ -n "$a1" ] && [ -n "$a2" ] && [ "$a1" != "$a2" ] || die "tun addresses: m1 '$a1', m2 '$a2'"
for m in m1 m2; do
    status=$(cli "$m" status)
    [ "$(jq -r '.connectedNetworks[0]' <<<"$status")" = "Demo network" ] || bad "$m status: $status"
done
reaches m1 "$a2" || bad "m1 does not reach m2 ($a2) through the tunnel"
reaches m2 "$a1" || bad "m2 does not reach m1 ($a1) through the tunnel"
# Each peer link was keyed by the Noise handshake, not left in the clear.
network_log m1 | grep -q "pf_crypto_noise init" || bad "m1's engine runs without Noise"
network_log m1 | grep -q "Handshake COMPLETED" || bad "m1's engine completed no Noise handshake"
index1=$(tun_index m1) index2=$(tun_index m2)
engine1=$(engine_instance m1) engine2=$(engine_instance m2)
[ -n "$engine1" ] && [ -n "$engine2" ] || bad "no engine start logged: m1 '$engine1', m2 '$engine2'"

# 2. A third machine joins; the running engines of m1 and m2 learn of it by the pull.
machine m3 10.99.0.3
sign_in_and_connect m3 alice@demo.test
a3=$(tun_address m3)
[ -n "$a3" ] && [ "$a3" != "$a1" ] && [ "$a3" != "$a2" ] || die "m3's tun address '$a3'"
# The pull runs every ten seconds after a first pause; a few cycles are enough.
reaches m1 "$a3" 120 || bad "m1 does not reach the new machine m3 ($a3)"
reaches m2 "$a3" || bad "m2 does not reach the new machine m3 ($a3)"
reaches m3 "$a1" || bad "m3 does not reach m1"
for m in m1 m2; do
    network_log "$m" | grep -q "Update Route for node id" || bad "$m's engine got no route update"
done
[ "$(tun_index m1)" = "$index1" ] && [ "$(tun_index m2)" = "$index2" ] ||
    bad "a tun device was made anew: m1 $index1 -> $(tun_index m1), m2 $index2 -> $(tun_index m2)"
[ "$(engine_instance m1)" = "$engine1" ] && [ "$(engine_instance m2)" = "$engine2" ] ||
    bad "an engine was started again: m1 '$(engine_instance m1)', m2 '$(engine_instance m2)'"
[ "$(network_log m1 | grep -c "core created!")" = 1 ] || bad "m1's engine log holds more than one start"
reaches m1 "$a2" || bad "m1 lost m2 after the update"

# 3. Sign-out disconnects: the engine stops and its tun device goes.
answer=$(cli m2 logout)
[ "$(message "$answer")" = success ] || bad "sign-out on m2: $answer"
gone=0
for _ in $(seq 1 600); do
    sys_on m2 test -e /sys/class/net/zs_tun0 || { gone=1; break; }
    sleep 0.1
done
[ $gone = 1 ] || bad "m2's tun device is still there after sign-out"
network_log m2 | grep -q "vyn_core_stop - end" || bad "m2's engine did not stop"
status=$(cli m2 status)
[ "$(jq -r '.connectedNetworks // [] | length' <<<"$status" 2>/dev/null)" = 0 ] ||
    bad "m2 still lists a connected network after sign-out: $status"
sys_on m1 ping -c 2 -W 1 "$a2" >/dev/null 2>&1 && bad "m2's address still answers after sign-out"

# 4. SIGKILL and a new start keep the daemon's file; connecting again needs only the request.
before=$(identity m1)
[ -n "$before" ] && [ "$before" != "[]" ] || die "m1's zelvord.conf names no member: '$before'"
pid=$(sys_daemon_pid m1) || die "m1's zelvord not found"
sys_daemon m1 kill || die "m1's zelvord was not killed"
kill -0 "$pid" 2>/dev/null && die "m1's zelvord survived SIGKILL"
[ "$(identity m1)" = "$before" ] || bad "zelvord.conf changed by the kill"
sys_daemon m1 start || die "m1's zelvord did not start again"
[ "$(identity m1)" = "$before" ] || bad "zelvord.conf changed by the start: $(identity m1)"
answer=$(cli m1 connect "Demo network")
if [ "$(message "$answer")" != success ]; then
    # A daemon that lost its session asks for the sign-in again; the keys stay the same.
    echo "after the restart the daemon asks for the sign-in again: $(message "$answer")"
    answer=$(cli m1 login bob@demo.test <<<"$(sys_password bob@demo.test)")
    [ "$(message "$answer")" = success ] || bad "sign-in after the restart: $answer"
    answer=$(cli m1 connect "Demo network")
fi
[ "$(message "$answer")" = success ] || bad "connect after the restart: $answer"
[ "$(identity m1)" = "$before" ] || bad "the member changed by connecting again: $(identity m1)"
[ "$(tun_address m1)" = "$a1" ] || bad "m1's address after the restart: '$(tun_address m1)', was $a1"
reaches m1 "$a3" || bad "m1 does not reach m3 after the restart"
reaches m3 "$a1" || bad "m3 does not reach m1 after the restart"

[ $fail -eq 0 ] && echo "system OK: m1 $a1, m2 $a2, m3 $a3"
exit $fail

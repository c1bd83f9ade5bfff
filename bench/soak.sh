#!/usr/bin/env bash
# Soak of the whole system (not in CI): connect/disconnect cycles and hot updates while iperf3
# traffic runs both ways between two machines, for SECONDS (default 600). Needs root.
#
#              hub namespace zvs<pid>: bridge br0 10.99.0.254/24, local cloud :8443
#        +---------------------------+---------------------------+
#   m1 10.99.0.1, bob           m2 10.99.0.2, bob           m3 10.99.0.3, alice
#   "Demo network" (all the time, iperf3 both ways m1 <-> m2)
#   "Soak network" (cycled)     "Soak network" (cycled)
#                                                           "Demo network" (cycled)
#
# One cycle: m3 connects "Demo network" (its registration changes the member list, which the
# daemons of m1 and m2 pull into the engines that carry the traffic), m1 and m2 connect "Soak
# network" (a second engine in each daemon); then the engines of m1 and m2 must get a route
# update from the pull (25 s), m1 and m2 must reach m3, and m1 must reach m2 on the soak
# network (45 s each); then the three disconnect. A cycle fails when an answer is not
# "success" or one of these does not happen in time.
#
# Printed: for the daemons of m1 and m2, resident memory, open descriptors and threads at the
# start (both connected to "Demo network", traffic running) and at the end (the same state);
# cycles run and failed; the traffic carried and the largest gap in it (iperf3 intervals of
# 0.2 s without a byte, per direction).
#
#   bench/soak.sh [SECONDS]        ZELVOR_BUILD_DIR: the build (default build/)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVOR_BUILD_DIR:-$root/build}
duration=${1:-600}
[[ $duration =~ ^[0-9]+$ ]] && [ "$duration" -ge 30 ] || { echo "SECONDS: 30 or more" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "the soak needs root (namespaces, tun devices)" >&2; exit 1; }
for program in tools/zelvord tools/zelvor-cli tools/zelvor-local-cloud src/zelvordlib/libzelvord.so; do
    [ -e "$build/$program" ] || { echo "not built: $build/$program" >&2; exit 1; }
done
for tool in iperf3 jq; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

state=$(mktemp -d /tmp/zelvor-soak.XXXXXX)
# shellcheck source=../scripts/lib/system.sh
. "$root/scripts/lib/system.sh"
cleanup() {
    trap - EXIT
    sys_down
    [ -n "${SOAK_KEEP:-}" ] && echo "kept: $state" || rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }
message() { jq -r '.message // empty' 2>/dev/null <<<"$1" | head -1; }
cli() { sys_cli "$@" 2>/dev/null | tail -1; }
tun_of() {  # MACHINE PREFIX: the machine's tun address in that network
    sys_on "$1" ip -4 -o addr show 2>/dev/null | awk -v p="$2" '$4 ~ "^"p {split($4, a, "/"); print a[1]}'
}
reaches() {  # FROM ADDRESS SECONDS
    local end=$((SECONDS + $3))
    while [ $SECONDS -lt $end ]; do
        sys_on "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
demo_log() {  # MACHINE: the log of the engine that carries the traffic
    local id
    id=$(jq -r '.users[].networks[] | select(.networkId == "net-demo") | .nodeId' \
        "$state/$1/daemon/zelvord.conf" 2>/dev/null | head -1)
    echo "$state/$1/daemon/logs/$id/network.log"
}
route_updates() { grep -c "Update Route for node id" "$(demo_log "$1")" 2>/dev/null || echo 0; }
pulled() {  # MACHINE COUNT SECONDS: until the engine got a route update past COUNT
    local end=$((SECONDS + $3))
    while [ $SECONDS -lt $end ]; do
        [ "$(route_updates "$1")" -gt "$2" ] && return 0
        sleep 0.5
    done
    return 1
}
figures() {  # MACHINE: rss_kib fds threads of its zelvord
    local pid
    pid=$(sys_daemon_pid "$1") || { echo "- - -"; return; }
    echo "$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") $(ls "/proc/$pid/fd" | wc -l)" \
        "$(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
}

# The demo document with a second network of bob's, cycled on m1 and m2.
jq '.networks += [{
      networkId: "net-soak", accountId: "acc-demo", networkName: "Soak network",
      networkDescription: "Cycled by the soak", users: ["u-bob"],
      addresses: {ipv4Prefix: "10.79.0.", ipv6Prefix: "fd79::", firstHost: 1,
                  ipv4Netmask: "255.255.255.0", ipv6PrefixLen: 96, port: 9700},
      discovery: {mode: "lan", announceEverySec: 2,
                  indexConf: [{nodeId: "900003", ipv4: "10.99.0.252", ipv6: "fd99::252", port: 9790}]}
    }]' "$root/tools/localcloud/demo.json" >"$state/soak.json"

say "local cloud and three machines"
sys_cloud_up "$state/soak.json" || { say "the local cloud did not come up"; exit 1; }
for n in 1 2 3; do sys_machine_up "m$n" "10.99.0.$n"; done
for n in 1 2 3; do sys_machine_wait "m$n" || { say "machine m$n did not come up"; exit 1; }; done
bob=$(sys_password bob@demo.test) alice=$(sys_password alice@demo.test)
for m in m1 m2; do
    [ "$(message "$(cli "$m" login bob@demo.test <<<"$bob")")" = success ] || { say "sign-in on $m failed"; exit 1; }
    answer=$(cli "$m" connect "Demo network")
    [ "$(message "$answer")" = success ] || { say "connect on $m: $answer"; exit 1; }
done
[ "$(message "$(cli m3 login alice@demo.test <<<"$alice")")" = success ] || { say "sign-in on m3 failed"; exit 1; }
d1=$(tun_of m1 10.77.) d2=$(tun_of m2 10.77.)
reaches m1 "$d2" 30 && reaches m2 "$d1" 30 || { say "m1 and m2 do not reach each other"; exit 1; }

say "iperf3 both ways between $d1 (m1) and $d2 (m2) at 20 Mbit/s each, $duration s"
for m in m1 m2; do sys_on "$m" iperf3 -s -1 -p 5201 >"$state/$m.iperf3-server" 2>&1 & done
sleep 1
sys_on m1 iperf3 -c "$d2" -p 5201 -b 20M -t "$duration" -i 0.2 -J >"$state/m1-to-m2.json" 2>&1 &
client1=$!
sys_on m2 iperf3 -c "$d1" -p 5201 -b 20M -t "$duration" -i 0.2 -J >"$state/m2-to-m1.json" 2>&1 &
client2=$!
sleep 3
start1=$(figures m1) start2=$(figures m2)
updates1=$(route_updates m1) updates2=$(route_updates m2)
say "start: m1 zelvord rss/fds/threads $start1, m2 $start2"

cycles=0 failed=0
end=$((SECONDS + duration - 30))
fail_cycle() { failed=$((failed + 1)); say "cycle $cycles failed: $*"; }
while [ $SECONDS -lt $end ]; do
    cycles=$((cycles + 1))
    ok=1
    u1=$(route_updates m1) u2=$(route_updates m2)
    for step in "m3 connect Demo network" "m1 connect Soak network" "m2 connect Soak network"; do
        read -r m verb network <<<"$step"
        answer=$(cli "$m" "$verb" "$network")
        [ "$(message "$answer")" = success ] || { ok=0; fail_cycle "$step: $(message "$answer")"; }
    done
    if [ $ok = 1 ]; then
        d3=$(tun_of m3 10.77.) s2=$(tun_of m2 10.79.)
        # m3's registration changed the member list: the next pull of each daemon updates
        # the running engine under the traffic.
        pulled m1 "$u1" 25 || { ok=0; fail_cycle "no pull reached m1's engine in 25 s"; }
        [ $ok = 1 ] && { pulled m2 "$u2" 25 || { ok=0; fail_cycle "no pull reached m2's engine in 25 s"; }; }
        reaches m1 "$d3" 45 || { ok=0; fail_cycle "m1 does not reach m3 ($d3)"; }
        [ $ok = 1 ] && { reaches m2 "$d3" 45 || { ok=0; fail_cycle "m2 does not reach m3 ($d3)"; }; }
        [ $ok = 1 ] && { reaches m1 "$s2" 45 || { ok=0; fail_cycle "m1 does not reach m2 on the soak network ($s2)"; }; }
    fi
    for step in "m3 disconnect Demo network" "m1 disconnect Soak network" "m2 disconnect Soak network"; do
        read -r m verb network <<<"$step"
        answer=$(cli "$m" "$verb" "$network")
        if [ "$(message "$answer")" != success ] && [ $ok = 1 ]; then
            ok=0
            fail_cycle "$step: $(message "$answer")"
        fi
    done
    [ $((cycles % 5)) = 0 ] && say "cycle $cycles, $failed failed"
done

wait "$client1" "$client2"
end1=$(figures m1) end2=$(figures m2)
say "end: m1 zelvord rss/fds/threads $end1, m2 $end2"

gap() {  # IPERF3_JSON: "<MB carried> <largest gap in ms> <error>"
    jq -r '[.intervals[]?.sum | {b: .bytes, s: .seconds}] as $iv
           | (reduce $iv[] as $i ({run: 0, max: 0};
                if $i.b == 0 then .run += $i.s | .max = ([.max, .run] | max) else .run = 0 end)) as $g
           | "\((.end.sum_sent.bytes // 0) / 1e6 | floor) \($g.max * 1000 | floor) \(.error // "")"' "$1" 2>/dev/null ||
        echo "0 - unreadable iperf3 output"
}
read -r mb1 gap1 err1 <<<"$(gap "$state/m1-to-m2.json")"
read -r mb2 gap2 err2 <<<"$(gap "$state/m2-to-m1.json")"

printf '\nSoak of %s s: %s cycles, %s failed\n' "$duration" "$cycles" "$failed"
printf '  %-10s %12s %12s %8s %8s %9s %9s\n' daemon "rss start" "rss end" "fds" "" threads ""
for m in m1 m2; do
    s=start1 e=end1
    [ $m = m2 ] && s=start2 e=end2
    read -r rs fs ts <<<"${!s}"
    read -r re fe te <<<"${!e}"
    printf '  %-10s %9s KiB %9s KiB %4s -> %-4s %4s -> %-4s\n' "$m zelvord" "$rs" "$re" "$fs" "$fe" "$ts" "$te"
done
printf '  hot updates into the engines under traffic: m1 %s, m2 %s\n' \
    "$(($(route_updates m1) - updates1))" "$(($(route_updates m2) - updates2))"
printf '  traffic m1 -> m2: %s MB, largest gap %s ms %s\n' "$mb1" "$gap1" "$err1"
printf '  traffic m2 -> m1: %s MB, largest gap %s ms %s\n' "$mb2" "$gap2" "$err2"
[ "$failed" = 0 ] && [ -z "$err1$err2" ]

#!/usr/bin/env bash
# Two VPN engine instances, each started from its JSON start configuration in a network
# namespace of its own, carrying ping and TCP between their tun interfaces over UDP:
#
#   [ns a] zvrun1 10.7.0.1 -- engine -- eth0 10.200.0.1 ==veth== 10.200.0.2 eth0 -- engine -- zvrun2 10.7.0.2 [ns b]
#
#   engine_pair_demo.sh BUILD_DIR      (as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
# shellcheck source=netns_pair.sh
. "$root/scripts/lib/netns_pair.sh"
node_bin=$build/bench/vyn_start_node
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    netns_pair_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
netns_pair_up "zvrun$$"

# The instance starter names its tun interface zvbench<id>; ids 1 and 2 here.
ip netns exec "$nsa" "$node_bin" 1 2 10.7.0.1 10.7.0.2 10.200.0.2:9001 9001 >"$work/a.log" 2>&1 &
pids+=($!)
ip netns exec "$nsb" "$node_bin" 2 1 10.7.0.2 10.7.0.1 10.200.0.1:9001 9001 >"$work/b.log" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 1 100); do
    ip netns exec "$nsa" ping -c 1 -W 1 10.7.0.2 >/dev/null 2>&1 && up=1 && break
    sleep 0.2
done
sed 's/^/  /' "$work/a.log" "$work/b.log"
if [ $up -eq 0 ]; then
    echo "  the tunnel did not come up" >&2
    exit 1
fi
echo "  ping 10.7.0.1 -> 10.7.0.2 through the tunnel:"
ip netns exec "$nsa" ping -c 3 -i 0.2 10.7.0.2 | sed -n 's/^/    /;/packets\|rtt/p'
echo "  ping 10.7.0.2 -> 10.7.0.1:"
ip netns exec "$nsb" ping -c 3 -i 0.2 10.7.0.1 | sed -n 's/^/    /;/packets\|rtt/p'
ip netns exec "$nsb" iperf3 -s -1 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
    ip netns exec "$nsb" ss -ltnH 'sport = :5201' | grep -q . && break
    sleep 0.1
done
echo "  TCP for 3 s through the tunnel:"
ip netns exec "$nsa" iperf3 -c 10.7.0.2 -t 3 -f m | sed -n 's/^/    /;/receiver/p'

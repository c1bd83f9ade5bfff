# shellcheck shell=bash
# The link that joins simulated machines (sourced, not run): a network namespace holding the
# bridge br0 at 10.99.0.254/24 (and fd99::254/64); scripts/machine plugs each machine's eth0
# into it. Nothing is added to the namespace of the caller.
#
# hub_up NAME makes it; hub_down NAME removes it (machines go first).

hub_up() {
    ip netns add "$1"
    ip -n "$1" link set lo up
    ip -n "$1" link add br0 type bridge
    ip -n "$1" addr add 10.99.0.254/24 dev br0
    ip -n "$1" addr add fd99::254/64 dev br0 nodad
    ip -n "$1" link set br0 up
}

hub_down() {
    local pid
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    sleep 0.2
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$1" 2>/dev/null || true
}

# Two network namespaces joined by a veth pair, for scripts (sourced, not run):
#
#   [ns ${tag}a] eth0 10.200.0.1/24 ---- veth ---- eth0 10.200.0.2/24 [ns ${tag}b]
#
# netns_pair_up TAG makes them and sets nsa/nsb; netns_pair_down removes them (and with them
# the veth ends). Callers kill what they started inside before netns_pair_down.
# netns_pair_run TAG does both for a script: it makes a working folder ($work) and the pair,
# and at the script's end stops the processes the script named with netns_pair_track PID (only
# while each is still the process it named: known.sh), removes the pair and the folder.

# shellcheck source=known.sh
. "$(dirname "${BASH_SOURCE[0]}")/known.sh"

netns_pair_up() {
    nsa=${1}a
    nsb=${1}b
    ip netns add "$nsa"
    ip netns add "$nsb"
    ip link add "${1}x" type veth peer name "${1}y"
    ip link set "${1}x" netns "$nsa" name eth0
    ip link set "${1}y" netns "$nsb" name eth0
    ip -n "$nsa" addr add 10.200.0.1/24 dev eth0
    ip -n "$nsb" addr add 10.200.0.2/24 dev eth0
    for ns in "$nsa" "$nsb"; do
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
    done
}

netns_pair_down() {
    ip netns del "$nsa" 2>/dev/null || true
    ip netns del "$nsb" 2>/dev/null || true
}

# PID: a process for netns_pair_cleanup to stop, known by its start time as of now, and by it
# alone (known.sh): it may be the caller's child or one that a pid file names.
netns_pair_track() {
    local start
    known_start start "$1" && pids+=("$1 $start")
}

netns_pair_cleanup() {
    local p s
    for p in "${pids[@]}"; do
        read -r p s <<<"$p"
        known_signal TERM "$p" "$s" || true
    done
    for p in "${pids[@]}"; do
        read -r p s <<<"$p"
        if known_alive "$p" "$s"; then wait "$p" 2>/dev/null || true; fi
    done
    netns_pair_down
    rm -rf "$work"
}

netns_pair_run() {
    work=$(mktemp -d)
    pids=()
    trap netns_pair_cleanup EXIT INT TERM
    netns_pair_up "$1"
}

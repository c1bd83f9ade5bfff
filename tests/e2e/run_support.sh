# shellcheck shell=bash
# What the tests of scripts/run share (sourced): reading what a run printed, and checking that
# nothing of it is left once it ended.

# NUMBER: true when a running X server has that display's socket bound.
x_server_on() {
    local pid
    for pid in $(pgrep -x Xvfb; pgrep -x Xorg); do
        grep -q " /tmp/\.X11-unix/X$1\$" "/proc/$pid/net/unix" 2>/dev/null && return 0
    done
    return 1
}

# The display numbers that X servers hold as the host sees them, one a line: socket files,
# lock files, and abstract sockets of this network namespace.
held_displays() {
    {
        find /tmp/.X11-unix -maxdepth 1 -name 'X*' -printf '%f\n' 2>/dev/null | sed -n 's/^X\([0-9]*\)$/\1/p'
        find /tmp -maxdepth 1 -name '.X*-lock' -printf '%f\n' | sed -n 's/^\.X\([0-9]*\)-lock$/\1/p'
        sed -n 's|.* @/tmp/\.X11-unix/X\([0-9]*\)$|\1|p' /proc/net/unix
    } | sort -nu
}

# Claims the first display number that no X server holds, as a run's Xvfb claims one (its lock
# file, made only when there is none), and prints it; the lock names this shell. A test that
# starts an X server of its own beside runs (other tests' among them) holds the number so until
# its server holds it in the way the test means to show, then removes the lock: without the
# claim, a run that starts at that moment could take the same number.
claim_display() {
    local n
    for ((n = 0; n < 1000; n++)); do
        held_displays | grep -qx "$n" && continue
        if (set -C && printf '%10d\n' $$ >"/tmp/.X$n-lock") 2>/dev/null; then
            echo "$n"
            return 0
        fi
    done
    return 1
}

# LOG: prints every leftover of the run whose output is LOG (its state folder, namespaces,
# processes, mounts, Xvfb display, tunnel addresses and routes); false when there is any.
run_leftovers() {
    local log=$1 state ns display pid bad=0
    state=$(sed -n 's/^state: //p' "$log")
    [ -n "$state" ] || { echo "the run printed no state folder"; return 1; }
    if [ -e "$state" ]; then echo "state folder left: $state"; bad=1; fi
    for ns in $(grep -o 'namespace zv[a-z0-9]*' "$log" | awk '{print $2}' | sort -u); do
        if ip netns list | grep -qw "^$ns"; then echo "namespace left: $ns"; bad=1; fi
    done
    for pid in /proc/[0-9]*; do
        if readlink "$pid/cwd" 2>/dev/null | grep -q "^$state" ||
            tr '\0' ' ' 2>/dev/null <"$pid/cmdline" | grep -q "$state"; then
            echo "process left: ${pid#/proc/} $(tr '\0' ' ' 2>/dev/null <"$pid/cmdline")"
            bad=1
        fi
    done
    if grep -q "$state" /proc/self/mountinfo; then echo "mounts left under $state"; bad=1; fi
    display=$(sed -n 's/.*Xvfb :\([0-9]*\) inside m1.*/\1/p' "$log")
    if [ -n "$display" ] && { [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; }; then
        # Another test may have been given the same number since: only a socket or lock that
        # no live X server holds is ours. (The lock names the X server that claimed the number;
        # a socket without one has its holder looked for among the X servers' bound sockets,
        # which each server's network namespace lists.)
        owner=$(cat "/tmp/.X$display-lock" 2>/dev/null | tr -d ' ')
        if { [ -z "$owner" ] || ! kill -0 "$owner" 2>/dev/null; } && ! x_server_on "$display"; then
            echo "display :$display left"
            bad=1
        fi
    fi
    # Tunnel devices and routes live in the machines' namespaces; none may reach this one.
    if ip -o addr show | grep -q ' 10\.77\.0\.'; then echo "tunnel address in the host namespace"; bad=1; fi
    if ip route show | grep -q '^10\.77\.0\.'; then echo "tunnel route in the host namespace"; bad=1; fi
    return $bad
}

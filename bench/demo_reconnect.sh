#!/usr/bin/env bash
# The demo's connect times, judged on a quiet machine: `scripts/run --demo` on the built tree,
# BENCH_RUNS times (default 3), and from each run's status the time from Connect to the first
# ping through the tunnel for m1's new member and for the reconnect of a member m2 already
# knows. Prints each run's figures, their medians and the machine's load average at the start
# and the end; the target is a reconnect answered within 1 s (median), and the exit status says
# whether it was met. A loaded machine slows every step of the road: figures to judge come from
# a quiet one. Needs root.
#
#   bench/demo_reconnect.sh        ZELVOR_BUILD_DIR: the build (default build/)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVOR_BUILD_DIR:-$root/build}
runs=${BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS: a whole number above 0" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "the demo needs root (namespaces, tun devices)" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
firsts=() agains=()
for i in $(seq 1 "$runs"); do
    if ! ZELVOR_RUN_XVFB=1 "$root/scripts/run" --demo --built "$build" >"$log" 2>&1; then
        tail -20 "$log"
        echo "run $i: the demo failed"
        exit 1
    fi
    first=$(sed -n 's/^  Connect to first ping (new member)  *\([0-9]*\) ms.*/\1/p' "$log")
    again=$(sed -n 's/^  Reconnect to first ping  *\([0-9]*\) ms.*/\1/p' "$log")
    echo "run $i: Connect to first ping (new member) $first ms, reconnect to first ping $again ms"
    firsts+=("$first") agains+=("$again")
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(printf '%s\n' "${firsts[@]}" | median)
again=$(printf '%s\n' "${agains[@]}" | median)
echo "median: new member $first ms, reconnect $again ms (target: reconnect under 1000 ms)"
[ "$again" -lt 1000 ]

#!/usr/bin/env bash
# Where the time of our tunnel goes: two engine instances (the tunnel benchmark's, started
# through start_vyn) between two network namespaces carry iperf3 TCP while perf samples both
# with call graphs:
#
#   [ns a] eth0 10.200.0.1 ---- veth ---- eth0 10.200.0.2 [ns b]
#          zvbench1 10.7.0.1 (sender)      zvbench2 10.7.0.2 (receiver)
#
# Prints the machine's load average, the throughput, each thread's share of a core on both
# sides, and the top symbols of each side (self time, kernel and user space together).
#
#   bench/profile_tunnel.sh
#
# PROFILE_STREAMS (default 1) iperf3 streams; PROFILE_SECONDS (default 10) of traffic, of which
# perf samples all but the first and the last second; PROFILE_TOP (default 30) symbols per
# side; BENCH_CRYPTO as in the tunnel benchmark (default noise); PROFILE_OUT=DIR keeps both
# perf.data files there for `perf report -i DIR/sender.data` (call graphs included).
# ZELVOR_BUILD_DIR names the build folder (default build/). Needs root and perf (linux-perf).
set -euo pipefail

build=${ZELVOR_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
streams=${PROFILE_STREAMS:-1}
seconds=${PROFILE_SECONDS:-10}
top=${PROFILE_TOP:-30}
node_bin=$build/bench/vyn_start_node

if [ "$(id -u)" -ne 0 ]; then
    echo "profile_tunnel: needs root (namespaces, tun devices)" >&2
    exit 1
fi
for tool in iperf3 perf ip ping python3; do
    command -v "$tool" >/dev/null || { echo "profile_tunnel: $tool is missing" >&2; exit 1; }
done
[ -x "$node_bin" ] || { echo "profile_tunnel: $node_bin is not built" >&2; exit 1; }
[ "$seconds" -ge 4 ] || { echo "profile_tunnel: PROFILE_SECONDS must be 4 or more" >&2; exit 2; }

# shellcheck source=../scripts/lib/netns_pair.sh
. "$(dirname "$0")/../scripts/lib/netns_pair.sh"
netns_pair_run "zvp$$"

echo "load average at start:$(uptime | sed 's/.*load average://')"
ip netns exec "$nsa" "$node_bin" 1 2 10.7.0.1 10.7.0.2 10.200.0.2:9001 9001 >"$work/a.log" 2>&1 &
sender=$!
netns_pair_track "$sender"
ip netns exec "$nsb" "$node_bin" 2 1 10.7.0.2 10.7.0.1 10.200.0.1:9001 9001 >"$work/b.log" 2>&1 &
receiver=$!
netns_pair_track "$receiver"
for _ in $(seq 1 100); do
    ip netns exec "$nsa" ping -c 1 -W 1 10.7.0.2 >/dev/null 2>&1 && break
    sleep 0.2
done
ip netns exec "$nsa" ping -c 1 -W 1 10.7.0.2 >/dev/null || { echo "profile_tunnel: no tunnel" >&2; exit 1; }
ip netns exec "$nsb" iperf3 -s -D -I "$work/iperf.pid" >/dev/null
sleep 0.3
netns_pair_track "$(cat "$work/iperf.pid")"

threads() {  # pid: "tid name ticks" per thread
    for t in /proc/"$1"/task/*; do
        [ -r "$t/stat" ] || continue
        awk -v tid="${t##*/}" '{ sub(/^[^(]*\(/, ""); n = $0; sub(/\).*/, "", n); sub(/^[^)]*\) /, "");
                               print tid, n, $12 + $13 }' "$t/stat"
    done
}

ip netns exec "$nsa" iperf3 -c 10.7.0.2 -t "$seconds" -P "$streams" -J >"$work/iperf.json" &
client=$!
sleep 1
threads "$sender" >"$work/a.before"
threads "$receiver" >"$work/b.before"
window=$((seconds - 2))
perf record -q -g -p "$sender" -o "$work/sender.data" -- sleep "$window" 2>/dev/null &
perf_a=$!
perf record -q -g -p "$receiver" -o "$work/receiver.data" -- sleep "$window" 2>/dev/null &
perf_b=$!
wait "$perf_a" "$perf_b"
threads "$sender" >"$work/a.after"
threads "$receiver" >"$work/b.after"
wait "$client"

python3 - "$work/iperf.json" "$streams" "$seconds" "${BENCH_CRYPTO:-noise}" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
s = j["end"]["sum_received"]
print(f"iperf3 TCP, {sys.argv[2]} stream(s), {sys.argv[3]} s, crypto {sys.argv[4]}: "
      f"{s['bits_per_second'] / 1e6:.0f} Mbit/s")
PY
hz=$(getconf CLK_TCK)
for side in a b; do
    name=sender
    [ "$side" = b ] && name=receiver
    echo
    echo "== $name: share of one core per thread over ${window} s"
    python3 - "$work/$side.before" "$work/$side.after" "$hz" "$window" <<'PY'
import sys
def load(path):
    rows = {}
    for line in open(path):
        tid, rest = line.split(" ", 1)
        name, ticks = rest.rsplit(" ", 1)
        rows[tid] = (name, int(ticks))
    return rows
before, after = load(sys.argv[1]), load(sys.argv[2])
hz, window = int(sys.argv[3]), float(sys.argv[4])
rows = []
for tid, (name, ticks) in after.items():
    used = ticks - before.get(tid, (name, 0))[1]
    if used > 0:
        rows.append((used, tid, name))
for used, tid, name in sorted(rows, reverse=True):
    print(f"  {name:<16} tid {tid:<8} {100 * used / hz / window:6.1f}%")
PY
    echo "== $name: top $top symbols (self time)"
    perf report -i "$work/$name.data" --stdio --no-children --sort sym -g none \
        --percent-limit 0.3 2>/dev/null | grep -E '^ +[0-9]' | head -n "$top"
done
if [ -n "${PROFILE_OUT:-}" ]; then
    mkdir -p "$PROFILE_OUT"
    cp "$work/sender.data" "$work/receiver.data" "$PROFILE_OUT/"
    echo
    echo "perf data kept in $PROFILE_OUT (perf report -i $PROFILE_OUT/sender.data)"
fi

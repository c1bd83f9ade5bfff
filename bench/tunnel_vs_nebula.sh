#!/usr/bin/env bash
# Tunnel throughput, latency and CPU cost: our engine against Nebula, with the bare veth pair as
# the ceiling, in the same run and between the same two network namespaces:
#
#   [ns a] eth0 10.200.0.1 ---- veth ---- eth0 10.200.0.2 [ns b]
#          zvbench1 10.7.0.1  (our tunnel, UDP 9001)   zvbench2 10.7.0.2
#          nebula1  10.8.0.1  (Nebula, UDP 4242)       nebula1  10.8.0.2
#
#          zvbench3 10.9.0.3  (our plain tunnel, UDP 9002)   zvbench4 10.9.0.4
#
# For each path: iperf3 TCP with 1 and 4 streams (BENCH_SECONDS, default 10 s), ping RTT, and
# the CPU seconds both tunnel ends spent per GB carried; medians of BENCH_RUNS (default 3) runs,
# then our figures as ratios of Nebula's. Our tunnel encrypts with the Noise handshake's keys
# (BENCH_CRYPTO names another mode, "none" for none), Nebula with its default cipher; our plain
# tunnel ("crypto": "none") runs beside them (BENCH_PLAIN=0 leaves it out). Every path uses an
# MTU of 1280. The machine's load average is printed at the start: a loaded machine flatters
# our ratios, so figures to compare come from a quiet one. Needs root.
# ZELVOR_BUILD_DIR names the build folder (default build/; scripts/bench sets it).
set -euo pipefail

build=${ZELVOR_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${BENCH_SECONDS:-10}
runs=${BENCH_RUNS:-3}
crypto=${BENCH_CRYPTO:-noise}
plain=${BENCH_PLAIN:-1}
# Our instances start from their JSON start configuration through start_vyn.
node_bin=$build/bench/vyn_start_node

if [ "$(id -u)" -ne 0 ]; then
    echo "tunnel_vs_nebula: needs root (namespaces, tun devices); skipped" >&2
    exit 0
fi
for tool in iperf3 nebula nebula-cert ip ping python3; do
    command -v "$tool" >/dev/null || { echo "tunnel_vs_nebula: $tool is missing" >&2; exit 1; }
done
[ -x "$node_bin" ] || { echo "tunnel_vs_nebula: $node_bin is not built" >&2; exit 1; }

# shellcheck source=../scripts/lib/netns_pair.sh
. "$(dirname "$0")/../scripts/lib/netns_pair.sh"
netns_pair_run "zvb$$"
echo "load average at start:$(uptime | sed 's/.*load average://')"

# --- the handshake ----------------------------------------------------------------------------
# Two fresh instances per run, each watching its record of the peer (vyn_start_node with
# BENCH_HANDSHAKE_TRACE): from Noise message 1 at the initiator (node 1) to a complete handshake
# on both sides, and from the initiator's first handshake frame (its phase-1 frame where there
# is one) to the same; classic (default pre-shared key) and ML-KEM-1024 + ML-DSA-87. Medians of
# BENCH_HANDSHAKE_RUNS (default 20). BENCH_HANDSHAKE_ONLY=1 stops after this table;
# BENCH_HANDSHAKE_RAW=1 prints every run's times first.
hs_runs=${BENCH_HANDSHAKE_RUNS:-20}
mkdir -p "$work/pqc"
"$node_bin" --pqc-keys "$work/pqc"
handshake_run() {  # road run
    local road=$1 run=$2 keys="" a b a_start b_start
    [ "$road" = pqc ] && keys=$work/pqc
    BENCH_HANDSHAKE_TRACE=1 BENCH_PQC_KEYS=$keys ip netns exec "$nsa" "$node_bin" 1 2 10.7.0.1 \
        10.7.0.2 10.200.0.2:9001 9001 >"$work/hs_a.log" 2>&1 &
    a=$!
    known_start a_start "$a" || true
    BENCH_HANDSHAKE_TRACE=1 BENCH_PQC_KEYS=$keys ip netns exec "$nsb" "$node_bin" 2 1 10.7.0.2 \
        10.7.0.1 10.200.0.1:9001 9001 >"$work/hs_b.log" 2>&1 &
    b=$!
    known_start b_start "$b" || true
    for _ in $(seq 1 250); do
        grep -q '^handshake' "$work/hs_a.log" && grep -q '^handshake' "$work/hs_b.log" && break
        sleep 0.1
    done
    # Only the nodes this run started, while they still are (known.sh).
    known_signal TERM "$a" "$a_start" || true
    known_signal TERM "$b" "$b_start" || true
    wait "$a" "$b" 2>/dev/null || true
    echo "$road $run $(grep -h '^handshake' "$work/hs_a.log" "$work/hs_b.log" | tr '\n' ' ')" \
        >>"$work/handshakes"
}
: >"$work/handshakes"
for road in classic pqc; do
    for run in $(seq 1 "$hs_runs"); do handshake_run "$road" "$run"; done
done
[ -n "${BENCH_HANDSHAKE_RAW:-}" ] && cat "$work/handshakes"
python3 - "$work/handshakes" "$hs_runs" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    road = line.split()[0]
    t = {int(m[0]): {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m[1])}
         for m in re.findall(r"handshake (\d+) ((?:\w+=\d+ ?)+)", line)}
    r = rows.setdefault(road, {"msg1": [], "first": [], "up": [], "failed": 0})
    if 1 not in t or 2 not in t or not t[1]["done"] or not t[2]["done"] or not t[1]["hs1"]:
        r["failed"] += 1
        continue
    done = max(t[1]["done"], t[2]["done"])
    first = t[1]["key1"] or t[1]["hs1"]
    r["msg1"].append((done - t[1]["hs1"]) / 1000)
    r["first"].append((done - min(first, t[1]["hs1"])) / 1000)
    r["up"].append((done - max(t[1]["up"], t[2]["up"])) / 1000)
print(f"handshake: medians of {sys.argv[2]} runs, ms of wall time between two namespaces")
print(f"{'road':<26} {'message 1 -> both 2':>20} {'first frame -> both 2':>22} "
      f"{'both up -> both 2':>18} {'failed':>7}")
names = {"classic": "classic (default key)", "pqc": "ML-KEM-1024 + ML-DSA-87"}
for road in ("classic", "pqc"):
    r = rows.get(road)
    if not r or not r["msg1"]:
        print(f"{names[road]:<26} {'-':>20} {'-':>22} {'-':>18} {r['failed'] if r else '-':>7}")
        continue
    m = lambda k: statistics.median(r[k])
    print(f"{names[road]:<26} {m('msg1'):>20.2f} {m('first'):>22.2f} {m('up'):>18.2f} {r['failed']:>7}")
print("targets: message 1 -> both 2 under 5 ms; first frame -> both 2 under 50 ms")
PY
[ "${BENCH_HANDSHAKE_ONLY:-0}" = 1 ] && exit 0

# --- the tunnels ------------------------------------------------------------------------------
ip netns exec "$nsa" "$node_bin" 1 2 10.7.0.1 10.7.0.2 10.200.0.2:9001 9001 >"$work/node1.log" 2>&1 &
netns_pair_track $!
zv_a=$!
ip netns exec "$nsb" "$node_bin" 2 1 10.7.0.2 10.7.0.1 10.200.0.1:9001 9001 >"$work/node2.log" 2>&1 &
netns_pair_track $!
zv_b=$!
if [ "$plain" = 1 ]; then
    BENCH_CRYPTO=none ip netns exec "$nsa" "$node_bin" 3 4 10.9.0.3 10.9.0.4 10.200.0.2:9002 9002 \
        >"$work/node3.log" 2>&1 &
    netns_pair_track $!
    pl_a=$!
    BENCH_CRYPTO=none ip netns exec "$nsb" "$node_bin" 4 3 10.9.0.4 10.9.0.3 10.200.0.1:9002 9002 \
        >"$work/node4.log" 2>&1 &
    netns_pair_track $!
    pl_b=$!
fi

nebula-cert ca -name zvbench -out-crt "$work/ca.crt" -out-key "$work/ca.key" >/dev/null
for side in a b; do
    n=1
    [ "$side" = b ] && n=2
    nebula-cert sign -ca-crt "$work/ca.crt" -ca-key "$work/ca.key" -name "$side" \
        -ip "10.8.0.$n/24" -out-crt "$work/$side.crt" -out-key "$work/$side.key" >/dev/null
    other=10.8.0.2
    other_ep=10.200.0.2
    [ "$side" = b ] && other=10.8.0.1 && other_ep=10.200.0.1
    cat >"$work/$side.yml" <<EOF
pki:
  ca: $work/ca.crt
  cert: $work/$side.crt
  key: $work/$side.key
static_host_map:
  "$other": ["$other_ep:4242"]
lighthouse:
  am_lighthouse: false
  hosts: []
listen:
  host: 0.0.0.0
  port: 4242
punchy:
  punch: false
tun:
  dev: nebula1
  mtu: 1280
logging:
  level: error
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
EOF
done
ip netns exec "$nsa" nebula -config "$work/a.yml" >"$work/nebula_a.log" 2>&1 &
netns_pair_track $!
nb_a=$!
ip netns exec "$nsb" nebula -config "$work/b.yml" >"$work/nebula_b.log" 2>&1 &
netns_pair_track $!
nb_b=$!

wait_ping() {  # the path answers within 20 s
    for _ in $(seq 1 100); do
        ip netns exec "$nsa" ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    echo "tunnel_vs_nebula: $1 does not answer" >&2
    return 1
}
wait_ping 10.200.0.2
wait_ping 10.7.0.2
wait_ping 10.8.0.2
[ "$plain" = 1 ] && wait_ping 10.9.0.4

ip netns exec "$nsb" iperf3 -s -D -I "$work/iperf.pid" >/dev/null
sleep 0.3
netns_pair_track "$(cat "$work/iperf.pid")"

cpu_ticks() {  # user + system ticks of the given processes and their threads
    local total=0
    for p in "$@"; do
        [ -z "$p" ] && continue
        local f
        f=$(awk '{print $14 + $15}' "/proc/$p/stat")
        total=$((total + f))
    done
    echo "$total"
}
hz=$(getconf CLK_TCK)

# One iperf3 run: prints "bits_per_second cpu_seconds_per_GB".
measure() {  # target streams pid...
    local target=$1 streams=$2
    shift 2
    local before after json
    before=$(cpu_ticks "$@")
    json=$(ip netns exec "$nsa" iperf3 -c "$target" -t "$seconds" -P "$streams" -J)
    after=$(cpu_ticks "$@")
    python3 - "$json" "$before" "$after" "$hz" "$#" <<'PY'
import json, sys
j = json.loads(sys.argv[1])
before, after, hz, procs = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
s = j["end"]["sum_received"]
gb = s["bytes"] / 1e9
cpu = (after - before) / hz
print(s["bits_per_second"], (cpu / gb) if procs and gb > 0 else float("nan"))
PY
}

rtt() {  # average RTT in ms over 50 pings
    ip netns exec "$nsa" ping -c 50 -i 0.02 -q "$1" | awk -F'/' '/rtt|round-trip/ {print $5}'
}

results=$work/results
: >"$results"
paths=(veth zelvor nebula)
[ "$plain" = 1 ] && paths+=(plain)
for run in $(seq 1 "$runs"); do
    for path in "${paths[@]}"; do
        case $path in
            veth) target=10.200.0.2 procs=() ;;
            zelvor) target=10.7.0.2 procs=("$zv_a" "$zv_b") ;;
            nebula) target=10.8.0.2 procs=("$nb_a" "$nb_b") ;;
            plain) target=10.9.0.4 procs=("$pl_a" "$pl_b") ;;
        esac
        read -r bps1 cpu1 < <(measure "$target" 1 "${procs[@]}")
        read -r bps4 cpu4 < <(measure "$target" 4 "${procs[@]}")
        r=$(rtt "$target")
        echo "$path $run $bps1 $cpu1 $bps4 $cpu4 $r" >>"$results"
    done
done

python3 - "$results" "$seconds" "$runs" "$(basename "$node_bin")" "$crypto" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, _run, bps1, cpu1, bps4, cpu4, rtt = line.split()
    r = rows.setdefault(path, {"t1": [], "c1": [], "t4": [], "c4": [], "rtt": []})
    r["t1"].append(float(bps1) / 1e6); r["c1"].append(float(cpu1))
    r["t4"].append(float(bps4) / 1e6); r["c4"].append(float(cpu4)); r["rtt"].append(float(rtt))
med = {p: {k: statistics.median(v) for k, v in r.items()} for p, r in rows.items()}
crypto = sys.argv[5]
print(f"tunnel benchmark: iperf3 TCP {sys.argv[2]} s, medians of {sys.argv[3]} runs, MTU 1280, "
      f"our instances by {sys.argv[4]}")
if crypto == "none":
    print("zelvor runs without encryption (BENCH_CRYPTO=none); nebula encrypts with its default cipher")
elif crypto == "noise":
    print("both tunnels encrypt every packet (zelvor: Noise, ChaCha20-Poly1305; nebula: its default cipher)")
else:
    print(f"zelvor runs the legacy cipher '{crypto}' (no integrity); nebula encrypts with its default cipher")
if "plain" in med:
    print("plain: our tunnel without encryption (\"crypto\": \"none\")")
print(f"{'path':<8} {'1 stream Mbit/s':>16} {'4 streams Mbit/s':>17} {'RTT ms':>8} "
      f"{'CPU s/GB (1)':>13} {'CPU s/GB (4)':>13}")
def cpu(v):
    return "-" if v != v else f"{v:.3f}"
for p in ("veth", "zelvor", "nebula", "plain"):
    if p not in med:
        continue
    m = med[p]
    print(f"{p:<8} {m['t1']:>16.0f} {m['t4']:>17.0f} {m['rtt']:>8.3f} {cpu(m['c1']):>13} {cpu(m['c4']):>13}")
n = med["nebula"]
for p in ("zelvor", "plain"):
    if p not in med:
        continue
    z = med[p]
    name = "ratio" if p == "zelvor" else "plain/nb"
    print(f"{name:<8} {z['t1']/n['t1']:>16.2f} {z['t4']/n['t4']:>17.2f} {z['rtt']/n['rtt']:>8.2f} "
          f"{z['c1']/n['c1']:>13.2f} {z['c4']/n['c4']:>13.2f}   ({p} / nebula)")
print("targets (zelvor, encrypted): 1 stream >= 2.00, 4 streams >= 3.00, RTT <= 1.00, CPU s/GB <= 0.50")
PY
echo "load average at end:$(uptime | sed 's/.*load average://')"

# shellcheck shell=bash
# The whole system on one hub (sourced, not run), for the whole-system test and the soak: the
# local cloud in the hub's namespace and simulated machines (scripts/machine) on its bridge.
#
#   sys_init SOURCE_DIR BUILD_DIR WORK_DIR     names the pieces; nothing starts yet
#   sys_cloud_up [DEMO_FILE]                   hub, TLS material, local cloud on 10.99.0.254:8443
#   sys_machine_up NAME N                      machine NAME at 10.99.0.N with its own zelvord
#   sys_on NAME COMMAND...                     runs COMMAND inside the machine
#   sys_cli NAME ARGS...                       zelvor-cli inside the machine
#   sys_password EMAIL                         a demo user's password (made by the cloud at start)
#   sys_daemon_pid NAME                        the machine's zelvord, as the host sees its pid
#   sys_daemon_restart NAME                    starts zelvord again after it was killed
#   sys_down                                   stops every machine, the cloud and the hub
#
# The cloud port 8443 is bound inside the hub's own namespace, never in the caller's.

sys_init() {
    SYS_SRC=$1 SYS_BUILD=$2 SYS_WORK=$3
    SYS_HUB=zvs$$
    SYS_CLOUD_PID=
    declare -gA SYS_MACHINE_PIDS=()
}

sys_cloud_up() {
    local demo=${1:-$SYS_SRC/tools/localcloud/demo.json}
    # shellcheck source=hub.sh
    . "$SYS_SRC/scripts/lib/hub.sh"
    hub_up "$SYS_HUB"
    "$SYS_SRC/scripts/lib/make_cloud_tls.sh" "$SYS_WORK/tls" 10.99.0.254
    ip netns exec "$SYS_HUB" "$SYS_BUILD/tools/zelvor-local-cloud" --demo "$demo" \
        --cert "$SYS_WORK/tls/server.pem" --key "$SYS_WORK/tls/server.key" \
        --host 10.99.0.254 --port 8443 --dir "$SYS_WORK/cloud" >"$SYS_WORK/cloud.out" 2>&1 &
    SYS_CLOUD_PID=$!
    sys_wait_for -s "$SYS_WORK/cloud/port" "$SYS_CLOUD_PID" "$SYS_WORK/cloud.out" "the local cloud"
}

# TEST FILE PID OUTPUT WHAT: waits up to 30 s for [ TEST FILE ] while PID lives; else shows the
# end of its OUTPUT and fails.
sys_wait_for() {
    local _
    for _ in $(seq 1 300); do
        [ "$1" "$2" ] && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    echo "$5 did not come up:" >&2
    tail -5 "$4" >&2
    return 1
}

sys_machine_up() {  # NAME N
    local name=$1 n=$2
    "$SYS_SRC/scripts/machine" "$name" "10.99.0.$n" "$SYS_HUB" "$SYS_WORK/$name" "$SYS_BUILD" \
        10.99.0.254 8443 "$SYS_WORK/tls/ca.pem" >"$SYS_WORK/$name.out" 2>&1 &
    SYS_MACHINE_PIDS[$name]=$!
    sys_wait_for -f "$SYS_WORK/$name/ready" "${SYS_MACHINE_PIDS[$name]}" "$SYS_WORK/$name.out" \
        "machine $name"
}

sys_on() {  # NAME COMMAND...
    local name=$1
    shift
    "$SYS_SRC/scripts/machine-exec" "$SYS_WORK/$name" "$@"
}

sys_cli() {  # NAME ARGS...
    local name=$1
    shift
    sys_on "$name" "$SYS_BUILD/tools/zelvor-cli" --lib "$SYS_BUILD/src/zelvordlib/libzelvord.so" "$@"
}

sys_password() {  # EMAIL
    jq -r --arg e "$1" '.[] | select(.email == $e) | .password' "$SYS_WORK/cloud/credentials.json"
}

sys_daemon_pid() {  # NAME: the zelvord of that machine's PID namespace (its first process's child)
    local first
    first=$(cat "$SYS_WORK/$1/pid" 2>/dev/null) || return 1
    # The machine's daemon is the only zelvord whose PID namespace is the first process's.
    local ns pid
    ns=$(readlink "/proc/$first/ns/pid") || return 1
    for pid in $(pgrep -x zelvord); do
        [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$ns" ] && { echo "$pid"; return 0; }
    done
    return 1
}

sys_daemon_restart() {  # NAME: zelvord as scripts/machine starts it, inside the same machine
    local name=$1 _
    local before
    before=$(grep -c "Server Up" "$SYS_WORK/$name/daemon/zelvord.out" 2>/dev/null || echo 0)
    sys_on "$name" env ZELVOR_MACHINE="$name" ZELVOR_CLOUD_HOST=10.99.0.254 ZELVOR_CLOUD_PORT=8443 \
        ZELVOR_CLOUD_CA="$SYS_WORK/tls/ca.pem" "$SYS_BUILD/tools/zelvord" --port 18822 \
        >>"$SYS_WORK/$name/daemon/zelvord.out" 2>&1 &
    for _ in $(seq 1 300); do
        [ "$(grep -c "Server Up" "$SYS_WORK/$name/daemon/zelvord.out")" -gt "$before" ] && return 0
        sleep 0.1
    done
    echo "zelvord of $name did not come back" >&2
    return 1
}

sys_down() {
    local name pid
    for name in "${!SYS_MACHINE_PIDS[@]}"; do
        kill -TERM "${SYS_MACHINE_PIDS[$name]}" 2>/dev/null || true
    done
    for name in "${!SYS_MACHINE_PIDS[@]}"; do
        wait "${SYS_MACHINE_PIDS[$name]}" 2>/dev/null || true
    done
    SYS_MACHINE_PIDS=()
    if [ -n "$SYS_CLOUD_PID" ]; then
        kill -TERM "$SYS_CLOUD_PID" 2>/dev/null || true
        wait "$SYS_CLOUD_PID" 2>/dev/null || true
        SYS_CLOUD_PID=
    fi
    for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
    declare -F hub_down >/dev/null && hub_down "$SYS_HUB"
}

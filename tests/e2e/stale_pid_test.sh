#!/usr/bin/env bash
# A process seen to end is never signalled again, whoever has its pid by then. Each case runs
# in a PID namespace of its own (its own /proc and /run/netns: no host pid is ever handed out),
# gives the pid of a process the code under test saw end to a stand-in process through
# /proc/sys/kernel/ns_last_pid (the next fork takes the pid after it), and judges by whether
# the stand-in still lives, never by how long a stop took:
#   stop_wait     the run's stop (sys_down of scripts/lib/system.sh): a process of the local
#                 cloud's tree ends at the stop's TERM while the rest holds out its whole wait
#   stop_ended    the run's stop: the local cloud ended before it
#   down_machine  the run's stop: a machine ended before it
#   teardown      a machine's teardown (scripts/machine): its first process ended before it
#   pid_file      scripts/machine's pid file names the machine's first process, not a process
#                 of the launcher's that came and went before it (a slow dirname keeps one there)
#   handler       the fatal-signal handler of the namespace fixture (tests/support/netns.cpp):
#                 a child the test has already reaped
# The local cloud and zelvord are scripts standing in for them, so that nothing forks in the
# namespace but what the case does. Another fork may still take the pid first: the hand-over is
# tried again, and a case that could not set it up runs again a few times, then fails; it never
# passes unjudged.
#
#   stale_pid_test.sh SOURCE_DIR NETNS_HOLDER
set -uo pipefail
src=$1 holder=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"

# Exit status of a case that could not give the freed pid to its stand-in.
unjudged=3

# VAR PID: VAR := PID's start time (field 22 of /proc/PID/stat, counted after the last ")",
# as the command name may hold spaces and parentheses), VAR_state := its state (field 3) and
# VAR_flags := its flags (field 9); false when no process has that pid.
stat_of() {
    local stat= f
    printf -v "$1" '%s' ""
    { read -r -d '' stat <"/proc/$2/stat" || true; } 2>/dev/null
    [[ $stat == *')'* ]] || return 1
    read -r -a f <<<"${stat##*)}"
    printf -v "$1" '%s' "${f[19]}"
    printf -v "$1_state" '%s' "${f[0]}"
    printf -v "$1_flags" '%s' "${f[6]}"
}

# PID START: true while that process lives. A signal that kills it shows for a moment as
# pending, then as the exiting flag (PF_EXITING), then as a zombie, before the process is
# gone: all of them count as killed, so that the verdict need not wait for its end.
lives() {
    local now now_state now_flags pending
    stat_of now "$1" && [ "$now" = "$2" ] && [ "$now_state" != Z ] && [ "$now_state" != X ] &&
        ((!(now_flags & 0x4))) || return 1
    pending=$(grep -E '^(SigPnd|ShdPnd):' "/proc/$1/status" 2>/dev/null) || return 1
    ! [[ $pending =~ :[[:space:]]*0*[1-9a-f] ]]
}

# SECONDS: a pause without a fork (a read that no one answers).
pause() { read -r -t "$1" -u 9 _ || true; }

# PID: waits until no process has that pid (its parent has reaped it); false after 60 s.
freed() {
    local i
    for ((i = 0; i < 3000; i++)); do
        [ -e "/proc/$1" ] || return 0
        pause 0.02
    done
    return 1
}

# PID: a stand-in at the freed PID, in a session and process group of its own (as a person's
# program or another machine would be): standin and standin_start, once it leads its group
# and runs sleep. Tried 100 times, as a fork elsewhere in the namespace may take the pid
# between the write and ours.
hand_over() {
    local try i stat f
    for ((try = 0; try < 100; try++)); do
        if [ ! -e "/proc/$1" ]; then
            echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
            setsid sleep 100000 &
            if [ "$!" = "$1" ]; then
                standin=$!
                for ((i = 0; i < 3000; i++)); do
                    { read -r -d '' stat <"/proc/$standin/stat" || true; } 2>/dev/null
                    read -r -a f <<<"${stat##*)}"
                    if [[ $stat == "$standin (sleep) "* ]] && [ "${f[2]:-}" = "$standin" ]; then
                        stat_of standin_start "$standin"
                        return 0
                    fi
                    pause 0.01
                done
                return 1
            fi
            kill -KILL "$!"  # our own, just started: it took another pid
        fi
        pause 0.01
    done
    return 1
}

# WHAT: the verdict on the stand-in.
judge() {
    if lives "$standin" "$standin_start"; then
        echo "the stand-in at pid $standin lives"
        exit 0
    fi
    echo "FAIL: the stand-in at pid $standin was killed: $*"
    exit 1
}

# The system's stand-ins: zelvord and its companions, and the local cloud (its --dir gets
# "port" when it serves). The cloud in mode "hold" has a child that ends at a TERM, ignores
# TERM itself until the test has handed that child's pid on, then notes that it saw the
# hand-over while still alive, that is, before the stop's KILL; in mode "end" it ends when
# the file "end" appears in its folder.
stand_ins() {
    mkdir -p "$tmp/build/tools"
    printf '#!/bin/bash\necho "Server Up"\nexec sleep 100000\n' >"$tmp/build/tools/zelvord"
    printf '#!/bin/sh\n' >"$tmp/build/tools/zelvor-tunnel"
    printf '#!/bin/sh\n' >"$tmp/build/tools/zelvor-proxy"
    cat >"$tmp/build/tools/zelvor-local-cloud" <<'EOF'
#!/bin/bash
while [ $# -gt 0 ]; do [ "$1" = --dir ] && dir=$2; shift; done
mkdir -p "$dir"
mkfifo "$dir/tick"
exec 9<>"$dir/tick"
pause() { read -r -t "$1" -u 9 _ || true; }
if [ "$ZV_CLOUD" = hold ]; then
    sleep 100000 &
    echo "$!" >"$dir/quick"
    trap '' TERM
    echo 8443 >"$dir/port"
    until [ -e "$dir/handed" ]; do pause 0.02; done
    touch "$dir/seen"
    while :; do pause 1; done
else
    echo 8443 >"$dir/port"
    until [ -e "$dir/end" ]; do pause 0.02; done
fi
EOF
    chmod 0755 "$tmp/build/tools"/*
}

# The whole system of scripts/lib/system.sh on the stand-ins.
system() {
    root=$src build=$tmp/build state=$tmp/state
    mkdir -p "$state"
    # shellcheck source=../../scripts/lib/system.sh
    . "$root/scripts/lib/system.sh"
}

# DIR: waits until the machine in DIR is ready; false after 60 s.
machine_ready() {
    local i
    for ((i = 0; i < 3000; i++)); do
        [ -f "$1/ready" ] && return 0
        pause 0.02
    done
    return 1
}

# The machine's first process, as the test finds it: PID 1 of a PID namespace inside this one.
first_process() {
    local status
    for status in /proc/[0-9]*/status; do
        if grep -qP '^NSpid:\t\d+\t1$' "$status" 2>/dev/null; then
            status=${status#/proc/}
            echo "${status%/status}"
            return 0
        fi
    done
    return 1
}

case_stop_wait() {
    system
    ZV_CLOUD=hold sys_cloud_up >/dev/null || { echo "FAIL: the local cloud's stand-in"; exit 1; }
    local quick quick_start
    quick=$(<"$state/cloud/quick")
    stat_of quick_start "$quick"
    # Beside the stop: once the quick child ended at its TERM, its pid goes to a stand-in.
    (
        lives "$quick" "$quick_start" || exit 1
        while lives "$quick" "$quick_start"; do pause 0.005; done
        freed "$quick" && hand_over "$quick" || exit 1
        echo "$standin $standin_start" >"$tmp/standin"
        touch "$state/cloud/handed"
    ) &
    local helper=$!
    sys_down >/dev/null
    wait "$helper" 2>/dev/null
    # Only a hand-over the cloud saw while it lived came before the stop's KILL.
    [ -e "$state/cloud/seen" ] || exit "$unjudged"
    read -r standin standin_start <"$tmp/standin"
    judge "the stop signalled the pid of a process that ended during its wait"
}

case_stop_ended() {
    system
    ZV_CLOUD=end sys_cloud_up >/dev/null || { echo "FAIL: the local cloud's stand-in"; exit 1; }
    local cloud=$sys_cloud
    touch "$state/cloud/end"
    freed "$cloud" || { echo "FAIL: the local cloud's stand-in did not end"; exit 1; }
    hand_over "$cloud" || exit "$unjudged"
    sys_down >/dev/null
    judge "the stop signalled the pid of a local cloud that ended before it"
}

case_down_machine() {
    system
    hub_up "$sys_hub"
    sys_machine_up m1 10.99.0.1 >/dev/null
    local machine=${sys_machine_pid[m1]} machine_start
    stat_of machine_start "$machine"
    machine_ready "$state/m1" || { echo "FAIL: machine m1"; cat "$state/m1.log"; exit 1; }
    lives "$machine" "$machine_start" && kill -TERM "$machine"
    wait "$machine"
    hand_over "$machine" || exit "$unjudged"
    sys_down >/dev/null
    judge "the stop signalled the pid of a machine that ended before it"
}

case_teardown() {
    system
    hub_up "$sys_hub"
    "$src/scripts/machine" m1 10.99.0.1 "$sys_hub" "$tmp/m1" "$build" >"$tmp/m1.log" 2>&1 &
    local machine=$! first
    machine_ready "$tmp/m1" || { echo "FAIL: machine m1"; cat "$tmp/m1.log"; exit 1; }
    first=$(first_process) || { echo "FAIL: no first process of machine m1"; exit 1; }
    # The machine's script stands still while its first process ends and the stand-in takes
    # the pid; its teardown then begins with a first process that has ended.
    kill -STOP "$machine"
    kill -TERM "$first"
    freed "$first" || { kill -CONT "$machine"; echo "FAIL: the first process did not end"; exit 1; }
    hand_over "$first" || { kill -CONT "$machine"; exit "$unjudged"; }
    kill -CONT "$machine"
    wait "$machine"
    judge "the machine's teardown signalled the pid of its first process after it ended"
}

case_pid_file() {
    system
    hub_up "$sys_hub"
    mkdir -p "$tmp/slow"
    printf '#!/bin/bash\nsleep 0.5\nexec %s "$@"\n' "$(command -v dirname)" >"$tmp/slow/dirname"
    chmod 0755 "$tmp/slow/dirname"
    PATH=$tmp/slow:$PATH "$src/scripts/machine" m1 10.99.0.1 "$sys_hub" "$tmp/m1" "$build" \
        >"$tmp/m1.log" 2>&1 &
    local machine=$! pid nspid
    machine_ready "$tmp/m1" || { echo "FAIL: machine m1"; cat "$tmp/m1.log"; exit 1; }
    pid=$(<"$tmp/m1/pid")
    nspid=$(sed -n 's/^NSpid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
    kill -TERM "$machine"
    wait "$machine"
    if [[ $nspid =~ [[:space:]]1$ ]]; then
        echo "the pid file names the machine's first process"
        exit 0
    fi
    echo "FAIL: the pid file names $pid (NSpid '${nspid:-gone}'), not the machine's first process"
    exit 1
}

case_handler() {
    local out=$tmp/holder.out reaped i
    "$holder" 2 reaped >"$out" &
    local owner=$!
    for ((i = 0; i < 3000; i++)); do
        [ "$(wc -l <"$out")" -ge 2 ] && break
        pause 0.02
    done
    reaped=$(sed -n 2p "$out")
    [ -n "$reaped" ] || { echo "FAIL: the holder named no reaped child"; cat "$out"; exit 1; }
    freed "$reaped" || { echo "FAIL: the holder's child $reaped did not end"; exit 1; }
    hand_over "$reaped" || exit "$unjudged"
    kill -TERM "$owner"
    wait "$owner"
    judge "the fatal-signal handler killed the group of a child it had reaped"
}

if [ "${3:-}" = --case ]; then
    # Inside the case's namespaces: PID 1 of its PID namespace, so that everything of the
    # case ends with it; its network namespaces are named in a /run/netns of its own.
    mkdir -p /run/netns
    mount -t tmpfs zvstale /run/netns || { echo "FAIL: no /run/netns of the case's own"; exit 1; }
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkfifo "$tmp/tick"
    exec 9<>"$tmp/tick"
    stand_ins
    build=$tmp/build
    "case_$4"
    echo "FAIL: case $4 gave no verdict"
    exit 1
fi

for c in stop_wait stop_ended down_machine teardown pid_file handler; do
    for try in 1 2 3 4 5; do
        out=$(unshare --pid --fork --kill-child --mount-proc -- "$0" "$src" "$holder" --case "$c" 2>&1)
        status=$?
        [ $status = $unjudged ] || break
        echo "$c: another process took the freed pid first; once more"
    done
    case $status in
        0) echo "$c: $out" ;;
        "$unjudged") bad "$c: no stand-in got the freed pid in $try tries" ;;
        *) bad "$c (status $status): $out" ;;
    esac
done
[ $fail = 0 ] && echo "stale pids OK"
exit $fail

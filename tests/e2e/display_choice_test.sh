#!/usr/bin/env bash
# The display number of a run's own Xvfb (sys_display_up of scripts/lib/system.sh), without the
# rest of the system: machine m1 stands as a process in a network namespace of its own, where
# the Xvfb runs and sees none of the host's X servers.
#
#   [stand-in m1: own network namespace, Xvfb :N]   socket file and lock file in the host's /tmp
#
# Another X server holds the first free number in one of the ways the host sees it: its lock
# file alone, its socket file alone (from a network namespace of its own), or its abstract
# socket alone (in the host's network namespace). The run takes another number and leaves that
# server's files alone. Three runs that start at once take three numbers. Each run removes the
# lock and socket it made once its Xvfb has ended.
#
#   display_choice_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
# shellcheck source=../../scripts/lib/known.sh
. "$root/scripts/lib/known.sh"
command -v Xvfb >/dev/null || { echo "no Xvfb; install it to include this test"; exit 77; }

work=$(mktemp -d)
holder= holder_start= holder_ns=zvx$$ lock=
declare -A runs=()  # state folder of each run still going: its pid
cleanup() {
    local r
    for r in "${!runs[@]}"; do stop_run "$r"; done
    release_holder
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# WHAT SECONDS COMMAND...: waits until COMMAND succeeds (a guard for a loaded machine).
until_true() {
    local what=$1 i
    shift
    for ((i = 0; i < $1 * 10; i++)); do
        "${@:2}" && return 0
        sleep 0.1
    done
    bad "$what: not within $1 s"
    return 1
}

# STATE: a run in the background, as scripts/run and the desktop tests make one: its display
# number goes to STATE/number once its Xvfb serves (or "failed"); it stops its Xvfb once
# STATE/stop exists and removes what it made.
display_run() {
    local state=$1
    mkdir -p "$state/m1"
    (
        # shellcheck source=../../scripts/lib/system.sh
        . "$root/scripts/lib/system.sh"
        unshare --net sleep 600 &
        m1=$!
        known_start m1_start "$m1" "$BASHPID" || true
        echo "$m1" >"$state/m1/pid"
        if ZELVOR_RUN_XVFB=1 sys_display_up >"$state/up.log" 2>&1; then
            # What it made: the lock names its Xvfb; the socket by its identity.
            echo "$sys_display_pid $sys_display_socket" >"$state/made"
            echo "${sys_display#:}" >"$state/number"
        else
            echo failed >"$state/number"
        fi
        for ((i = 0; i < 6000; i++)); do [ -e "$state/stop" ] && break; sleep 0.1; done
        sys_stop "$sys_display_pid" 20 "$sys_display_start"
        sys_display_files_gone
        if known_signal TERM "$m1" "$m1_start" "$BASHPID"; then wait "$m1" 2>/dev/null; fi
    ) &
    runs[$state]=$!
}

number_of() { cat "$1/number" 2>/dev/null; }
has_number() { [ -s "$1/number" ]; }
stop_run() {
    touch "$1/stop"
    wait "${runs[$1]}"
    unset "runs[$1]"
}
# STATE: whether the run left the lock or the socket its Xvfb made. Only what it made counts:
# a run of another test may have claimed the same number since.
left_by() {
    local n pid socket
    n=$(number_of "$1")
    [[ $n =~ ^[0-9]+$ ]] || return 1
    read -r pid socket <"$1/made" || return 1
    [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ] && return 0
    [ -n "$socket" ] && [ "$(stat -c '%d:%i' "/tmp/.X11-unix/X$n" 2>/dev/null)" = "$socket" ]
}
abstract_of() { grep -c " @/tmp/\.X11-unix/X$1\$" /proc/net/unix; }

# The other X server ends and its claim goes.
release_holder() {
    if [ -n "$holder" ] && known_signal TERM "$holder" "$holder_start" "$$"; then
        wait "$holder" 2>/dev/null
    fi
    holder= holder_start=
    [ -z "$lock" ] || rm -f "$lock"
    lock=
    ip netns del "$holder_ns" 2>/dev/null
}

# How the other X server holds its number: it starts here and says what it leaves. The number
# is claimed by its lock first, as runs claim theirs, so that no run of another test takes it
# while the server starts; the lock goes once the server holds the number its own way.
for way in lock socket abstract; do
    n=$(claim_display) || { bad "no free display number for the other X server"; break; }
    # A lock that names a live process, as an X server's names itself.
    lock=/tmp/.X$n-lock
    case $way in
        socket)
            ip netns add "$holder_ns"
            ip netns exec "$holder_ns" Xvfb ":$n" -nolock -nolisten tcp >"$work/holder.log" 2>&1 &
            holder=$!
            known_start holder_start "$holder" "$$" || true
            until_true "the other X server's socket" 60 test -S "/tmp/.X11-unix/X$n" ||
                { release_holder; continue; }
            ;;
        abstract)
            Xvfb ":$n" -nolock -nolisten tcp >"$work/holder.log" 2>&1 &
            holder=$!
            known_start holder_start "$holder" "$$" || true
            until_true "the other X server's socket" 60 test -S "/tmp/.X11-unix/X$n" ||
                { release_holder; continue; }
            rm -f "/tmp/.X11-unix/X$n"
            ;;
    esac
    if [ "$way" != lock ]; then
        rm -f "$lock"
        lock=
    fi
    before=$(stat -c '%i' "/tmp/.X11-unix/X$n" "$lock" 2>/dev/null)
    abstract=$(abstract_of "$n")
    display_run "$work/$way"
    until_true "the run's Xvfb beside another X server's $way" 120 has_number "$work/$way"
    taken=$(number_of "$work/$way")
    if [ "$taken" = failed ]; then
        bad "beside another X server's $way the run's Xvfb did not start: $(cat "$work/$way/up.log")"
    elif [ "$taken" = "$n" ]; then
        bad "beside another X server's $way on :$n the run took :$taken, which was held"
    else
        echo "beside another X server's $way on :$n the run took :$taken"
    fi
    stop_run "$work/$way"
    [ "$(stat -c '%i' "/tmp/.X11-unix/X$n" "$lock" 2>/dev/null)" = "$before" ] ||
        bad "the $way of :$n changed under the run"
    [ "$(abstract_of "$n")" = "$abstract" ] || bad "the abstract socket of :$n changed under the run"
    if [ "$taken" != failed ] && [ "$taken" != "$n" ]; then
        left_by "$work/$way" && bad "the run left the lock or socket of :$taken"
    fi
    release_holder
done

# Three runs at once: each claims its own number.
for r in 1 2 3; do display_run "$work/at-once-$r"; done
numbers=()
for r in 1 2 3; do
    until_true "run $r of three" 120 has_number "$work/at-once-$r"
    numbers+=("$(number_of "$work/at-once-$r")")
done
echo "three runs at once took: ${numbers[*]}"
[ "$(printf '%s\n' "${numbers[@]}" | sort -u | grep -c '^[0-9]*$')" = 3 ] ||
    bad "three runs at once did not take three numbers: ${numbers[*]}"
for r in 1 2 3; do stop_run "$work/at-once-$r"; done
for r in 1 2 3; do
    left_by "$work/at-once-$r" && bad "a run left the lock or socket of :$(number_of "$work/at-once-$r")"
done
[ $fail = 0 ] && echo "display choice OK"
exit $fail

#!/usr/bin/env bash
# Stopping `scripts/run` at several points of its road (machines starting, the command-line
# sign-in, the driver starting on its Xvfb, the tunnels up, and the desktop program waiting for
# a person): each time nothing of it is left (namespaces, processes, mounts, Xvfb display, tun
# devices, routes). The ways it is stopped:
#   int      Ctrl-C: SIGINT to the run's whole process group, as a terminal sends it
#   piped    Ctrl-C on `scripts/run | tee`: the tee ends with the run, and what the run writes
#            meanwhile lands in a pipe that no one reads any more. The tee is made to stand
#            still just before the Ctrl-C and to end only after the run (then by the Ctrl-C it
#            took while it stood), so that this happens every time: the run's standard error
#            (a terminal's, in a person's shell) must say "Stopping: ..." all the same, and hold
#            no write error
#   hup      the terminal hangs up: SIGHUP to the whole process group
#   term     SIGTERM to the run alone
#   twice    Ctrl-C, and Ctrl-C again while the run stops (an impatient person): the second
#            must not cut the clean-up short
#   quit     the desktop program quits (it ends on SIGTERM as on its menu's Quit): the run
#            ends with a line that says so, and with status 0
# While the program waits for a person, the hints the run printed hold: its screenshot command,
# run as printed from the host, saves a PNG of the program's display without a warning, and the
# mailbox it names lies in the local cloud's working folder.
#
#   run_interrupt_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
# shellcheck source=../../scripts/lib/known.sh
. "$src/scripts/lib/known.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The point: the options of the run, a line it prints, how long after it, and how it is
# stopped. The last ones are the run for a person, with the desktop program up.
person="press Ctrl-C to stop"
points=(
    "--demo|== Machines|0|int"
    "--demo|== Sign-in of bob|0.3|piped"
    "--demo|driver up|0|int"
    "--demo|Connect pressed|0.5|term"
    "|$person|1|int"
    "|$person|1|hup"
    "|$person|1|twice"
    "|$person|1|quit"
)

# STATE: the desktop program of that run, by the executable staged in its state folder.
desktop_of() {
    local p
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/exe" 2>/dev/null) == "$1"/install/*/zelvor_dodozeda ]] && echo "${p#/proc/}"
    done
}

# LOG: the hints of a run that waits for a person.
check_hints() {
    local shot_command shot=$work/hint.png mailbox cloud="" pid
    shot_command=$(grep -A1 "A screenshot of it" "$1" | tail -1 | sed "s|FILE.png|$shot|")
    # The line is meant for a person's shell: it runs as printed, in a shell without a runtime
    # folder (as sudo leaves it), and prints nothing but its answer.
    local said
    if [ -z "$shot_command" ] || ! said=$(env -u XDG_RUNTIME_DIR bash -c "$shot_command" 2>&1) ||
        [ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
        bad "the printed screenshot command saved no PNG: ${shot_command:-none printed}; it said: ${said:-nothing}"
    else
        echo "hints: the printed screenshot command saved a PNG"
    fi
    if grep -qi "warn\|XDG_RUNTIME_DIR\|QStandardPaths" <<<"${said:-}"; then
        bad "the printed screenshot command warned: $said"
    fi
    # A password is copied by a double-click: nothing may stick to it but spaces and line ends.
    local password state stuck=0
    state=$(sed -n 's/^state: //p' "$1")
    for password in $(jq -r '.[].password' "$state/cloud/credentials.json" 2>/dev/null); do
        if grep -E -- "[^[:space:]]$password|$password[^[:space:]]" "$1"; then stuck=1; fi
    done
    password=$(jq -r '.[] | select(.email == "alice@demo.test") | .password' \
        "$state/cloud/credentials.json" 2>/dev/null)
    if [ $stuck = 1 ]; then
        bad "a password printed with text stuck to it (above)"
    elif [ -z "$password" ] || [ "$(grep -c -- "$password" "$1")" -lt 2 ]; then
        bad "the sign-in hint does not give alice's password (${password:-none found})"
    else
        echo "hints: every password printed stands alone, also in the sign-in hint"
    fi
    mailbox=$(sed -n 's/.* are written to \(.*mailbox\.log\)\.$/\1/p' "$1")
    # Other runs may have local clouds of their own: this run's is the one working there.
    for pid in $(pgrep -x zelvor-local-cl); do
        [ -n "$mailbox" ] && [ "$(dirname "$mailbox")" -ef "/proc/$pid/cwd" ] && cloud=$pid
    done
    if [ -z "$cloud" ]; then
        bad "the mailbox named (${mailbox:-none}) is not in a local cloud's working folder"
    else
        echo "hints: the mailbox named is in the local cloud's working folder"
    fi
}

next=0
while [ $next -lt ${#points[@]} ]; do
    point=${points[$next]}
    next=$((next + 1))
    IFS='|' read -r options marker delay how <<<"$point"
    log=$work/run.log
    errors=$work/run.err
    : >"$log"
    : >"$errors"
    # As a terminal's foreground job: a process group of its own (job control), SIGINT not
    # ignored (a script's background job would start with it ignored).
    set -m
    if [ "$how" = piped ]; then
        # shellcheck disable=SC2086
        ZELVOR_RUN_XVFB=1 env --default-signal=INT "$src/scripts/run" $options --built "$build" 2>"$errors" |
            env --default-signal=INT tee "$log" >/dev/null &
        reader=$!
        known_start reader_start "$reader" "$BASHPID"
        # The pipeline's process group is led by its first process, the run.
        run=${known_fields[2]}
    else
        # shellcheck disable=SC2086
        ZELVOR_RUN_XVFB=1 env --default-signal=INT "$src/scripts/run" $options --built "$build" \
            >"$log" 2>&1 &
        run=$!
    fi
    set +m
    # The run and its process group are signalled only while the run is still this process, a
    # child of this shell: a run that ended gave its pid, and with it the group's number, up to
    # anyone.
    known_start run_start "$run" "$BASHPID"
    reached=0
    # Guards only: each wait ends with what it waits for, and a loaded machine is slow.
    for _ in $(seq 1 6000); do
        if grep -q -- "$marker" "$log"; then reached=1; break; fi
        known_alive "$run" "$run_start" "$$" || break
        sleep 0.1
    done
    if [ $reached = 0 ] && [ "${retried:-}" != "$point" ]; then
        # The run ended on its own before the point (the demo test judges the road itself):
        # what it left is checked, and the point is tried once more.
        wait "$run"
        tail -15 "$log"
        run_leftovers "$log" || bad "a run that ended on its own left the above behind"
        echo "the run ended before \"$marker\"; once more"
        retried=$point
        points+=("$point")
        continue
    fi
    [ $reached = 1 ] || { cat "$log"; bad "the run did not reach \"$marker\""; }
    sleep "$delay"
    state=$(sed -n 's/^state: //p' "$log")
    [ "$how" = quit ] && check_hints "$log"
    case "$how" in
        int) known_signal_group INT "$run" "$run_start" "$$" ;;
        piped)
            # The tee stands still first, as one that a Ctrl-C is ending but has not ended yet:
            # from now on, nothing the run writes to it is read.
            known_signal STOP "$reader" "$reader_start" "$$"
            for _ in $(seq 1 600); do
                known_alive "$reader" "$reader_start" "$$" && [ "${known_fields[0]}" = T ] && break
                sleep 0.1
            done
            [ "${known_fields[0]:-}" = T ] || bad "the tee did not stand still"
            known_signal_group INT "$run" "$run_start" "$$"
            ;;
        hup) known_signal_group HUP "$run" "$run_start" "$$" ;;
        twice)
            known_signal_group INT "$run" "$run_start" "$$"
            for _ in $(seq 1 600); do
                grep -q "^Stopping: " "$log" && break
                known_alive "$run" "$run_start" "$$" || break
                sleep 0.1
            done
            # While it stops the desktop program and the machines (seconds).
            sleep 0.3
            known_signal_group INT "$run" "$run_start" "$$"
            ;;
        term) known_signal TERM "$run" "$run_start" "$$" ;;
        quit)
            program=$(desktop_of "$state")
            [ -n "$program" ] || bad "no desktop program of $state runs"
            kill -TERM $program 2>/dev/null
            ;;
    esac
    ended=0
    for _ in $(seq 1 1800); do
        known_alive "$run" "$run_start" "$$" || { ended=1; break; }
        sleep 0.1
    done
    if [ $ended = 0 ]; then
        tail -5 "$log"
        bad "the run did not end within 180 s of the $how at \"$marker\""
        known_signal_group KILL "$run" "$run_start" "$$"
    fi
    # The tee goes on only to end, by the Ctrl-C it took while it stood.
    [ "$how" != piped ] || known_signal CONT "$reader" "$reader_start" "$$"
    wait "$run"
    status=$?
    if [ "$how" = quit ]; then
        [ "$status" = 0 ] || bad "a run whose program quit ended with $status"
        grep -q "^The desktop program has quit" "$log" || bad "no line says the program quit"
    elif [ $reached = 1 ] && [ "$status" = 0 ]; then
        bad "a run stopped ($how) at \"$marker\" reported success"
    fi
    if [ "$how" = piped ]; then
        wait "$reader" 2>/dev/null
        # The tee read nothing after the Ctrl-C: only the run's standard error can hold it.
        grep -q "^Stopping: " "$errors" || bad "no \"Stopping: ...\" on standard error with the pipe's reader ending"
    fi
    # However it is stopped, the run says so in its own words: a write to a pipe whose reader
    # the stop ended first (the tee's, the driver's) fails quietly.
    if grep -q "write error" "$errors" "$log"; then
        grep "write error" "$errors" "$log"
        bad "write errors as the $how at \"$marker\" stopped the run"
    fi
    # With the pipe's reader gone, the log ends where the tee ended; the clean-up ran all the same.
    if ! run_leftovers "$log"; then
        tail -30 "$log"
        bad "the $how at \"$marker\" left the above behind"
    else
        echo "$how at \"$marker\": nothing left (exit status $status)"
    fi
done
[ $fail = 0 ] && echo "run interrupted OK"
exit $fail

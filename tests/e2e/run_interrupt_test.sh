#!/usr/bin/env bash
# Ctrl-C on `scripts/run` at several points of its road (machines starting, the command-line
# sign-in, the driver starting on its Xvfb, the tunnels up, and the desktop program waiting for
# a person): each time nothing of it is left (namespaces, processes, mounts, Xvfb display, tun
# devices, routes).
# Ctrl-C is SIGINT to the run's whole process group, as a terminal sends it.
#
#   run_interrupt_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The point: the options of the run, a line it prints, and how long after it the key is
# pressed. The last is the run for a person, with the desktop program up.
points=(
    "--demo|== Machines|0"
    "--demo|== Sign-in of bob|0.3"
    "--demo|driver up|0"
    "--demo|Connect pressed|0.5"
    "|press Ctrl-C to stop|1"
)
next=0
while [ $next -lt ${#points[@]} ]; do
    point=${points[$next]}
    next=$((next + 1))
    IFS='|' read -r options marker delay <<<"$point"
    log=$work/run.log
    : >"$log"
    # As a terminal's foreground job: a process group of its own (job control), SIGINT not
    # ignored (a script's background job would start with it ignored).
    set -m
    # shellcheck disable=SC2086
    ZELVOR_RUN_XVFB=1 env --default-signal=INT "$src/scripts/run" $options --built "$build" \
        >"$log" 2>&1 &
    run=$!
    set +m
    reached=0
    for _ in $(seq 1 1200); do
        if grep -q -- "$marker" "$log"; then reached=1; break; fi
        kill -0 "$run" 2>/dev/null || break
        sleep 0.1
    done
    if [ $reached = 0 ] && [ "${retried:-}" != "$marker" ]; then
        # The run ended on its own before the point (the demo test judges the road itself):
        # what it left is checked, and the point is tried once more.
        wait "$run"
        tail -15 "$log"
        run_leftovers "$log" || bad "a run that ended on its own left the above behind"
        echo "the run ended before \"$marker\"; once more"
        retried=$marker
        points+=("$point")
        continue
    fi
    [ $reached = 1 ] || { cat "$log"; bad "the run did not reach \"$marker\""; }
    sleep "$delay"
    kill -INT -- "-$run" 2>/dev/null
    ended=0
    for _ in $(seq 1 600); do
        kill -0 "$run" 2>/dev/null || { ended=1; break; }
        sleep 0.1
    done
    wait "$run"
    status=$?
    if [ $ended = 0 ]; then
        tail -5 "$log"
        bad "the run did not end within 60 s of Ctrl-C at \"$marker\""
        kill -KILL -- "-$run" 2>/dev/null
    fi
    [ $reached = 1 ] && [ "$status" = 0 ] && bad "a run interrupted at \"$marker\" reported success"
    if ! run_leftovers "$log"; then
        tail -30 "$log"
        bad "Ctrl-C at \"$marker\" left the above behind"
    else
        echo "Ctrl-C at \"$marker\": nothing left (exit status $status)"
    fi
done
[ $fail = 0 ] && echo "run interrupted OK"
exit $fail

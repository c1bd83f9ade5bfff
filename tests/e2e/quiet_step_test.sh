#!/usr/bin/env bash
# quiet_step (scripts/lib/quiet.sh) returns its step's own status whatever the options of the
# shell that sourced it: a step that fails is never reported as success, one that succeeds
# never as a failure, and the step's output lands in its log.
#
#   quiet_step_test.sh SOURCE_DIR
set -u
src=$1
fail=0
bad() { echo "FAIL: $*"; fail=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The caller's options, each with steps that end 0, 3 and 141 (a step killed by SIGPIPE).
for options in "" "set -o pipefail" "set -e" "set -euo pipefail"; do
    for want in 0 3 141; do
        log=$work/step.log
        # Under errexit a failing step ends the caller unless its status is taken in a list.
        out=$(bash -c "${options:+$options; }. '$src/scripts/lib/quiet.sh'
            quiet_step 'a step' '$log' bash -c 'seq 25; exit $want' && echo 'status 0' ||
                echo \"status \$?\"" 2>&1)
        what="${options:-no options}, step $want"
        [ "$(tail -1 <<<"$out")" = "status $want" ] ||
            bad "$what: quiet_step ended '$(tail -1 <<<"$out")', not status $want"
        if [ "$want" = 0 ]; then
            grep -q " ok$" <<<"$out" || bad "$what: no 'ok' in: $out"
        else
            grep -q "failed (status $want)" <<<"$out" || bad "$what: no failure in: $out"
        fi
        [ "$(wc -l <"$log")" = 25 ] || bad "$what: the log holds $(wc -l <"$log") lines, not 25"
    done
done
# A bare call under errexit, as the run makes its steps: a step that fails is reported as
# failed with its own status, which then ends the caller with that status (never before the
# report); one that succeeds goes on.
for options in "set -e" "set -euo pipefail"; do
    for want in 0 3 141; do
        log=$work/bare.log
        out=$(bash -c "$options; . '$src/scripts/lib/quiet.sh'
            quiet_step 'a step' '$log' bash -c 'seq 25; exit $want'
            echo 'went on'" 2>&1)
        status=$?
        what="$options, a bare call, step $want"
        [ "$status" = "$want" ] || bad "$what: the caller ended with status $status, not $want: $out"
        if [ "$want" = 0 ]; then
            grep -q " ok$" <<<"$out" || bad "$what: no 'ok' in: $out"
            [ "$(tail -1 <<<"$out")" = "went on" ] || bad "$what: the caller did not go on: $out"
        else
            grep -q "failed (status $want)" <<<"$out" || bad "$what: no failure in: $out"
            ! grep -q "went on" <<<"$out" || bad "$what: the caller went on after the failure"
        fi
        [ "$(wc -l <"$log")" = 25 ] || bad "$what: the log holds $(wc -l <"$log") lines, not 25"
    done
done
[ $fail = 0 ] && echo "quiet_step OK"
exit $fail

#!/usr/bin/env bash
# `scripts/run` that cannot give the desktop user its program says why and stops, leaving
# nothing behind:
#   - a state folder that the desktop user cannot reach (TMPDIR in a private folder): it stops
#     before anything is staged or started, naming the folder;
#   - a desktop program that cannot start (a display that does not exist): the run ends with
#     a non-zero status and the last lines of the program's log.
#
#   run_start_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
log=$private/run.log

TMPDIR=$private timeout 60 "$src/scripts/run" --built "$build" >"$log" 2>&1
status=$?
cat "$log"
[ $status != 0 ] && [ $status != 124 ] || bad "a run whose desktop user cannot reach its folder ended with $status"
grep -q "cannot reach $private" "$log" || bad "the run does not name the folder the desktop user cannot enter"
grep -q "^== " "$log" && bad "the run went on past the check"
run_leftovers "$log" || bad "the refused run left the above behind"

# No X server answers on this display.
DISPLAY=:65000 XAUTHORITY=/dev/null timeout 300 "$src/scripts/run" --built "$build" >"$log" 2>&1
status=$?
cat "$log"
[ $status != 0 ] && [ $status != 124 ] || bad "a run whose program cannot start ended with $status"
grep -q "The desktop program ended with status" "$log" || bad "no line says the program ended"
grep -q "could not connect to display :65000" "$log" || bad "the end of the program's log is not shown"
grep -q "The system runs" "$log" && bad "the run went on as if the program ran"
run_leftovers "$log" || bad "the run with a program that cannot start left the above behind"
[ $fail = 0 ] && echo "run start checks OK"
exit $fail

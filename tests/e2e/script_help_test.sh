#!/usr/bin/env bash
# The help of each script is its whole header comment, however long the header grows: in a
# copy of scripts/ whose headers get a line in the middle and one at the end, each help
# prints from the first header line to the new last one, and no line of code.
#
#   script_help_test.sh SOURCE_DIR
set -uo pipefail
src=$1
fail=0
bad() { echo "FAIL: $*"; fail=1; }
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -a "$src/scripts" "$copy/"

# SCRIPT|ARGS|STATUS: how its help is asked for, and the exit status it ends with.
cases=(
    "run|--help|0"
    "test|--help|0"
    "machine||2"
    "machine-daemon||2"
    "machine-exec||2"
)
for c in "${cases[@]}"; do
    IFS='|' read -r script args want <<<"$c"
    file=$copy/scripts/$script
    first=$(sed -n '2s/^# \{0,1\}//p' "$file")
    # A line after the first and one after the last line of the header.
    last=$(awk 'NR > 1 && !/^#/ { print NR; exit }' "$file")
    sed -i -e "${last}i # The header's new last line." -e "2a # A new line in the middle." "$file"
    # shellcheck disable=SC2086
    out=$("$file" $args 2>&1)
    status=$?
    [ "$status" = "$want" ] || bad "$script $args ended with $status, not $want"
    [ "$(head -1 <<<"$out")" = "$first" ] || bad "$script: the help begins '$(head -1 <<<"$out")'"
    grep -qx "A new line in the middle." <<<"$out" || bad "$script: the middle line is missing"
    [ "$(tail -1 <<<"$out")" = "The header's new last line." ] ||
        bad "$script: the help ends '$(tail -1 <<<"$out")', not with the header's last line"
    grep -q "set -euo pipefail\|^#!" <<<"$out" && bad "$script: the help prints code"
done
[ $fail = 0 ] && echo "script help OK"
exit $fail

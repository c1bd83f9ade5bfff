# shellcheck shell=bash
# Help texts (sourced): a script's help is its header comment, the comment lines that follow
# the "#!" line up to the first line that is not a comment, so that it grows with the header.

# FILE: its header comment without the leading "# ".
help_text() {
    awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"
}

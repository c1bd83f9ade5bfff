# shellcheck shell=bash
# Steps whose tools print hundreds of lines (apt-get, npm, cmake, ninja) as quiet as the rest of
# a run (sourced, not run): their whole output goes to a log file whose path is printed, each
# ten lines of it show as a dot, and a step that fails shows why from its log.
#
#   quiet_step WHAT LOG COMMAND...   runs COMMAND with its output in LOG (made anew); its status

# LOG: copies standard input to LOG, a dot for every ten lines.
quiet_dots() {
    local line n=0
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line" >&3
        if ((++n % 10 == 0)); then printf '.'; fi
    done 3>>"$1"
}

# LOG: what says why its step failed: from ninja's first "FAILED:" on (the compiler's or
# linker's words follow it; the other jobs may add lines after them), else the end of LOG.
quiet_why() {
    if grep -q '^FAILED: ' "$1"; then
        sed -n '/^FAILED: /,$p' "$1" | head -n 80
    else
        tail -n 30 "$1"
    fi
}

quiet_step() {
    local what=$1 log=$2 status=0
    shift 2
    : >"$log"
    printf '  %s (its output: %s) ' "$what" "$log"
    # The step's own status, whatever the caller's options: without pipefail the pipeline's
    # is the dots reader's, and with errexit a failing pipeline must not end the caller here
    # (a command of a || list never does).
    { "$@" 2>&1 | quiet_dots "$log"; status=${PIPESTATUS[0]}; } || :
    if [ "$status" = 0 ]; then
        echo " ok"
        return 0
    fi
    echo " failed (status $status); from $log:"
    quiet_why "$log" | sed 's/^/    /'
    return "$status"
}

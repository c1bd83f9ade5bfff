# shellcheck shell=bash
# Signals only to processes we still know (sourced, not run). A pid names a process only until
# that process is reaped; then the kernel may give it to any new process, of this run or of
# anyone else on the machine, and a late signal lands there. bash reaps its background children
# as soon as they end, so even a `$!` it has not waited for proves nothing. A process is known by
# its pid and its start time, read when it is first seen and compared again just before each
# signal: once they no longer match, the process has ended for good and is never signalled
# again, whoever has its pid now.
#
# A start time is counted in clock ticks (1/100 s), so it alone cannot tell a process from one
# that took its pid within the tick it started in. For a process that the shell itself started,
# PARENTS (the shell's pid, or "$$ $BASHPID" in a subshell) make the check exact: the process
# must still be a child of that shell, which it is until the shell reaps it (a zombie included),
# and which a process that took the pid elsewhere never is. Only a process that is not the
# shell's own child (one its child started, or one a file names) is known by its start time
# alone; each such place says so.
#
#   known_start VAR PID [PARENT]         VAR := PID's start time; false (VAR empty) when no
#                                        process has that pid, or PARENT is not its parent
#   known_alive PID START [PARENTS]      true while PID is the process that started at START
#                                        (a zombie too: its pid is not free yet), and with
#                                        PARENTS while it is a child of one of them
#   known_signal SIGNAL PID START [PARENTS]
#                                        SIGNAL to that process alone; false when it is gone
#   known_signal_group SIGNAL PID START [PARENTS]
#                                        SIGNAL to the process group that process leads;
#                                        false when it is gone or leads no group
#
# None of them forks: a check and its signal follow each other within microseconds.

known_fields=()

# PID: the fields of /proc/PID/stat after the command name into known_fields. The name may hold
# spaces and parentheses, so it ends at the last ")": known_fields[0] is the state (field 3), [1]
# the parent (4), [2] the process group (5) and [19] the start time in clock ticks after boot (22).
known_read() {
    # A trap may call this while an `IFS= read` waits: the fields are split as usual still.
    local IFS=$' \t\n' stat=
    known_fields=()
    [[ $1 =~ ^[1-9][0-9]*$ ]] || return 1
    { read -r -d '' stat <"/proc/$1/stat" || true; } 2>/dev/null
    [[ $stat == *')'* ]] || return 1
    read -r -a known_fields <<<"${stat##*)}"
    [ "${#known_fields[@]}" -ge 20 ]
}

known_start() {
    printf -v "$1" '%s' ""
    known_read "$2" || return 1
    [ -z "${3:-}" ] || [ "${known_fields[1]}" = "$3" ] || return 1
    printf -v "$1" '%s' "${known_fields[19]}"
}

known_alive() {
    [ -n "${2:-}" ] && known_read "$1" && [ "${known_fields[19]}" = "$2" ] &&
        { [ -z "${3:-}" ] || [[ " $3 " == *" ${known_fields[1]} "* ]]; }
}

known_signal() {
    known_alive "$2" "$3" "${4:-}" && kill "-$1" "$2" 2>/dev/null
}

known_signal_group() {
    known_alive "$2" "$3" "${4:-}" && [ "${known_fields[2]}" = "$2" ] && kill "-$1" -- "-$2" 2>/dev/null
}

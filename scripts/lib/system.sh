# shellcheck shell=bash
# The whole system on one machine (sourced, not run), for scripts/run, the whole-system tests
# and the soak: the local cloud on a hub, simulated machines with their own zelvord, the desktop
# user and display of machine m1, and the desktop program or its driver inside m1.
#
#   [m1 10.99.0.1: zelvord, desktop program or driver, Xvfb] --+
#                                                              +-- br0 [hub 10.99.0.254: local cloud :8443]
#   [m2 10.99.0.2: zelvord, zelvor-cli]                      --+
#   [m3 10.99.0.3 ...: as many machines as the caller starts] -+
#
# The caller sets root (the source tree), build (the build tree) and state (a folder of its
# own, from mktemp -d), and calls sys_down from its EXIT trap: it removes everything that was
# started, in reverse order, also when a step was interrupted half way.
#
#   sys_cloud_up [DEMO_FILE]        hub, TLS material, local cloud on 10.99.0.254:8443
#   sys_machine_up NAME ADDRESS     starts machine NAME (scripts/machine) at ADDRESS
#   sys_machine_wait NAME           waits until the machine's zelvord serves
#   sys_on NAME COMMAND...          runs COMMAND inside the machine, as root
#   sys_cli NAME ARGS...            zelvor-cli inside the machine
#   sys_password EMAIL              a demo user's password (made by the cloud at its start)
#   sys_daemon NAME stop|kill|start the machine's zelvord alone (scripts/machine-daemon)
#   sys_daemon_pid NAME             the machine's zelvord, as the host sees its pid
#   sys_down                        stops everything started here
# and, for the desktop road: sys_stage, sys_desktop_user, sys_display_up, sys_desktop_up,
# sys_driver_up, sys_driver.
#
# Everything of the cloud binds inside the hub's own namespace, never in the caller's.

# shellcheck source=hub.sh
. "$root/scripts/lib/hub.sh"
# shellcheck source=known.sh
. "$root/scripts/lib/known.sh"

sys_hub=zvs$$
sys_cloud=
sys_machines=()      # "PID START PARENT" of each scripts/machine process (known.sh)
sys_display_pid=     # host pid of the nsenter that runs Xvfb
sys_desktop_pid=     # host pid of the nsenter that runs the desktop program
sys_driver_pid=
sys_display=
sys_display_socket=  # device:inode of the socket file that the run's Xvfb made
sys_user= sys_uid= sys_gid=
sys_client_gid=      # the group that may command the daemons: a number no group of the host has
sys_cloud_host=10.99.0.254
sys_cloud_port=8443
sys_idp_port=8444    # the local cloud's identity provider for single sign-on (plain HTTP)
declare -gA sys_machine_pid=()  # NAME: the host pid of its scripts/machine
# The start times (known.sh) of what this shell started, read as it started it: a stop signals
# each only while it is still that process.
sys_cloud_start= sys_desktop_start= sys_driver_start= sys_display_start=
# What the desktop user runs: the build's copies, until sys_stage puts them where that user
# can reach them.
sys_program=$build/client/zelvor_dodozeda
sys_library=$build/src/zelvordlib/libzelvord.so
sys_driver=$build/tools/desktop_driver/zelvor-desktop-driver

sys_step() { printf '\n== %s\n' "$*"; }

# WHAT SECONDS COMMAND...: dots until COMMAND succeeds; false when it did not in time. With
# "--while PID" before WHAT, also false as soon as PID has ended (it would never succeed).
sys_progress() {
    local owner=
    if [ "$1" = --while ]; then
        owner=$2
        shift 2
    fi
    local what=$1 seconds=$2 i
    shift 2
    printf '  %s ' "$what"
    for ((i = 0; i < seconds * 10; i++)); do
        if "$@" 2>/dev/null; then
            echo " ok"
            return 0
        fi
        if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
            echo " ended before"
            return 1
        fi
        if ((i % 5 == 0)); then printf '.'; fi
        sleep 0.1
    done
    echo " not in $seconds s"
    return 1
}

# [DEMO_FILE]: the local cloud stand-in on the hub, with its TLS material made in $state/tls,
# serving DEMO_FILE (default: the demo's own data).
sys_cloud_up() {
    local demo=${1:-$root/tools/localcloud/demo.json}
    chmod 0711 "$state"
    hub_up "$sys_hub"
    "$root/scripts/lib/make_cloud_tls.sh" "$state/tls" "$sys_cloud_host"
    ip netns exec "$sys_hub" "$build/tools/zelvor-local-cloud" \
        --demo "$demo" --cert "$state/tls/server.pem" \
        --key "$state/tls/server.key" --host "$sys_cloud_host" --port "$sys_cloud_port" \
        --idp-port "$sys_idp_port" --dir "$state/cloud" >"$state/cloud.log" 2>&1 &
    sys_cloud=$!
    known_start sys_cloud_start "$sys_cloud" "$BASHPID" || true
    # A loaded machine may take a while to start it; one that failed ends at once.
    sys_progress --while "$sys_cloud" \
        "local cloud https://$sys_cloud_host:$sys_cloud_port (hub namespace $sys_hub)" 60 \
        test -s "$state/cloud/port" || { tail -5 "$state/cloud.log"; return 1; }
}

# EMAIL: the demo user's password, which the local cloud made at its start.
sys_password() {
    jq -r --arg e "$1" '.[] | select(.email == $e) | .password' "$state/cloud/credentials.json"
}

sys_show_credentials() {
    local email password
    echo "  Demo users (e-mail, password):"
    for email in $(jq -r '.[].email' "$state/cloud/credentials.json"); do
        # Taken before it is printed: a stop that comes meanwhile is then handled before the
        # line goes to a pipe whose reader may have ended (scripts/run).
        password=$(sys_password "$email")
        printf '    %-18s %s\n' "$email" "$password"
    done
}

# NAME ADDRESS: starts a machine in the background; sys_machine_wait waits for its zelvord,
# whose client key the group sys_client_gid may read (the desktop process alone has it).
sys_machine_up() {
    if [ -z "$sys_client_gid" ]; then
        sys_client_gid=61000
        while getent group "$sys_client_gid" >/dev/null; do sys_client_gid=$((sys_client_gid + 1)); done
    fi
    # In a session of its own: a terminal's SIGHUP to the whole run must not end a machine
    # before sys_down, as its teardown kills whatever is left in its network namespace, and
    # the run's Xvfb lives there until sys_down has stopped it.
    ZELVORD_CLIENT_GROUP=$sys_client_gid setsid "$root/scripts/machine" "$1" "$2" "$sys_hub" \
        "$state/$1" "$build" "$sys_cloud_host" "$sys_cloud_port" "$state/tls/ca.pem" \
        >"$state/$1.log" 2>&1 &
    local start
    known_start start "$!" "$BASHPID" || true
    sys_machines+=("$! $start $BASHPID")
    sys_machine_pid[$1]=$!
    # The machine names its namespace after its own pid.
    echo "  machine $1 ($2): namespace zvm$1$!"
}

# NAME: waits until the machine's zelvord serves; false, with the end of its log, when the
# machine ended or did not get there in time (a loaded machine starts slowly: the bound is wide).
sys_machine_wait() {
    sys_progress --while "${sys_machine_pid[$1]}" "machine $1: its own zelvord serves" 120 \
        test -f "$state/$1/ready" || { tail -5 "$state/$1.log"; return 1; }
}

# MACHINE COMMAND...: runs COMMAND inside the machine, as root.
sys_on() {
    local m=$1
    shift
    "$root/scripts/machine-exec" "$state/$m" "$@"
}

# MACHINE ARGS...: the command-line tool inside the machine.
sys_cli() {
    local m=$1
    shift
    sys_on "$m" "$build/tools/zelvor-cli" --lib "$build/src/zelvordlib/libzelvord.so" "$@"
}

# MACHINE PATH BODY: a request to the daemon's own worker of PATH (local API, mutual TLS with
# the machine's client certificate); prints the answer.
sys_daemon_api() {
    sys_on "$1" curl -sS --max-time 10 --cacert tls/ca.crt --cert tls/client.crt \
        --key tls/client.key -H 'IS_ZELVORD_WORKER: 1' -d "$3" "https://127.0.0.1:18822$2"
}

sys_message() { sed -n 's/.*"message":"\([^"]*\)".*/\1/p' <<<"$1"; }

# The unprivileged user the desktop program runs as: ZELVOR_DESKTOP_USER, else the user who
# called sudo, else nobody.
sys_desktop_pick() {
    [ -z "$sys_uid" ] || return 0
    local user=${ZELVOR_DESKTOP_USER:-}
    if [ -z "$user" ] && [ -n "${SUDO_USER:-}" ] && [ "${SUDO_UID:-0}" != 0 ]; then user=$SUDO_USER; fi
    user=${user:-nobody}
    sys_uid=$(id -u "$user" 2>/dev/null) && sys_gid=$(id -g "$user") ||
        { echo "no user $user for the desktop program" >&2; return 1; }
    [ "$sys_uid" != 0 ] || { echo "the desktop user must not be root" >&2; return 1; }
    sys_user=$user
}

# PATH...: true when the desktop user can reach every PATH (enter each folder on the way, read
# each file); else says which folder or file stops it.
sys_desktop_reaches() {
    local stop
    sys_desktop_pick || return 1
    stop=$(setpriv --reuid="$sys_uid" --regid="$sys_gid" --clear-groups -- bash -c '
        for path in "$@"; do
            at=
            IFS=/ read -ra parts <<<"${path#/}"
            for part in "${parts[@]}"; do
                at=$at/$part
                if [ -d "$at" ] && [ ! -x "$at" ]; then echo "$at"; exit 1; fi
            done
            [ -d "$path" ] || [ -r "$path" ] || { echo "$path"; exit 1; }
        done' reach "$@") && return 0
    stop=${stop:-$1}
    echo "the desktop user $sys_user (uid $sys_uid) cannot reach $stop$(
        [ -d "$stop" ] && echo ": a folder it may not enter ($(stat -c '%A, owner %U' "$stop"))")" >&2
    return 1
}

# The deliverables installed into $state/install (cmake --install with DESTDIR), where the
# desktop user reaches them wherever the build lies; the desktop program and its driver run
# from there, the program with the staged library. The machines' daemons keep running from
# the build tree.
sys_stage() {
    local prefix dest=$state/install
    mkdir -p "$dest"
    chmod 0755 "$dest"
    DESTDIR=$dest cmake --install "$build" >"$state/install.log" 2>&1 ||
        { tail -5 "$state/install.log"; return 1; }
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    sys_program=$dest$prefix/bin/zelvor_dodozeda/zelvor_dodozeda
    sys_library=$dest$prefix/bin/zelvor_dodozeda/libs/linux/libzelvord.so
    # The driver is never installed: it lies beside the staged tree for this run only.
    install -m 0755 "$build/tools/desktop_driver/zelvor-desktop-driver" "$dest/zelvor-desktop-driver"
    sys_driver=$dest/zelvor-desktop-driver
    echo "  staged: $dest$prefix/bin/zelvor_dodozeda (cmake --install with DESTDIR)"
    sys_desktop_reaches "$sys_program" "$sys_library" "$sys_driver"
}

# The desktop user's side of machine m1: its processes get the daemons' client group, as a
# member of the group "zelvor" of an installation has it; the program's settings, preference
# store and home are in $state/desktop.
sys_desktop_user() {
    sys_desktop_pick || return 1
    mkdir -p "$state/desktop/home" "$state/desktop/store" "$state/desktop/runtime"
    cat >"$state/desktop/settings.ini" <<EOF
[daemon]
libraryPath=$sys_library
[cloud]
apiBaseUrl=https://$sys_cloud_host:$sys_cloud_port
callbackUrl=http://$sys_cloud_host:$sys_idp_port/client-callback
caFile=$state/tls/ca.pem
reachabilityHost=localhost
[store]
file=$state/desktop/store/shared_preferences.json
keyFile=$state/desktop/store/preferences.key
EOF
    chown -R "$sys_uid:$sys_gid" "$state/desktop"
    chmod 0700 "$state/desktop/runtime"
    echo "  desktop user $sys_user (uid $sys_uid), settings $state/desktop/settings.ini"
}

# NUMBER: true when no X server of this machine holds display NUMBER as the host sees it: no
# socket file /tmp/.X11-unix/X<NUMBER>, no lock file /tmp/.X<NUMBER>-lock, and no abstract
# socket @/tmp/.X11-unix/X<NUMBER> in the caller's network namespace (the host's), where
# clients on the host look first. An X server inside m1 sees none of these from there.
sys_display_free() {
    [ ! -e "/tmp/.X11-unix/X$1" ] && [ ! -e "/tmp/.X$1-lock" ] &&
        ! awk -v name="@/tmp/.X11-unix/X$1" '$8 == name { found = 1 } END { exit !found }' \
            /proc/net/unix
}

# The display of the desktop program: the caller's (DISPLAY or WAYLAND_DISPLAY) unless
# ZELVOR_RUN_XVFB=1, else an Xvfb of its own inside m1, on the first display number that no X
# server of the machine holds (sys_display_free). The number is claimed as X servers claim
# one, by its lock file made only when there is none, which names the Xvfb; two runs that
# chose the same number at once get one each, as the later claim goes on to the next number.
sys_display_up() {
    if [ "${ZELVOR_RUN_XVFB:-0}" != 1 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
        sys_display=${DISPLAY:-}
        echo "  on your display ${DISPLAY:-}${WAYLAND_DISPLAY:+ wayland $WAYLAND_DISPLAY}"
        return 0
    fi
    command -v Xvfb >/dev/null || { echo "  no Xvfb: the offscreen platform draws instead"; return 0; }
    local m1 n answer=
    m1=$(cat "$state/m1/pid")
    mkfifo "$state/displayfd"
    for ((n = 0; n < 1000; n++)); do
        sys_display_free "$n" || continue
        sys_display=:$n
        # In m1's network namespace (its clients find it there), but not in its PID namespace:
        # a machine that ends kills what runs inside, and an X server killed leaves its socket;
        # this one is stopped with TERM before the machines go. In a session of its own: a
        # terminal's SIGHUP would make it reset instead of end, and its Ctrl-C would race our
        # TERM. Without the reset when its last client leaves: a TERM that comes during a reset
        # is forgotten. The claim is made by the process that becomes the Xvfb (nsenter and
        # setsid run it in their own place), so the lock names it; with -displayfd the Xvfb
        # makes no lock of its own and says its number once it serves.
        (
            set -C
            if ! printf '%10d\n' "$BASHPID" 2>/dev/null >"/tmp/.X$n-lock"; then
                echo taken >&3
                exit 0
            fi
            exec nsenter --target "$m1" --net -- setsid Xvfb ":$n" -displayfd 3 -nolisten tcp \
                -noreset -screen 0 1024x768x24
        ) 3>"$state/displayfd" >"$state/xvfb.log" 2>&1 &
        sys_display_pid=$!
        known_start sys_display_start "$sys_display_pid" "$BASHPID" || true
        answer=
        read -r -t 60 answer <"$state/displayfd" || true
        [ "$answer" = taken ] || break
        wait "$sys_display_pid" 2>/dev/null
        sys_display_pid= sys_display_start= sys_display=
    done
    [ -n "$sys_display" ] || { echo "  no free display number below 1000"; return 1; }
    [ "$answer" = "$n" ] || { echo "  Xvfb did not start"; tail -3 "$state/xvfb.log"; return 1; }
    # What sys_display_files_gone may remove: this socket, and no other made since.
    sys_display_socket=$(stat -c '%d:%i' "/tmp/.X11-unix/X$n" 2>/dev/null)
    echo "  Xvfb $sys_display inside m1"
}

# The environment of the desktop program: nothing of root's but the display.
sys_desktop_env() {
    local e=(HOME="$state/desktop/home" XDG_RUNTIME_DIR="$state/desktop/runtime"
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
        ZELVOR_DODOZEDA_SETTINGS="$state/desktop/settings.ini"
        ZELVORD_TLS_DIR="$state/m1/daemon/tls")
    if [ -n "$sys_display" ]; then
        e+=(DISPLAY="$sys_display" QT_QPA_PLATFORM=xcb)
        # The caller's X authority (sudo may have dropped XAUTHORITY: then the sudo caller's
        # own file), copied for the desktop user; an Xvfb of our own needs none.
        local home authority
        home=$(getent passwd "${SUDO_USER:-root}" | cut -d: -f6)
        authority=${XAUTHORITY:-$home/.Xauthority}
        if [ -z "$sys_display_pid" ] && [ -r "$authority" ]; then
            install -o "$sys_uid" -g "$sys_gid" -m 0600 "$authority" "$state/desktop/Xauthority"
            e+=(XAUTHORITY="$state/desktop/Xauthority")
        fi
    elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
        # The compositor's socket lies in the session's runtime folder.
        e+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY" QT_QPA_PLATFORM=wayland
            XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/run/user/$sys_uid}")
    else
        e+=(QT_QPA_PLATFORM=offscreen)
    fi
    printf '%s\n' "${e[@]}"
}

# PROGRAM ARGS...: runs PROGRAM inside m1 as the desktop user with the daemons' client group
# (the library's client side finds the client certificate through ZELVORD_TLS_DIR).
sys_as_desktop() {
    local env
    mapfile -t env < <(sys_desktop_env)
    sys_on m1 setpriv --reuid="$sys_uid" --regid="$sys_gid" --groups="$sys_client_gid" \
        env -i "${env[@]}" "$@"
}

# The desktop program itself, for a person.
sys_desktop_up() {
    sys_as_desktop "$sys_program" >"$state/desktop.log" 2>&1 &
    sys_desktop_pid=$!
    known_start sys_desktop_start "$sys_desktop_pid" "$BASHPID" || true
}

# The driver, with its standard input and output as DRIVER (a coprocess).
sys_driver_up() {
    coproc DRIVER { sys_as_desktop "$sys_driver" 2>"$state/driver.log"; }
    sys_driver_pid=$DRIVER_PID
    known_start sys_driver_start "$sys_driver_pid" "$BASHPID" || true
    sys_driver_read 120
}

# SECONDS: the driver's next answer into sys_reply; false unless it starts with "ok".
sys_driver_read() {
    sys_reply=
    if [ -z "${DRIVER[0]:-}" ] || ! IFS= read -r -t "$1" sys_reply <&"${DRIVER[0]}"; then
        sys_reply="fail no answer from the driver in $1 s"
    fi
    [[ $sys_reply == ok* ]]
}

# LINE...: lines to the driver; false, with the reason in sys_reply, when it has ended. A
# driver that a Ctrl-C ended first leaves a pipe without a reader: the write then fails
# quietly, since the clean-up that follows says what happens.
sys_driver_send() {
    # Bash forgets the driver's descriptors once it has ended.
    if [ -z "${DRIVER[1]:-}" ] || ! printf '%s\n' "$@" 2>/dev/null >&"${DRIVER[1]}"; then
        sys_reply="fail the driver has ended"
        return 1
    fi
}

# COMMAND [SECONDS]: one command to the driver; its answer in sys_reply.
sys_driver() {
    sys_driver_send "$1" || return 1
    sys_driver_read "${2:-120}"
}

# PID START [PARENTS]: the process and every process under it, the deepest first, one "PID
# START PARENTS" a line (PARENTS, known.sh, for the first process alone). A child is listed only
# while its parent is still the process listed: a parent whose pid changed hands meanwhile has
# the new holder's children, none of which is ours. What is under the first process is known
# by its start time alone: its parent may end first, and it then has another.
sys_tree() {
    local child start
    for child in $(pgrep -P "$1" 2>/dev/null || true); do
        if known_start start "$child" "$1" && known_alive "$1" "$2" "${3:-}"; then sys_tree "$child" "$start"; fi
    done
    echo "$1 $2 ${3:-}"
}

# PID [SECONDS [START]]: stops the process and what it started, also inside a machine (TERM,
# then KILL after SECONDS, 5 by default). PID is a child of this shell and START its start time
# as read when it was started; without START, PID counts only while this shell is its parent.
# Each process is signalled only while it is still the one listed (known.sh): one that ended,
# before the stop or during its wait, is never signalled again, whoever has its pid now.
sys_stop() {
    # Words are split as usual, also when a trap runs this while an `IFS= read` waits.
    local IFS=$' \t\n' pid=$1 seconds=${2:-5} start=${3:-} tree p s o i alive
    # The shell that started it, or the one this shell is a subshell of.
    local own="$$ $BASHPID"
    [ -n "$pid" ] || return 0
    if [ -z "$start" ]; then
        known_start start "$pid" "$$" || known_start start "$pid" "$BASHPID" || return 0
    fi
    known_alive "$pid" "$start" "$own" || return 0
    tree=$(sys_tree "$pid" "$start" "$own")
    while read -r p s o; do known_signal TERM "$p" "$s" "$o" || true; done <<<"$tree"
    for ((i = 0; i < seconds * 10; i++)); do
        alive=0
        while read -r p s o; do if known_alive "$p" "$s" "$o"; then alive=1; fi; done <<<"$tree"
        [ $alive = 0 ] && break
        sleep 0.1
    done
    while read -r p s o; do known_signal KILL "$p" "$s" "$o" || true; done <<<"$tree"
    # Only a process that is still there, if only as a zombie, is waited for: after a trap
    # cut short a wait for it, bash may have reaped it and still wait for it until no child
    # is left.
    if known_alive "$pid" "$start" "$own"; then wait "$pid" 2>/dev/null || true; fi
}

# MACHINE stop|start|kill: its zelvord alone (scripts/machine-daemon).
sys_daemon() {
    "$root/scripts/machine-daemon" "$state/$1" "$2"
}

# MACHINE: the pid of its zelvord as the host sees it (the zelvord of the machine's PID
# namespace, whose first process's pid scripts/machine writes).
sys_daemon_pid() {
    local first ns pid
    first=$(cat "$state/$1/pid" 2>/dev/null) || return 1
    ns=$(readlink "/proc/$first/ns/pid") || return 1
    for pid in $(pgrep -x zelvord); do
        [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$ns" ] && { echo "$pid"; return 0; }
    done
    return 1
}

# Once the run's Xvfb has ended: its lock file, which it does not remove itself, and the
# socket it left when it had to be killed (a loaded machine may take longer than the TERM
# wait). Only what this run made goes: the lock while it still names our Xvfb (nsenter ran it
# in its own place, so its pid is sys_display_pid), the socket while it is still the one our
# Xvfb made.
sys_display_files_gone() {
    local number=${sys_display#:} owner
    [ -n "$sys_display_pid" ] && [[ $number =~ ^[0-9]+$ ]] || return 0
    ! known_alive "$sys_display_pid" "$sys_display_start" "$$ $BASHPID" || return 0
    owner=$(tr -d ' ' 2>/dev/null <"/tmp/.X$number-lock")
    [ "$owner" = "$sys_display_pid" ] || return 0
    if [ -n "$sys_display_socket" ] &&
        [ "$(stat -c '%d:%i' "/tmp/.X11-unix/X$number" 2>/dev/null)" = "$sys_display_socket" ]; then
        rm -f "/tmp/.X11-unix/X$number"
    fi
    rm -f "/tmp/.X$number-lock"
}

sys_down() {
    # Words are split as usual, also when a trap runs this while an `IFS= read` waits (the
    # driver's answer).
    local IFS=$' \t\n' m p s o i
    # Every step runs, whatever an earlier one answered.
    set +e
    sys_stop "$sys_driver_pid" 5 "$sys_driver_start"
    sys_stop "$sys_desktop_pid" 5 "$sys_desktop_start"
    # An X server that must be killed leaves its socket; on a loaded machine it may take some
    # seconds to close its clients and end.
    sys_stop "$sys_display_pid" 20 "$sys_display_start"
    sys_display_files_gone
    # A stop may come between a machine's start and the line that records it (a Ctrl-C while
    # the machines start): such a machine, in a session of its own, gets no signal of the
    # terminal's, so it is looked for among this shell's children by the hub it joins.
    for p in $(pgrep -P "$$,$BASHPID" -f "/scripts/machine [^ ]+ [^ ]+ $sys_hub " 2>/dev/null || true); do
        for m in "${sys_machines[@]}" ""; do [ "${m%% *}" = "$p" ] && break; done
        if [ -z "$m" ] && known_start s "$p"; then sys_machines+=("$p $s $$ $BASHPID"); fi
    done
    # A machine that already ended is neither signalled nor waited for: its pid may be
    # another's by now.
    for m in "${sys_machines[@]}"; do
        read -r p s o <<<"$m"
        known_signal TERM "$p" "$s" "$o" || true
    done
    # A machine's teardown may take some seconds on a loaded machine. The run ends after it:
    # a wait that a trapped signal cut short is taken up again for as long as the machine is
    # there (a zombie that the wait reaps included).
    for m in "${sys_machines[@]}"; do
        read -r p s o <<<"$m"
        for ((i = 0; i < 1200; i++)); do
            known_alive "$p" "$s" "$o" || break
            wait "$p" 2>/dev/null || sleep 0.1
        done
    done
    sys_stop "$sys_cloud" 5 "$sys_cloud_start"
    hub_down "$sys_hub"
    sys_machines=()
    sys_machine_pid=()
    sys_cloud= sys_driver_pid= sys_desktop_pid= sys_display_pid=
    sys_cloud_start= sys_driver_start= sys_desktop_start= sys_display_start=
}

#!/usr/bin/env bash
# The daemon's local API under the floods of hostile local users, with the figures of each:
# another user's 30 real requests (one a second), the daemon's descriptors and memory, and its
# own saves of zelvord.conf (tests/api/front_flood_main.cpp takes them). Then how long the
# daemon keeps a silent connection while unprivileged disk writers make the machine's stall
# grow, and a chunked body that trickles after "100 Continue". Needs root (the floods take other
# users' identities: uids 65534, 65533, 20000-20599 and from 30000 on, which need no entry in the
# passwd file).
#
#   bench/front_flood.sh [DAEMON] [FLOOD_PROGRAM]
#
# DAEMON is the service program (default build/tools/zelvord), FLOOD_PROGRAM the probe
# (default build/tests/api/zelvor_front_flood); run it with another build's daemon for figures
# before a change. PORT (default 18961) is the daemon's port; ONLY=name runs one case;
# LIFE_MAX (default 300) is how long a connection's life is watched at most.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
daemon=${1:-$root/build/tools/zelvord}
probe=${2:-$root/build/tests/api/zelvor_front_flood}
port=${PORT:-18961}
life_max=${LIFE_MAX:-300}

[ "$(id -u)" -eq 0 ] || { echo "front_flood: needs root" >&2; exit 2; }
[ -x "$daemon" ] && [ -x "$probe" ] || { echo "front_flood: build first" >&2; exit 2; }

run() {
    local name=$1
    shift
    if [ -n "${ONLY:-}" ] && [ "$ONLY" != "$name" ]; then return; fi
    echo "=== $name: $(uptime)"
    "$probe" "$@" --daemon "$daemon" --port "$port"
    echo
}

run hello-close-1 probe --flood hello-close:65534:2000
run hello-close-1-nofile-1024 probe --flood hello-close:65534:2000 --nofile 1024
run hello-close-2 probe --flood hello-close:65534:2000 --flood hello-close:65533:2000
run hello-close-300 probe --flood hello-close:20000-20299:10
run hello-hold-1 probe --flood hello-hold:65534:4000
run hello-hold-300 probe --flood hello-hold:20000-20299:10
# More users than the front holds, one held hello each (with the 1024 descriptors of a service,
# fewer users than its smaller front).
run hello-hold-600-users probe --flood hello-hold:20000-20599:1
run hello-hold-400-users-nofile-1024 probe --flood hello-hold:20000-20399:1 --nofile 1024
# A front full of users never marked (each connection the daemon ends is opened again by a
# new user) and one connection of ours that leaves before it sent a byte: our requests that
# follow are answered. With the front's capacity of users, and with one more.
run unfinished-512-new-users probe --flood silent-fresh:30000:512 --unfinished 0.2 \
    --requests 40 --interval 0.5
run unfinished-513-new-users probe --flood silent-fresh:30000:513 --unfinished 0.2 \
    --requests 40 --interval 0.5
# The probes of the round before: junk records held by 300 connections of nobody's, key
# updates of key holders (4 processes of 6 connections), 8 trickled 2 MB bodies beside a real
# request of 1.5 MB; then a key holder whose 2 MB body begins at once and then trickles (it
# holds the turn of large bodies until its deadline, which follows what arrived of it) beside
# three real requests of 1.5 MB.
run junk-16000 probe --flood junk-16000:65534:300
run junk-3000 probe --flood junk-3000:65534:300
run junk-400 probe --flood junk-400:65534:300
run key-updates probe --flood key-updates:0:6:4
run trickled-bodies probe --flood trickle:0:8 --body 1500000
run trickled-after-its-beginning probe --flood trickle-lead:0:1 --body 1500000 --requests 3 \
    --interval 30 --timeout 120
run life-silent-stalled life --kind silent --stall-writers 12 --max "$life_max"
run life-chunks life --kind chunks --max "$life_max"

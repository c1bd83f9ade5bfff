#!/usr/bin/env bash
# `scripts/run --demo` from a clone in a private folder (mode 0700, as `mktemp -d` and root's
# home make) that the desktop user cannot enter, on the built tree: the desktop road driven by
# objectName, ping and a TCP transfer through the tunnel, a disconnect and a second Connect, the
# screenshot and the status; afterwards nothing is left.
#
# Beside it runs another X server, as a person's desktop or another run's may: an Xvfb in a
# network namespace of its own, without a lock file, on the first display number that nothing
# held (claimed by a lock until its socket is there, so that no run beside this test takes it
# meanwhile), so that the host sees only its socket file. The run's own Xvfb takes another
# number, and leaves that socket to the other server, which still answers through it.
#
#   run_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
# shellcheck source=../../scripts/lib/known.sh
. "$src/scripts/lib/known.sh"
private=$(mktemp -d)
other_ns=zvx$$
other_pid= other_start=
other_lock=
finish() {
    [ -z "$other_lock" ] || rm -f "$other_lock"
    if [ -n "$other_pid" ] && known_signal TERM "$other_pid" "$other_start" "$$"; then
        wait "$other_pid" 2>/dev/null
    fi
    ip netns del "$other_ns" 2>/dev/null
    rm -rf "$private"
}
trap finish EXIT
log=$private/run.log

other=$(claim_display) || { bad "no free display number for the other X server"; exit 1; }
other_lock=/tmp/.X$other-lock
ip netns add "$other_ns" || { bad "no namespace for the other X server"; exit 1; }
ip netns exec "$other_ns" Xvfb ":$other" -nolock -nolisten tcp -noreset >"$private/other-xvfb.log" 2>&1 &
other_pid=$!
known_start other_start "$other_pid" "$$" || true
# A guard for a loaded machine: the wait ends as the socket is there.
for _ in $(seq 1 600); do
    [ -S "/tmp/.X11-unix/X$other" ] && break
    known_alive "$other_pid" "$other_start" "$$" || break
    sleep 0.1
done
[ -S "/tmp/.X11-unix/X$other" ] || { cat "$private/other-xvfb.log"; bad "the other X server did not start"; exit 1; }
# From now on its socket file alone holds the number.
rm -f "$other_lock"
other_lock=
echo "another X server on :$other (namespace $other_ns, no lock file)"

# The clone: the source's files as they stand (tracked and new ones), and the build under it.
clone=$private/clone
mkdir "$clone"
(cd "$src" && git ls-files -z -co --exclude-standard) |
    tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$clone" -xf -
[ -x "$clone/scripts/run" ] || { bad "no clone of $src"; exit 1; }
ln -s "$build" "$clone/build"
# Only a folder that the desktop user (nobody, by default) cannot enter makes the point.
if setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -x "$clone"; then
    bad "the desktop user can enter $private"
fi

ZELVOR_RUN_XVFB=1 "$clone/scripts/run" --demo --built "$clone/build" >"$log" 2>&1
status=$?
cat "$log"
[ $status = 0 ] || bad "scripts/run --demo ended with $status"
grep -q "^Demo passed.$" "$log" || bad "no \"Demo passed.\""
grep -q '"Demo network" is not listed' "$log" && bad "the network list lacks the demo network"
grep -q "^  staged: /tmp/zelvor-run\.[^ ]*/install/" "$log" ||
    bad "the desktop program did not run from a staged install"
# The status names both nodes, the bytes of the transfer and the times from Connect to the
# first ping.
status_of() { sed -n "s/^  $1  *//p" "$log"; }
[[ $(status_of nodes) == "2 in \"Demo network\""* ]] || bad "nodes: '$(status_of nodes)'"
# m1's engine was configured for the noise handshake, which the tunnel's data needs.
[[ $(status_of handshake) == *'crypto "noise"'* ]] || bad "handshake: '$(status_of handshake)'"
# How much crosses in 2 s is a figure of the machine's load; that it crossed is judged below.
transfer=$(status_of "TCP transfer m1 -> m2" | awk '{print $1}')
[ "${transfer:-0}" -gt 0 ] || bad "TCP transfer: '$transfer'"
# m1's tunnel carried the transfer before the disconnect took its device away: its count of
# that time covers it, and the new device's count is given apart.
m1_bytes=$(status_of "bytes through m1's tunnel")
m1_out=$(sed -n 's/^in [0-9]*, out \([0-9]*\) until the disconnect; in [0-9]*, out [0-9]* since the reconnect$/\1/p' <<<"$m1_bytes")
[ "${m1_out:-0}" -ge "${transfer:-1}" ] || bad "bytes through m1's tunnel: '$m1_bytes'"
# What m2's engine took in for its node covers the transfer.
engine_in=$(status_of "m2's engine, its node" | awk '{print $2}')
[ "${engine_in:-0}" -ge "${transfer:-1}" ] || bad "m2's engine took in '$engine_in' bytes"
ms=$(status_of "Connect to first ping (new member)" | awk '{print $1}')
[[ $ms =~ ^[0-9]+$ ]] || bad "time from Connect to first ping: '$ms'"
# A member that m2 already knows is reached again (the run waits 120 s at most). How fast is a
# figure for a quiet machine (bench/demo_reconnect.sh), not for a test that runs beside others:
# the status says whether the 1 s target was met, and it must say so truly.
reconnect=$(status_of "Reconnect to first ping")
again=$(awk '{print $1}' <<<"$reconnect")
if ! [[ $again =~ ^[0-9]+$ ]]; then
    bad "reconnect to first ping: '$reconnect'"
elif [ "$again" -lt 1000 ]; then
    [[ $reconnect == *"(1 s target met; load average "* ]] || bad "a reconnect in $again ms reads '$reconnect'"
else
    [[ $reconnect == *"(1 s target not met; load average "* ]] || bad "a reconnect in $again ms reads '$reconnect'"
fi
# The screenshot is a PNG of the whole window.
shot=$build/screenshots/run_demo_connected.png
[ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    bad "no PNG at $shot"
run_leftovers "$log" || bad "the demo left the above behind"
# The run's display was no X server's, and the other server's socket still reaches it.
display=$(sed -n 's/.*Xvfb :\([0-9]*\) inside m1.*/\1/p' "$log")
if [ -z "$display" ]; then
    bad "the run named no display of its own"
elif [ "$display" = "$other" ]; then
    bad "the run took display :$display, which another X server held"
fi
known_alive "$other_pid" "$other_start" "$$" || bad "the other X server has ended"
said=$(DISPLAY=:$other XDG_RUNTIME_DIR=$private "$build/tools/desktop_driver/zelvor-desktop-driver" \
    --screenshot "$private/other.png" 2>&1) || bad "the other X server's display :$other no longer answers: $said"
[ $fail = 0 ] && echo "run --demo OK"
exit $fail

#!/usr/bin/env bash
# `scripts/run --demo` on the built tree: the desktop road driven by objectName, ping and a TCP
# transfer through the tunnel, the screenshot and the status; afterwards nothing is left.
#
#   run_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=run_support.sh
. "$(dirname "$0")/run_support.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

ZELVOR_RUN_XVFB=1 "$src/scripts/run" --demo --built "$build" >"$log" 2>&1
status=$?
cat "$log"
[ $status = 0 ] || bad "scripts/run --demo ended with $status"
grep -q "^Demo passed.$" "$log" || bad "no \"Demo passed.\""
grep -q '"Demo network" is not listed' "$log" && bad "the network list lacks the demo network"
# The status names both nodes, the bytes of the transfer and a time from Connect to first ping.
status_of() { sed -n "s/^  $1  *//p" "$log"; }
[[ $(status_of nodes) == "2 in \"Demo network\""* ]] || bad "nodes: '$(status_of nodes)'"
# m1's engine was configured for the noise handshake, which the tunnel's data needs.
[[ $(status_of handshake) == *'crypto "noise"'* ]] || bad "handshake: '$(status_of handshake)'"
transfer=$(status_of "TCP transfer m1 -> m2" | awk '{print $1}')
[ "${transfer:-0}" -gt 1048576 ] || bad "TCP transfer: '$transfer'"
# What m2's engine took in for its node covers the transfer.
engine_in=$(status_of "m2's engine, its node" | awk '{print $2}')
[ "${engine_in:-0}" -ge "${transfer:-1}" ] || bad "m2's engine took in '$engine_in' bytes"
ms=$(status_of "Connect to first ping" | awk '{print $1}')
[[ $ms =~ ^[0-9]+$ ]] || bad "time from Connect to first ping: '$ms'"
# The screenshot is a PNG of the whole window.
shot=$build/screenshots/run_demo_connected.png
[ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    bad "no PNG at $shot"
run_leftovers "$log" || bad "the demo left the above behind"
[ $fail = 0 ] && echo "run --demo OK"
exit $fail

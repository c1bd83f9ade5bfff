#!/usr/bin/env bash
# The desktop program while its daemon is gone and after it returns, driven by objectName on an
# Xvfb inside machine m1 (scripts/lib/system.sh):
#
#   [m1 10.99.0.1: zelvord (stopped, started again), desktop driver, Xvfb] -- br0 [hub: local cloud]
#
# With m1's zelvord stopped, refresh and Connect show the library's "Error: ..." answer at
# once (well before the program's own time-outs); once zelvord serves again, refresh lists the
# networks and Connect connects, in the same program.
#
#   desktop_daemon_gone_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=desktop_support.sh
. "$(dirname "$0")/desktop_support.sh"

desktop_up
desktop_sign_in alice@demo.test
[[ "|${sys_reply#ok }|" == *"|Demo network|"* ]] || bad "network list: $sys_reply"

# The program's own time-outs (30 s an operation, 60 s a daemon call) are far from "at once":
# an "Error: ..." bar before the first of them is the library's answer, not a time-out, however
# loaded the machine is.
soon=25
must sys_daemon m1 stop
step refresh
step "bar Error: $soon"
echo "refresh without the daemon: ${sys_reply#ok }"
step "press Demo network"
step "bar Error: $soon"
echo "Connect without the daemon: ${sys_reply#ok }"
step "state Demo network"
[ "$sys_reply" = "ok Connect" ] || bad "without the daemon the row reads: $sys_reply"

must sys_daemon m1 start
step "reload 60"
step networks
[[ "|${sys_reply#ok }|" == *"|Demo network|"* ]] || bad "network list after the daemon returned: $sys_reply"
step "connect Demo network" 120
tun() { sys_on m1 ip -4 -o addr show | grep -q ' 10\.77\.0\.'; }
sys_progress "m1's tunnel address after Connect" 90 tun || bad "no tunnel address in m1 after Connect"
step "disconnect Demo network" 120
[ $fail = 0 ] && echo "desktop with the daemon gone and back OK"
exit $fail

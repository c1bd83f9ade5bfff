# shellcheck shell=bash
# What the desktop e2e tests share (sourced after script_common.sh, with root and build set): a
# state folder and the whole system of scripts/lib/system.sh, removed at exit (with the
# driver's log when the test failed), and the desktop driver in machine m1 on an Xvfb of its
# own, against the local cloud. The driver and the program's library run from an install staged
# in the state folder, as scripts/run stages it: the desktop user may not enter the build tree
# (a clone in root's home or in a private folder).
state=$(mktemp -d)
# shellcheck source=../../scripts/lib/system.sh
. "$root/scripts/lib/system.sh"
desktop_finish() {
    [ $fail = 0 ] || { echo "--- driver log"; tail -20 "$state/driver.log"; }
    sys_down
    rm -rf "$state"
}
trap desktop_finish EXIT
trap 'exit 130' INT TERM
must() { "$@" || { echo "FAIL: $* (${sys_reply:-})"; fail=1; exit 1; }; }
step() { sys_driver "$@" || bad "$1: $sys_reply"; }

# The local cloud, machine m1 with the desktop user, its Xvfb and the driver.
desktop_up() {
    sys_cloud_up >/dev/null || { bad "local cloud"; exit 1; }
    must sys_stage >/dev/null
    sys_machine_up m1 10.99.0.1 >/dev/null
    must sys_machine_wait m1 >/dev/null
    must sys_desktop_user >/dev/null
    ZELVOR_RUN_XVFB=1 sys_display_up >/dev/null || { bad "Xvfb"; exit 1; }
    must sys_driver_up
}

# EMAIL: signs the demo user in and goes on to the network list, whose names are in sys_reply.
desktop_sign_in() {
    # (not through must, which would print the password)
    sys_driver_send "signin $1" "$(sys_password "$1")" ||
        { echo "FAIL: signin $1 ($sys_reply)"; fail=1; exit 1; }
    must sys_driver_read 120
    must sys_driver home
    must sys_driver networks
}

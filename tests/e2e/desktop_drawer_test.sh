#!/usr/bin/env bash
# Every entry of the desktop program's side menu against the local cloud, driven by objectName on
# an Xvfb inside machine m1 (scripts/lib/system.sh):
#
#   [m1 10.99.0.1: zelvord, desktop driver, Xvfb] -- br0 [hub 10.99.0.254: local cloud :8443]
#
# Signed out: settings, language, help, about, privacy and terms, networks, sign-in. Signed in
# as alice@demo.test: switching users, switching to the second account and back, the system
# settings with a change, the MFA settings with the e-mail factor turned on and off again, and
# sign-out; then quit. Any error message bar fails the test, and so does any request that the
# cloud does not know (404).
#
#   desktop_drawer_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root=$1 build=$2
# shellcheck source=script_common.sh
. "$(dirname "$0")/script_common.sh"
# shellcheck source=desktop_support.sh
. "$(dirname "$0")/desktop_support.sh"
# WHAT: no error bar since the last look.
clean() { sys_driver errors || bad "$1 showed an error bar: ${sys_reply#fail }"; }
# The bounds of the waits are guards for a loaded machine: each ends when its screen or text is
# there.
# ROW SCREEN: the menu's row opens its screen, which loads, shows no error and goes back.
visit() {
    step "menu $1"
    step "wait $2 60"
    sleep 1.5
    clean "$1"
    step back
    step "wait networkScreen 60"
}
# NAME TEXT: waits up to 60 s for the label NAME to read TEXT.
reads() {
    local _
    for _ in $(seq 1 120); do
        sys_driver "text $1" && [ "${sys_reply#ok }" = "$2" ] && return 0
        sleep 0.5
    done
    bad "$1 reads '${sys_reply#ok }', not '$2'"
}

desktop_up

echo "signed out"
visit drawerSystemSetting systemSettingScreen
visit drawerLanguage changeLanguageScreen
visit drawerAbout aboutUsScreen
visit drawerPrivacy privacyTermsScreen
# The help page opens in the system's browser, when there is one.
step "menu drawerHelp"
step "menu drawerNetworks"
step "wait networkScreen 60"
clean "help and networks"

echo "signed in"
desktop_sign_in alice@demo.test
clean "sign-in"
visit drawerSwitchUser userSwitchingScreen
for account in 1 0; do
    step "menu drawerSwitchAccount"
    step "click keySwitchAccountItem_$account"
    step "wait networkScreen 60"
    step networks
    listed=${sys_reply#ok }
    echo "  account $account: $listed"
    clean "switching to account $account"
done
[[ "|$listed|" == *"|Demo network|"* ]] || bad "back on the first account: $listed"
step "menu drawerSystemSetting"
step "wait switchStartUiAtLogin 60"
sleep 1.5
step "click switchStartUiAtLogin"
sleep 1.5
clean "the system settings"
step back
step "menu drawerSetupMfa"
reads tileEmailStatus Disabled
step "click tileEmail"
reads tileEmailStatus Enabled
step "click tileEmail"
step "click btnMfaDisable"
reads tileEmailStatus Disabled
clean "the MFA settings"
step back
step "menu drawerLogout"
step "wait networkScreen 60"
sleep 1.5
clean "sign-out"
sys_driver "text drawerProfile" >/dev/null
step "menu drawerQuit"
status=0
wait "$sys_driver_pid" || status=$?
sys_driver_pid=
[ $status = 0 ] || bad "quit ended the program with $status"

# Every request of the program found its path at the cloud.
if grep -q -- '-> 404' "$state/cloud.log"; then
    grep -- '-> 404' "$state/cloud.log"
    bad "the cloud lacked the paths above"
fi
grep -c 'local cloud: [0-9]* [A-Z]* /v1/' "$state/cloud.log" | sed 's/^/requests served: /'
[ $fail = 0 ] && echo "desktop drawer OK"
exit $fail

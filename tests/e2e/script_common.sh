# shellcheck shell=bash
# The start of every e2e test script (sourced): it runs as root or is skipped (ctest's skip
# code 77), and `bad` records a failure that the script reports by its exit status.
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (namespaces, mounts, tun devices); run as root to include this test"
    exit 77
fi
fail=0
bad() { echo "FAIL: $*"; fail=1; }

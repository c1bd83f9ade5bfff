#!/usr/bin/env bash
# Installs the build into a DESTDIR and checks what lands where, with which modes: exactly
# the deliverables, programs and folders writable by their owner only, root-owned when the
# install ran as root, and a service program that finds the installed library.
#
#   install_layout_test.sh BUILD_DIR PREFIX DAEMON_DIR HAS_DESKTOP_PROGRAM(0|1)
set -euo pipefail
build=$1 prefix=$2 daemon_dir=$3 has_desktop=$4
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

DESTDIR=$dest cmake --install "$build" >"$dest.log" 2>&1 || { cat "$dest.log"; rm -f "$dest.log"; exit 1; }
rm -f "$dest.log"

desktop=$prefix/bin/zelvor_dodozeda
declare -A expected=(
    ["$desktop/libs/linux/libzelvord.so"]=755
    ["$daemon_dir/zelvord"]=755
    ["$daemon_dir/zelvor-tunnel"]=755
    ["$daemon_dir/zelvor-proxy"]=755
    ["$prefix/lib/systemd/system/zelvor-daemon.service"]=644
    ["$prefix/lib/sysusers.d/zelvor.conf"]=644
)
[ "$has_desktop" = 1 ] && expected["$desktop/zelvor_dodozeda"]=755

# Exactly these files: no test program, stand-in cloud or command-line tool.
installed=$(cd "$dest" && find . -type f -o -type l | sed 's|^\.||' | sort)
wanted=$(printf '%s\n' "${!expected[@]}" | sort)
[ "$installed" = "$wanted" ] || bad "installed files differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$installed"))"

root=0
[ "$(id -u)" -eq 0 ] && root=1
for file in "${!expected[@]}"; do
    path=$dest$file
    [ -f "$path" ] || continue
    mode=$(stat -c %a "$path")
    [ "$mode" = "${expected[$file]}" ] || bad "$file has mode $mode, not ${expected[$file]}"
    if [ $root -eq 1 ] && [ "$(stat -c %u "$path")" != 0 ]; then bad "$file not owned by root"; fi
done

# The daemon starts its tunnel companion only when no folder above it is writable by others.
folder=$dest$daemon_dir
while [ "$folder" != "$dest" ] && [ "$folder" != / ]; do
    mode=$(stat -c %a "$folder")
    (( (8#$mode & 8#022) == 0 )) || bad "folder ${folder#$dest} has mode $mode"
    if [ $root -eq 1 ] && [ "$(stat -c %u "$folder")" != 0 ]; then bad "folder ${folder#$dest} not owned by root"; fi
    folder=$(dirname "$folder")
done

# The unit runs the service program in its working directory.
unit=$dest$prefix/lib/systemd/system/zelvor-daemon.service
grep -qx "WorkingDirectory=$daemon_dir" "$unit" || bad "unit has no WorkingDirectory=$daemon_dir"
grep -qx "ExecStart=$daemon_dir/zelvord" "$unit" || bad "unit does not start $daemon_dir/zelvord"
# Members of the group "zelvor" may command the daemon; the install brings the group.
grep -qx "Environment=ZELVORD_CLIENT_GROUP=zelvor" "$unit" || bad "unit names no client group"
grep -qx "g zelvor -" "$dest$prefix/lib/sysusers.d/zelvor.conf" || bad "no sysusers entry for zelvor"
# ... and makes the group from that entry before the daemon starts (a failure does not stop it).
grep -qx "ExecStartPre=-[^ ]*/systemd-sysusers $prefix/lib/sysusers.d/zelvor.conf" "$unit" ||
    bad "unit does not make its group before the start"

# The service program loads the library from the installed folder.
runpath=$(readelf -d "$dest$daemon_dir/zelvord" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "$desktop/libs/linux" ] || bad "zelvord's run path is '$runpath', not $desktop/libs/linux"
if ! LD_LIBRARY_PATH=$dest$desktop/libs/linux "$dest$daemon_dir/zelvord" --help >/dev/null 2>&1; then
    bad "the installed zelvord does not run with the installed library"
fi

[ $fail -eq 0 ] && echo "install layout OK (${#expected[@]} files)"
exit $fail

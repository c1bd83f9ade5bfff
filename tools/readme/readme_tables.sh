#!/usr/bin/env bash
# Prints the README's generated tables: the local API paths and the cloud paths from the
# daemon's worker registry (api_paths), the exports from the library's export list
# (src/zelvordlib/libzelvord.map, grouped by its comments). With --check README, compares them
# with the block between the README's markers instead and says where it differs.
#
#   readme_tables.sh SOURCE_DIR BUILD_DIR [--check README]
set -euo pipefail
src=$1 build=$2
paths=$build/tools/api_paths
[ -x "$paths" ] || { echo "not built: $paths" >&2; exit 1; }

tables() {
    echo "Local API of the daemon (HTTPS POST on 127.0.0.1:18822, mutual TLS; fields and answers"
    echo "in src/zelvordlib/README.md):"
    echo
    echo "| path | needs a signed-in user |"
    echo "|---|---|"
    "$paths" local
    echo
    echo "Cloud paths the daemon calls, under \"/v1\" (userId and accountId are filled in), which"
    echo "the local cloud serves:"
    echo
    echo "| path |"
    echo "|---|"
    "$paths" cloud
    echo
    echo "Exports of libzelvord.so:"
    echo
    echo "| for | exports |"
    echo "|---|---|"
    # One row per comment of the version script; C++ names keep their signatures.
    awk '
        /\/\*.*\*\// && group_open == 0 && started {
            if (names != "") print "| " group " | " names " |"
            group = $0; sub(/^[ \t]*\/\* */, "", group); sub(/ *\*\/.*$/, "", group)
            names = ""; next
        }
        /global:/ { started = 1; next }
        /local:/ { if (names != "") print "| " group " | " names " |"; exit }
        started && /extern/ { next }
        started {
            line = $0
            gsub(/[{};]/, " ", line)
            n = split(line, parts, /[ \t]+/)
            for (i = 1; i <= n; i++) {
                if (parts[i] == "") continue
                if (parts[i] ~ /^"/) {           # a quoted C++ signature: up to its closing quote
                    sig = parts[i]
                    while (sig !~ /"$/ && i < n) { i++; sig = sig " " parts[i] }
                    gsub(/"/, "", sig); parts[i] = sig
                }
                names = names (names == "" ? "" : ", ") "`" parts[i] "`"
            }
        }' "$src/src/zelvordlib/libzelvord.map"
}

if [ "${3:-}" = --check ]; then
    readme=$4
    expected=$(tables)
    actual=$(sed -n '/^<!-- tables: tools\/readme\/readme_tables.sh -->$/,/^<!-- end of tables -->$/p' \
        "$readme" | sed '1d;$d')
    if [ "$expected" != "$actual" ]; then
        echo "the README's tables differ from the code (regenerate with tools/readme/readme_tables.sh):"
        diff <(echo "$actual") <(echo "$expected") | head -40
        exit 1
    fi
    echo "README tables match the registry and the export list"
    exit 0
fi
tables

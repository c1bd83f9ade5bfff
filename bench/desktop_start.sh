#!/usr/bin/env bash
# The desktop program's start-up: the time from process start to its first drawn network screen
# (target: under 1 s), on an X server of its own (Xvfb, no window manager). The program runs as
# its main starts it, signed out, with the tests' fake daemon library (which answers at once)
# and private folders, so that only the program's own start-up is measured. It prints each of
# BENCH_RUNS (default 5) starts, their median and maximum, and the load average at the start
# and the end: a busy machine moves the figure, so judge the target on a quiet one.
#
#   ZELVOR_BUILD=build bench/desktop_start.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVOR_BUILD:-$root/build}
program=$build/client/zelvor_dodozeda
library=$build/client/libzelvor_fake_zelvord.so
runs=${BENCH_RUNS:-5}
for f in "$program" "$library"; do
    [ -e "$f" ] || { echo "missing $f: build the tree first" >&2; exit 1; }
done

# shellcheck source=../scripts/lib/known.sh
. "$root/scripts/lib/known.sh"

work=$(mktemp -d)
xvfb= xvfb_start=
finish() {
    # Only our Xvfb, while it still is (known.sh): its pid may be anyone's once it ended.
    if [ -n "$xvfb" ] && known_signal TERM "$xvfb" "$xvfb_start"; then wait "$xvfb" 2>/dev/null; fi
    rm -rf "$work"
}
trap finish EXIT

# A display of our own: the first free number from 300 on.
for n in $(seq 300 399); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    known_start xvfb_start "$xvfb" "$$" || true
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        known_alive "$xvfb" "$xvfb_start" || break
        sleep 0.05
    done
    if [ -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
    if known_signal TERM "$xvfb" "$xvfb_start"; then wait "$xvfb" 2>/dev/null; fi
    xvfb= xvfb_start=
done
[ -n "${display:-}" ] || { echo "no Xvfb display" >&2; exit 1; }

mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
cat >"$work/settings.ini" <<EOF
[daemon]
libraryPath=$library
[cloud]
apiBaseUrl=http://127.0.0.1:9
reachabilityHost=localhost
[store]
file=$work/store/prefs.json
keyFile=$work/store/prefs.key
EOF

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
times=()
for run in $(seq "$runs"); do
    log=$work/run$run.log
    # Qt stamps each line with the wall-clock time; the start is taken just before the program.
    started=$(date +%s%3N)
    env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" \
        XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
        ZELVOR_DODOZEDA_SETTINGS="$work/settings.ini" \
        QT_LOGGING_RULES="zelvor.startup.info=true" QT_MESSAGE_PATTERN='%{time yyyy-MM-dd HH:mm:ss.zzz} %{message}' \
        "$program" >"$log" 2>&1 &
    pid=$!
    known_start start "$pid" "$$" || true
    for _ in $(seq 600); do
        grep -q 'first network screen drawn' "$log" && break
        known_alive "$pid" "$start" || break
        sleep 0.05
    done
    known_signal TERM "$pid" "$start" || true
    wait "$pid" 2>/dev/null || true
    stamp=$(awk '/first network screen drawn/ { print $1 " " $2; exit }' "$log")
    [ -n "$stamp" ] || { echo "run $run: no network screen drawn"; tail -5 "$log"; exit 1; }
    ms=$(($(date -d "$stamp" +%s%3N) - started))
    echo "run $run: process start to first drawn network screen $ms ms"
    times+=("$ms")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
max=$(tail -1 <<<"$sorted")
echo "median $median ms, max $max ms (target: under 1000 ms)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/bin/sh
# bench/windows/rates.sh [LINUX_BUILD [WINDOWS_BUILD [SECONDS]]]
# The robot producer's cycle rate and the camera producer's picture rate
# (camera at 25/s, Mean 25), the Windows programs under Wine beside the
# Linux ones, each against the Linux simulators on 127.0.0.1. Rates come
# from the frame ids and elapsed seconds that a consumer reads from the
# block at the start and at the end of the window. They use the real
# blocks: run no producer meanwhile.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
linux=${1:-$repo/build}/bin
windows=${2:-$repo/build-windows}
seconds=${3:-10}
wine="$repo/tests/windows/wine_run.sh"
export DQ_WINEPREFIX="$windows/wine-prefix" WINEDEBUG=-all
tmp=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
    "$repo/tests/windows/wine_session.sh" stop "$DQ_WINEPREFIX"
    rm -rf "$tmp"
}
trap cleanup EXIT

"$repo/tests/windows/wine_session.sh" start "$DQ_WINEPREFIX" "$windows/bin/keep_alive.exe" >/dev/null

start() {  # start LOG COMMAND...: runs it in the background, pid in $last
    log=$1
    shift
    "$@" </dev/null >"$log" 2>&1 &
    last=$!
    pids="$pids $last"
}

port_of() {  # the port a simulator printed
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$1")
        [ -n "$port" ] && { echo "$port"; return; }
        sleep 0.1
    done
    echo "simulator did not start" >&2
    exit 1
}

# "frame elapsed" as a consumer reads them now: watch_robot / watch_camera.
reading() {  # reading KIND PLATFORM
    if [ "$2" = windows ]; then
        out=$(cd "$tmp" && "$wine" "$windows/bin/watch_$1.exe" 1 2>&1 || true)
    else
        out=$(cd "$tmp" && "$linux/watch_$1" 1 2>&1 || true)
    fi
    echo "$out" | sed -n 's/^[a-z]* \([0-9]*\) (session [0-9]*) \([0-9.]*\) s.*/\1 \2/p' | tail -1
}

rate() {  # rate KIND PLATFORM: frames per second over the window
    sleep 3
    first=$(reading "$1" "$2")
    sleep "$seconds"
    second=$(reading "$1" "$2")
    if [ -z "$first" ] || [ -z "$second" ]; then
        echo "n/a"
        return
    fi
    echo "$first $second" | awk '{ printf "%.2f", ($3 - $1) / ($4 - $2) }'
}

stop_producer() {  # stop_producer PID STOP_FILE
    touch "$2"
    kill -INT "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

start "$tmp/robot_simulator.log" "$linux/robot_simulator" --port 0
robot_port=$(port_of "$tmp/robot_simulator.log")
start "$tmp/camera_simulator.log" "$linux/camera_simulator" --port 0 --fps 25
camera_port=$(port_of "$tmp/camera_simulator.log")
cat >"$tmp/qebclient.config" <<CONFIG
<Configuration><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP><ServerTCPPort>$camera_port</ServerTCPPort>
<Frequency Mean="25" Warning="0.1" /></QebClient></Configuration>
CONFIG

for platform in linux windows; do
    if [ $platform = windows ]; then
        robot="$wine $windows/bin/DromvelFeeder.exe"
        camera="$wine $windows/bin/QebFeeder.exe"
    else
        robot="$linux/DromvelFeeder"
        camera="$linux/QebFeeder"
    fi
    export DQ_STOP_FILE="$tmp/stop-$platform-robot"
    start "$tmp/robot-$platform.log" $robot --quiet 127.0.0.1 "$robot_port"
    eval "robot_$platform=\$(rate robot $platform)"
    stop_producer "$last" "$DQ_STOP_FILE"
    export DQ_STOP_FILE="$tmp/stop-$platform-camera"
    start "$tmp/camera-$platform.log" $camera "$tmp/qebclient.config"
    eval "camera_$platform=\$(rate camera $platform)"
    stop_producer "$last" "$DQ_STOP_FILE"
done

printf '%-34s %12s %18s\n' "" "Linux" "Windows under Wine"
printf '%-34s %12s %18s\n' "robot cycles/s (goal 50)" "$robot_linux" "$robot_windows"
printf '%-34s %12s %18s\n' "camera pictures/s (25/s, Mean 25)" "$camera_linux" "$camera_windows"

#!/bin/bash
# live_view under 1, 5 and 20 /camera.mjpg clients, with the camera at 25
# pictures a second (camera_simulator at 25/s, QebFeeder at Mean 25), all on
# 127.0.0.1. For each count it prints: pictures delivered, live_view's CPU
# time per delivered picture, the delay from the producer's copy (the
# picture's stamp) to the whole part having arrived at the client (median,
# 90th percentile, max: an upper bound of the time to the part leaving the
# server, loopback and the client's wake-up included), and the camera
# producer's achieved rate meanwhile.
#
# usage: bench/live_view/mjpeg_clients.sh BUILD_DIR [SECONDS_PER_COUNT]
# It uses the real block names: no producer or test may run meanwhile.
set -eu
build=${1:?usage: mjpeg_clients.sh BUILD_DIR [SECONDS_PER_COUNT]}
seconds=${2:-10}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/live_view_bench.XXXXXX)
pids=()

cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The tests' machine-wide locks on the block names.
exec 8>/tmp/dromvel_block.test-lock 9>/tmp/qeb_block.test-lock
flock -w 600 8 && flock -w 600 9 || { echo "the block locks stayed taken"; exit 1; }

start() {  # name program args...
    local name=$1
    shift
    "$@" </dev/null 8>&- 9>&- >"$work/$name.log" 2>&1 &
    pids+=($!)
}
port_of() {  # log pattern
    for _ in $(seq 100); do
        local p
        p=$(sed -n "s/$2/\1/p" "$work/$1.log" | head -n 1)
        [ -n "$p" ] && { echo "$p"; return; }
        sleep 0.1
    done
    echo "$1 did not start" >&2
    exit 1
}

start camera_simulator "$bin/camera_simulator" --port 0 --fps 25
camera_port=$(port_of camera_simulator '^listening on port \([0-9]*\).*')
cat >"$work/qebclient.config" <<CONFIG
<?xml version="1.0"?>
<Config><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP><ServerTCPPort>$camera_port</ServerTCPPort>
<Frequency Mean="25" Warning="1.0"/></QebClient></Config>
CONFIG
start QebFeeder "$bin/QebFeeder" "$work/qebclient.config"
start live_view "$bin/live_view" --listen 127.0.0.1:0
lv_pid=${pids[-1]}
port=$(port_of live_view '.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*')
sleep 2

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$lv_pid/stat"; }
camera_frame() { curl -s "http://127.0.0.1:$port/status.json" | sed -n 's/.*"camera":{[^}]*"frame_id":\([0-9]*\).*/\1/p'; }

echo "live_view with N /camera.mjpg clients, camera at 25 pictures/s, ${seconds} s per N"
printf '%8s %10s %12s %16s %12s %10s %10s %14s\n' clients pictures "per client/s" "CPU us/picture" "median ms" "p90 ms" "max ms" "producer /s"
for clients in 1 5 20; do
    frame0=$(camera_frame)
    python3 "$here/mjpeg_clients.py" "$port" "$clients" "$seconds" >"$work/result.json" &
    client=$!
    sleep 1  # the client's warm-up second
    t0=$(cpu_ticks)
    f0=$(camera_frame)
    s0=$(date +%s.%N)
    wait "$client"
    t1=$(cpu_ticks)
    f1=$(camera_frame)
    s1=$(date +%s.%N)
    python3 - "$work/result.json" "$((t1 - t0))" "$ticks_per_second" "$((f1 - f0))" "$s0" "$s1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
ticks, hz, frames = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
producer_seconds = float(sys.argv[6]) - float(sys.argv[5])
cpu_us = ticks / hz * 1e6 / r["parts"] if r["parts"] else float("nan")
print("%8d %10d %12.1f %16.0f %12.2f %10.2f %10.2f %14.1f" % (
    r["clients"], r["parts"], r["parts"] / r["clients"] / r["seconds"], cpu_us,
    r["median_ms"], r["p90_ms"], r["max_ms"], frames / producer_seconds))
PY
done
echo "(CPU time from /proc in ${ticks_per_second} Hz ticks: short runs give coarse figures.)"

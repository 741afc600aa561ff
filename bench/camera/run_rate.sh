#!/bin/sh
# A whole camera run against camera_simulator on 127.0.0.1, with figures:
#  1. camera at 50 pictures/s, QebFeeder at Mean 25: the achieved mean rate
#     and the latency from a picture's last byte leaving the simulator to
#     its frame id appearing in the block;
#  2. camera at 30 pictures/s, QebFeeder at Mean 10: the age of published
#     pictures over the run (it must stay flat).
# usage: bench/camera/run_rate.sh BUILD_DIR [RATE_SECONDS [AGE_SECONDS]]
set -eu
build=${1:?usage: run_rate.sh BUILD_DIR [RATE_SECONDS [AGE_SECONDS]]}
rate_seconds=${2:-10}
age_seconds=${3:-60}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/qeb_rate.XXXXXX)
sim_pid=
feeder_pid=

cleanup() {
    [ -n "$feeder_pid" ] && kill -TERM "$feeder_pid" 2>/dev/null && wait "$feeder_pid" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    feeder_pid=
    sim_pid=
}
trap 'cleanup; rm -rf "$work"' EXIT INT TERM

run() {  # camera_fps mean seconds
    "$bin/camera_simulator" --port 0 --fps "$1" --log "$work/sent.log" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    port=
    for _ in $(seq 50); do
        port=$(sed -n 's/^listening on port //p' "$work/sim.out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "camera_simulator did not start"; exit 1; }
    cat >"$work/qebclient.config" <<CONFIG
<?xml version="1.0"?>
<Config>
  <QebClient>
    <ServerTCPIP>127.0.0.1</ServerTCPIP>
    <ServerTCPPort>$port</ServerTCPPort>
    <Frequency Mean="$2" Warning="0.1"/>
  </QebClient>
</Config>
CONFIG
    "$bin/QebFeeder" "$work/qebclient.config" </dev/null >"$work/feeder.out" 2>&1 &
    feeder_pid=$!
    echo "== camera at $1 pictures/s, QebFeeder at Mean $2 Hz, $3 s"
    "$bin/qeb_block_watcher" "$3" "$work/sent.log"
    echo "late-cycle warnings: $(grep -c WARNING "$work/feeder.out" || true)"
    cleanup
}

run 50 25 "$rate_seconds"
run 30 10 "$age_seconds"

#!/bin/sh
# Runs DromvelFeeder against the robot simulator answering at once and
# prints the achieved cycle rate beside the 50 cycles a second that the two
# 10 ms waits of each exchange allow (goal: within 2 %).
#
# usage: cycle_rate.sh BIN_DIR [SECONDS]
# Uses the real block "DromvelSharedMemoryFile": run no robot test meanwhile.
set -eu
bin=${1:?usage: cycle_rate.sh BIN_DIR [SECONDS]}
seconds=${2:-10}
work=$(mktemp -d)
sim_pid=""
feeder_pid=""
cleanup() {
    [ -n "$feeder_pid" ] && kill -TERM "$feeder_pid" 2>/dev/null && wait "$feeder_pid" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bin/robot_simulator" --port 0 >"$work/simulator.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/simulator.log")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "robot_simulator did not start"; exit 1; }

"$bin/DromvelFeeder" 127.0.0.1 "$port" >"$work/feeder.log" 2>&1 &
feeder_pid=$!
sleep 1  # past start-up

# The producer's own frame id and elapsed seconds, read through DromvelMem.
snapshot() { "$bin/dromvel_viewer" --once | awk '{print $4, $6}'; }
first=$(snapshot)
sleep "$seconds"
last=$(snapshot)

echo "$first $last" | awk '{
    frames = $3 - $1; span = $4 - $2;
    rate = frames / span;
    printf "DromvelFeeder cycle rate: %.2f cycles/s over %d cycles in %.3f s\n", rate, frames, span;
    printf "  ideal 50 cycles/s (two 10 ms waits per exchange): %.2f %% of it, %.3f ms per cycle\n", rate * 2, 1000 / rate;
    printf "  within 2 %% of 50/s: %s\n", (rate >= 49 && rate <= 51) ? "yes" : "NO";
}'
bad=$(grep -c "Bad checksum" "$work/feeder.log" || true)
echo "  bad checksums during the run: $bad"

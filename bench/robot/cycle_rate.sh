#!/bin/sh
# Runs DromvelFeeder against the robot simulator answering at once and
# prints the achieved cycle rate beside the 50 cycles a second that the two
# 10 ms waits of each exchange allow (goal: within 2 %), and the producer's
# CPU time per cycle: once as it runs by default (a few lines per exchange
# on its output) and once with --quiet.
#
# usage: cycle_rate.sh BIN_DIR [SECONDS]
# Uses the real block "DromvelSharedMemoryFile"; waits for the machine-wide
# lock that the robot tests take, so it never runs beside them.
set -eu
bin=${1:?usage: cycle_rate.sh BIN_DIR [SECONDS]}
seconds=${2:-10}
work=$(mktemp -d)
sim_pid=""
feeder_pid=""
stop() {
    [ -n "$feeder_pid" ] && kill -TERM "$feeder_pid" 2>/dev/null && wait "$feeder_pid" 2>/dev/null || true
    feeder_pid=""
}
cleanup() {
    stop
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

exec 8>/tmp/dromvel_block.test-lock
flock -w 600 8 || { echo "the robot block stays in use by tests (/tmp/dromvel_block.test-lock)"; exit 1; }

"$bin/robot_simulator" --port 0 8>&- >"$work/simulator.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/simulator.log")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "robot_simulator did not start"; exit 1; }

# The producer's own frame id and elapsed seconds, as dromvel_viewer reads them,
# and its CPU time so far in nanoseconds.
snapshot() { "$bin/dromvel_viewer" --once 8>&- | awk '{print $4, $6}'; }
cpu_ns() { awk '{print $1}' "/proc/$feeder_pid/schedstat"; }

# measure LABEL [FEEDER OPTIONS...]
measure() {
    label=$1
    shift
    "$bin/DromvelFeeder" "$@" 127.0.0.1 "$port" 8>&- >"$work/feeder.log" 2>&1 &
    feeder_pid=$!
    sleep 1  # past start-up
    first=$(snapshot)
    cpu_first=$(cpu_ns)
    sleep "$seconds"
    last=$(snapshot)
    cpu_last=$(cpu_ns)
    echo "$first $last $cpu_first $cpu_last" | awk -v label="$label" '{
        frames = $3 - $1; span = $4 - $2; cpu = ($6 - $5) / 1000;
        rate = frames / span;
        printf "DromvelFeeder%s: %.2f cycles/s over %d cycles in %.3f s\n", label, rate, frames, span;
        printf "  ideal 50 cycles/s (two 10 ms waits per exchange): %.2f %% of it, %.3f ms per cycle\n", rate * 2, 1000 / rate;
        printf "  within 2 %% of 50/s: %s\n", (rate >= 49 && rate <= 51) ? "yes" : "NO";
        printf "  CPU per cycle: %.1f us (%.2f %% of one core)\n", cpu / frames, cpu / span / 10000;
    }'
    bad=$(grep -c "Bad checksum" "$work/feeder.log" || true)
    echo "  bad checksums during the run: $bad"
    stop
}

measure ""
measure " --quiet" --quiet

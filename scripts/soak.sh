#!/usr/bin/env bash
# Soak run: both producers against the simulators on 127.0.0.1, with two
# consumer processes reading both blocks for the whole run.
#
#   scripts/soak.sh [SECONDS] [BUILD_DIR]      (default 120 s, build/)
#   SOAK_VALGRIND=1 scripts/soak.sh ...       producers under valgrind (slower)
#   SOAK_KEEP=1                               keep the run's logs
#
# Reports frames published per producer, whether frame ids only went up,
# pictures checked and intact, each producer's resident memory and open
# descriptors at the start and at the end, and any sanitizer or valgrind
# message in the logs. Exits 1 on any violation or on growth beyond
# SOAK_RSS_TOLERANCE_KB (default 1024; 8192 under valgrind) or any
# descriptor growth. Every process it starts is ended by its pid.
set -u

RUN_SECONDS=${1:-120}
BUILD_DIR=${2:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="$BUILD_DIR/bin"
VALGRIND=${SOAK_VALGRIND:-0}
if [ "$VALGRIND" = 1 ]; then RSS_TOLERANCE_KB=${SOAK_RSS_TOLERANCE_KB:-8192}; else RSS_TOLERANCE_KB=${SOAK_RSS_TOLERANCE_KB:-1024}; fi

for program in robot_simulator camera_simulator DromvelFeeder QebFeeder soak_consumer; do
    if [ ! -x "$BIN/$program" ]; then
        echo "soak: $BIN/$program is missing (build it first)" >&2
        exit 2
    fi
done
if [ "$VALGRIND" = 1 ] && ! command -v valgrind >/dev/null; then
    echo "soak: SOAK_VALGRIND=1 but valgrind is not installed" >&2
    exit 2
fi

# The tests of every build tree use the same block names: take their locks.
exec 8>/tmp/dromvel_block.test-lock
exec 9>/tmp/qeb_block.test-lock
flock -w 600 8 && flock -w 600 9 || { echo "soak: the block locks stayed taken" >&2; exit 2; }

WORK=$(mktemp -d /tmp/soak.XXXXXX)
PIDS=()
FAILED=0

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for _ in $(seq 50); do
        local alive=0
        for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 0.1
    done
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    if [ "${SOAK_KEEP:-0}" = 1 ] || [ "$FAILED" != 0 ]; then
        echo "soak: logs kept in $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'echo "soak: interrupted"; FAILED=1; exit 130' INT TERM

# A pid that has been waited for may be reused: drop it from the list.
forget() {
    local keep=() pid
    for pid in "${PIDS[@]}"; do [ "$pid" != "$1" ] && keep+=("$pid"); done
    PIDS=("${keep[@]}")
}

fail() {
    echo "soak: FAIL: $*"
    FAILED=1
}

# Waits up to $3 seconds for text $2 in file $1.
wait_for() {
    for _ in $(seq $(($3 * 10))); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# Sends SIGINT to $1 and waits up to $2 seconds; STOP_STATUS receives its
# exit status, or "hung".
stop_by_sigint() {
    local pid=$1
    kill -INT "$pid" 2>/dev/null
    for _ in $(seq $(($2 * 10))); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            STOP_STATUS=$?
            forget "$pid"
            return
        fi
        sleep 0.1
    done
    STOP_STATUS=hung
}

if ls /dev/shm/DromvelSharedMemoryFile /dev/shm/QEBClientSharedMemoryFile >/dev/null 2>&1; then
    echo "soak: note: a block name is already in /dev/shm (left by a dead holder, or in use)"
fi

PRODUCER_PREFIX=()
if [ "$VALGRIND" = 1 ]; then
    PRODUCER_PREFIX=(valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
                     --log-file="$WORK/valgrind.%p.log")
fi

"$BIN/robot_simulator" --port 0 8>&- 9>&- >"$WORK/robot_simulator.log" 2>&1 &
PIDS+=($!)
"$BIN/camera_simulator" --port 0 --fps 25 --log "$WORK/camera_sent.log" 8>&- 9>&- >"$WORK/camera_simulator.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/robot_simulator.log" "listening on port" 5 || { fail "robot simulator did not start"; exit 1; }
wait_for "$WORK/camera_simulator.log" "listening on port" 5 || { fail "camera simulator did not start"; exit 1; }
ROBOT_PORT=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$WORK/robot_simulator.log")
CAMERA_PORT=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$WORK/camera_simulator.log")

cat >"$WORK/qebclient.config" <<EOF
<?xml version="1.0"?>
<Config>
  <QebClient>
    <ServerTCPIP>127.0.0.1</ServerTCPIP>
    <ServerTCPPort>$CAMERA_PORT</ServerTCPPort>
    <Trace IsTraced="1" LogFile="$WORK/camera_trace.log"/>
    <Frequency Mean="25" Warning="0.5"/>
  </QebClient>
</Config>
EOF

DROMVEL_DEFAULT_IP=127.0.0.1 "${PRODUCER_PREFIX[@]}" "$BIN/DromvelFeeder" 127.0.0.1 "$ROBOT_PORT" \
    </dev/null 8>&- 9>&- >"$WORK/DromvelFeeder.log" 2>&1 &
ROBOT_PID=$!
PIDS+=($ROBOT_PID)
"${PRODUCER_PREFIX[@]}" "$BIN/QebFeeder" "$WORK/qebclient.config" </dev/null 8>&- 9>&- >"$WORK/QebFeeder.log" 2>&1 &
CAMERA_PID=$!
PIDS+=($CAMERA_PID)
STARTUP=5
[ "$VALGRIND" = 1 ] && STARTUP=30
wait_for "$WORK/DromvelFeeder.log" "Connection Ok!" $STARTUP || { fail "DromvelFeeder did not connect"; exit 1; }
wait_for "$WORK/QebFeeder.log" "Mean frequency" $STARTUP || { fail "QebFeeder did not start"; exit 1; }

CONSUMERS=()
for n in 1 2; do
    "$BIN/soak_consumer" --seconds "$RUN_SECONDS" 8>&- 9>&- >"$WORK/consumer$n.log" 2>&1 &
    CONSUMERS+=($!)
    PIDS+=($!)
done

sleep 2  # past start-up: buffers, threads and the blocks' pages are in place
ROBOT_RSS_START=$(rss_kb $ROBOT_PID)
ROBOT_FDS_START=$(fd_count $ROBOT_PID)
CAMERA_RSS_START=$(rss_kb $CAMERA_PID)
CAMERA_FDS_START=$(fd_count $CAMERA_PID)

CONSUMER_STATUS=()
for pid in "${CONSUMERS[@]}"; do
    wait "$pid"
    CONSUMER_STATUS+=($?)
    forget "$pid"
done
ROBOT_RSS_END=$(rss_kb $ROBOT_PID)
ROBOT_FDS_END=$(fd_count $ROBOT_PID)
CAMERA_RSS_END=$(rss_kb $CAMERA_PID)
CAMERA_FDS_END=$(fd_count $CAMERA_PID)

kill -0 $ROBOT_PID 2>/dev/null || fail "DromvelFeeder ended during the run"
kill -0 $CAMERA_PID 2>/dev/null || fail "QebFeeder ended during the run"
STOP_WAIT=5
[ "$VALGRIND" = 1 ] && STOP_WAIT=60
stop_by_sigint $ROBOT_PID $STOP_WAIT
ROBOT_EXIT=$STOP_STATUS
stop_by_sigint $CAMERA_PID $STOP_WAIT
CAMERA_EXIT=$STOP_STATUS
[ "$ROBOT_EXIT" = 0 ] || fail "DromvelFeeder ended with $ROBOT_EXIT after SIGINT"
[ "$CAMERA_EXIT" = 0 ] || fail "QebFeeder ended with $CAMERA_EXIT after SIGINT"

# Frames published: the robot producer's cycles, the camera producer's
# trace lines (frame ids must run 1, 2, 3, ... without a gap).
ROBOT_FRAMES=$(grep -c '^Dromvel::Update( )' "$WORK/DromvelFeeder.log")
ROBOT_FAILED=$(grep -c '^\*\*\* Erreur Update' "$WORK/DromvelFeeder.log")
CAMERA_FRAMES=$(wc -l <"$WORK/camera_trace.log")
CAMERA_SENT=$(wc -l <"$WORK/camera_sent.log")
CAMERA_IDS_OK=$(awk 'BEGIN { ok = "yes" } $1 != NR || $3 < 4 || $3 > 100004 { ok = "no" } END { print ok }' "$WORK/camera_trace.log")
CAMERA_LATE=$(grep -c '^WARNING!!! QEBCLIENT UPDATE' "$WORK/QebFeeder.log")

echo "== soak: $RUN_SECONDS s, build $BUILD_DIR$([ "$VALGRIND" = 1 ] && echo ', producers under valgrind')"
echo "robot producer:  frames published $ROBOT_FRAMES, failed exchanges $ROBOT_FAILED, stop status $ROBOT_EXIT"
echo "camera producer: frames published $CAMERA_FRAMES (camera sent $CAMERA_SENT), late-cycle warnings $CAMERA_LATE, stop status $CAMERA_EXIT"
echo "camera trace frame ids 1, 2, 3, ... without a gap: $CAMERA_IDS_OK"
for n in 1 2; do
    echo "-- consumer $n (status ${CONSUMER_STATUS[$((n - 1))]}):"
    sed -n '/^robot frames seen/,$p' "$WORK/consumer$n.log"
done
echo "DromvelFeeder: VmRSS ${ROBOT_RSS_START} kB -> ${ROBOT_RSS_END} kB, descriptors $ROBOT_FDS_START -> $ROBOT_FDS_END"
echo "QebFeeder:     VmRSS ${CAMERA_RSS_START} kB -> ${CAMERA_RSS_END} kB, descriptors $CAMERA_FDS_START -> $CAMERA_FDS_END"

[ "$ROBOT_FRAMES" -gt 0 ] || fail "the robot producer published nothing"
[ "$ROBOT_FAILED" = 0 ] || fail "$ROBOT_FAILED robot exchanges failed against a well-behaved simulator"
[ "$CAMERA_FRAMES" -gt 0 ] || fail "the camera producer published nothing"
[ "$CAMERA_IDS_OK" = yes ] || fail "camera trace frame ids or lengths out of order"
for n in 1 2; do
    [ "${CONSUMER_STATUS[$((n - 1))]}" = 0 ] || fail "consumer $n found a violation (see above)"
done
[ $((ROBOT_RSS_END - ROBOT_RSS_START)) -le "$RSS_TOLERANCE_KB" ] || fail "DromvelFeeder resident memory grew"
[ $((CAMERA_RSS_END - CAMERA_RSS_START)) -le "$RSS_TOLERANCE_KB" ] || fail "QebFeeder resident memory grew"
[ "$ROBOT_FDS_END" -le "$ROBOT_FDS_START" ] || fail "DromvelFeeder descriptors grew"
[ "$CAMERA_FDS_END" -le "$CAMERA_FDS_START" ] || fail "QebFeeder descriptors grew"

# Sanitizer and valgrind messages, wherever they went.
PATTERN='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|Invalid (read|write|free)|uninitialised|definitely lost: [1-9]|indirectly lost: [1-9]|ERROR SUMMARY: [1-9]'
MESSAGES=$(grep -E -h "$PATTERN" "$WORK"/*.log 2>/dev/null | sort | uniq -c)
if [ -n "$MESSAGES" ]; then
    echo "sanitizer/valgrind messages:"
    echo "$MESSAGES"
    fail "sanitizer or valgrind messages in the logs"
else
    echo "sanitizer/valgrind messages: none"
fi
if [ "$VALGRIND" = 1 ]; then
    grep -h 'ERROR SUMMARY' "$WORK"/valgrind.*.log | sed 's/^==[0-9]*== /valgrind: /'
fi

# Both producers have ended and the consumers have left: no block remains.
for name in DromvelSharedMemoryFile QEBClientSharedMemoryFile; do
    [ -e "/dev/shm/$name" ] && fail "/dev/shm/$name is left behind"
done

if [ "$FAILED" = 0 ]; then echo "soak: PASS"; else echo "soak: FAILED"; fi
exit $FAILED

#!/usr/bin/env bash
# Installs what is missing, builds, and runs both producers against the
# bundled simulators on 127.0.0.1, with consumers showing what they publish.
#
#   scripts/demo.sh [SECONDS]
#
# It also starts live_view, the web view of both blocks, on
# http://127.0.0.1:8080/ (DEMO_VIEW_PORT chooses another port).
# On a terminal QebFeeder runs in the foreground: press "t" to switch its
# trace log on and off, "q" (or Ctrl-C) to end the demo. Without a terminal
# the demo ends by itself after SECONDS (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
robot_port=${DEMO_ROBOT_PORT:-15020}
camera_port=18080  # the port examples/qebclient.config names
view_port=${DEMO_VIEW_PORT:-8080}

"$top/scripts/install-deps.sh" demo
# The programs only: no tests, no benchmarks (scripts/test.sh builds those).
"$top/scripts/build.sh" "$top/build" -DBUILD_TESTING=OFF -DDQ_BENCHMARKS=OFF >/dev/null
bin=$top/build/bin
run=$top/build/demo
mkdir -p "$run"
cd "$run"

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "--> robot simulator on 127.0.0.1:$robot_port, camera simulator on 127.0.0.1:$camera_port"
"$bin/robot_simulator" --port "$robot_port" >robot_simulator.log 2>&1 &
pids+=($!)
"$bin/camera_simulator" --port "$camera_port" --fps 25 >camera_simulator.log 2>&1 &
pids+=($!)
sleep 0.5

echo "--> DromvelFeeder 127.0.0.1 $robot_port (log: $run/DromvelFeeder.log)"
"$bin/DromvelFeeder" 127.0.0.1 "$robot_port" >DromvelFeeder.log 2>&1 &
pids+=($!)

# The live web view of both blocks, on this computer only.
"$bin/live_view" --listen "127.0.0.1:$view_port" >live_view.log 2>&1 &
pids+=($!)
for _ in $(seq 20); do grep -q "listening on" live_view.log && break; sleep 0.1; done
if grep -q "listening on" live_view.log; then
  echo "--> live view: open http://127.0.0.1:$view_port/ in a browser (log: $run/live_view.log)"
else
  echo "--> live_view did not start (another port: DEMO_VIEW_PORT=8081): $(cat live_view.log)"
fi

# Two consumers, once a second: the robot block's fields, and the newest
# camera picture saved to newest.jpg with its stamps.
(
  sleep 1
  while true; do
    echo "robot : $("$bin/dromvel_viewer" --once 2>&1 | cut -c1-150)"
    echo "camera: $("$bin/qeb_snapshot" --out "$run/newest.jpg" 2>&1 | tail -n 1)"
    sleep 1
  done
) &
pids+=($!)

# The example configuration with its trace log switched on, for the key "t".
sed 's#</QebClient>#  <Trace IsTraced="1" LogFile="qeb_trace.log" />\n  </QebClient>#' \
  "$top/examples/qebclient.config" >"$run/qebclient.config"
echo "--> QebFeeder $run/qebclient.config (examples/qebclient.config, traced)"
if [ -t 0 ]; then
  echo "    keys: t = trace on/off, q = quit"
  "$bin/QebFeeder" "$run/qebclient.config" || true
else
  "$bin/QebFeeder" "$run/qebclient.config" </dev/null &
  feeder=$!
  pids+=($feeder)
  sleep "$seconds"
  kill -TERM "$feeder" 2>/dev/null || true
  wait "$feeder" 2>/dev/null || true
fi
echo "--> demo over; logs and newest.jpg are in $run"

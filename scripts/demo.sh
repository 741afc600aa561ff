#!/usr/bin/env bash
# Installs what is missing, builds, and runs both producers against the
# bundled simulators on 127.0.0.1, with consumers showing what they publish.
#
#   scripts/demo.sh [SECONDS]
#
# On a terminal QebFeeder runs in the foreground: press "t" to switch its
# trace log on and off, "q" (or Ctrl-C) to end the demo. Without a terminal
# the demo ends by itself after SECONDS (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
robot_port=${DEMO_ROBOT_PORT:-15020}
camera_port=18080  # the port examples/qebclient.config names

"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" >/dev/null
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

echo "--> QebFeeder $top/examples/qebclient.config"
if [ -t 0 ]; then
  echo "    keys: t = trace on/off, q = quit"
  "$bin/QebFeeder" "$top/examples/qebclient.config" || true
else
  "$bin/QebFeeder" "$top/examples/qebclient.config" </dev/null &
  feeder=$!
  pids+=($feeder)
  sleep "$seconds"
  kill -TERM "$feeder" 2>/dev/null || true
  wait "$feeder" 2>/dev/null || true
fi
echo "--> demo over; logs and newest.jpg are in $run"

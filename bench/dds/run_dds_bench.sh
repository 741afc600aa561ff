#!/bin/sh
# dds_bridge publish on loopback, side by side in one run: the robot and
# camera producers against the simulators (25 pictures/s of 50 KB, the
# robot's own pace), the bridge (one process per topic), a remote Cyclone subscriber and a bare
# loop that writes the same picture with the same QoS. Figures: the
# bridge's CPU per picture against the bare loop's, the delay from the
# producer's copy into the block to the subscriber's receipt, what was
# lost (and how much of it the bridge never read: the producer wrote over
# it first), the delay on to a mirror's copy into the blocks of "another
# computer" (a mount namespace of its own), and the bridge's resident memory. Uses the real block names: run
# it under flock /tmp/dq-team-tests.lock.
# usage: bench/dds/run_dds_bench.sh BUILD_DIR [SECONDS] [best_effort]
set -eu
build=${1:?usage: run_dds_bench.sh BUILD_DIR [SECONDS] [best_effort]}
seconds=${2:-60}
reliability=${3:-reliable}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/dds_bench.XXXXXX)
pids=
# DDS on loopback only, multicast off, a domain of this run's own.
CYCLONEDDS_URI='<CycloneDDS><Domain Id="any"><General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex><Peers><Peer address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>'
ROS_DOMAIN_ID=$(( 100 + $$ % 100 ))
DDS_BENCH_RELIABILITY=$reliability
export CYCLONEDDS_URI ROS_DOMAIN_ID DDS_BENCH_RELIABILITY
unset ROS_LOCALHOST_ONLY

cleanup() {
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    pids=
}
trap 'cleanup; rm -rf "$work"' EXIT INT TERM

port_of() {  # output file: the simulator's "listening on port N"
    for _ in $(seq 100); do
        port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$1")
        [ -n "$port" ] && { echo "$port"; return; }
        sleep 0.1
    done
    echo "no simulator port in $1" >&2
    exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$bin/robot_simulator" --port 0 >"$work/robot_sim.out" 2>&1 &
pids="$pids $!"
"$bin/camera_simulator" --port 0 --fps 25 --picture-bytes 50000 >"$work/camera_sim.out" 2>&1 &
pids="$pids $!"
robot_port=$(port_of "$work/robot_sim.out")
camera_port=$(port_of "$work/camera_sim.out")
cat >"$work/qebclient.config" <<CONFIG
<?xml version="1.0"?>
<Config>
  <QebClient>
    <ServerTCPIP>127.0.0.1</ServerTCPIP>
    <ServerTCPPort>$camera_port</ServerTCPPort>
    <Frequency Mean="25" Warning="0.1"/>
  </QebClient>
</Config>
CONFIG
"$bin/DromvelFeeder" --quiet 127.0.0.1 "$robot_port" </dev/null >"$work/robot_feeder.out" 2>&1 &
pids="$pids $!"
"$bin/QebFeeder" "$work/qebclient.config" </dev/null >"$work/camera_feeder.out" 2>&1 &
pids="$pids $!"
# One bridge per topic, so that the camera's one shows the CPU of pictures alone.
"$bin/dds_bridge" publish --no-robot --reliability "$reliability" >"$work/bridge_camera.out" 2>&1 &
bridge=$!
"$bin/dds_bridge" publish --no-camera --reliability "$reliability" >"$work/bridge_robot.out" 2>&1 &
robot_bridge=$!
pids="$pids $bridge $robot_bridge"
sleep 2

echo "== dds_bridge publish ($reliability), 25 pictures/s of 50 KB, $seconds s"
ticks0=$(cpu_ticks "$bridge")
"$bin/dds_bench_probe" receive "$seconds" >"$work/receive.out" &
receiver=$!
# The other computer: a mirror and a consumer beside it, with a /dev/shm of
# their own (needs root; left out otherwise).
mirrored=
if [ "$(id -u)" -eq 0 ]; then
    unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /dev/shm &&
        { "$1/dds_bridge" mirror --reliability "$2" >/dev/null 2>&1 & mirror=$!;
          "$1/dds_bench_probe" mirrored "$3"; status=$?; kill -TERM $mirror; wait $mirror; exit $status; }' \
        sh "$bin" "$reliability" "$seconds" >"$work/mirrored.out" 2>&1 &
    mirrored=$!
fi
"$bin/dds_bench_probe" bare "$seconds" 50000
wait "$receiver" || { cat "$work/receive.out" "$work/bridge_camera.out" "$work/bridge_robot.out"; exit 1; }
ticks1=$(cpu_ticks "$bridge")
cat "$work/receive.out"
if [ -n "$mirrored" ]; then
    wait "$mirrored" || true
    cat "$work/mirrored.out"
fi
pictures=$(sed -n 's/^pictures *received \([0-9]*\).*/\1/p' "$work/receive.out")
hz=$(getconf CLK_TCK)
rss_camera=$(sed -n 's/^VmRSS: *//p' "/proc/$bridge/status" | tr -s ' \t' ' ')
rss_robot=$(sed -n 's/^VmRSS: *//p' "/proc/$robot_bridge/status" | tr -s ' \t' ' ')
echo "bridge   CPU per picture $(( (ticks1 - ticks0) * 1000000 / hz / pictures )) us (camera bridge, $pictures pictures);" \
     "resident memory $rss_camera (camera), $rss_robot (robot)"
# What the bridges never read (the producer wrote over it first) is the
# machine's share of "lost" above, over each bridge's whole run.
kill -TERM "$bridge" "$robot_bridge"
wait "$bridge" "$robot_bridge" || true
sed -n 's/^--> Forwarded/bridge   forwarded/p' "$work/bridge_camera.out" "$work/bridge_robot.out"

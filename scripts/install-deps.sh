#!/usr/bin/env bash
# Installs the Debian packages that are missing, by the names that stay the
# same from one Debian release to the next (clang and libclang-rt-dev follow
# the release's default clang):
#   scripts/install-deps.sh demo   what building and running the demo needs
#   scripts/install-deps.sh [all]  that, and the tests', fuzzers' and benchmarks' tools
set -euo pipefail

# The programs: compiler, build tools, the configuration's XML parser and
# live_view's HTTP library.
packages=(cmake ninja-build g++ pkg-config libtinyxml-dev libmicrohttpd-dev)
if [ "${1:-all}" != demo ]; then
  # Tests (valgrind for the configuration reader), fuzzing (clang with its
  # runtime libraries), benchmarks, the Python package's tests, and
  # live_view's page test's browser and the benchmark's client.
  packages+=(python3 libgtest-dev libgmock-dev libbenchmark-dev valgrind clang libclang-rt-dev
             python3-pytest python3-venv chromium curl)
  # dds_bridge (Cyclone DDS), its tests' second DDS implementation (Fast DDS
  # and its type generator) and ROS 2's interface tools for the message
  # package's test (which need catkin_pkg and empy at run time).
  packages+=(cyclonedds-dev cyclonedds-tools libfastrtps-dev libfastcdr-dev fastddsgen
             rosidl-tools python3-rosidl python3-catkin-pkg python3-empy)
fi

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null

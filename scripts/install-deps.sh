#!/usr/bin/env bash
# Installs the Debian packages that are missing, by the names that stay the
# same from one Debian release to the next (clang and libclang-rt-dev follow
# the release's default clang):
#   scripts/install-deps.sh demo   what building and running the demo needs
#   scripts/install-deps.sh deb    what building the Debian packages needs
#   scripts/install-deps.sh [all]  all of that, and the tests', fuzzers' and benchmarks' tools
set -euo pipefail

# The programs: compiler, build tools, the configuration's XML parser and
# live_view's HTTP library.
packages=(cmake ninja-build g++ pkg-config libtinyxml-dev libmicrohttpd-dev)
# The Debian packages: debhelper with its Python sequence, manual pages made
# from --help, and lintian to check the result.
deb_packages=(debhelper dh-python python3 help2man lintian fakeroot)
case ${1:-all} in
demo) ;;
deb) packages+=("${deb_packages[@]}") ;;
*) packages+=("${deb_packages[@]}") ;;
esac
if [ "${1:-all}" = all ]; then
  # Tests (valgrind for the configuration reader), fuzzing (clang with its
  # runtime libraries), benchmarks, the Python package's tests, and
  # live_view's page test's browser and the benchmark's client. A test
  # that hangs fails alone, with where it hung (pytest-timeout).
  packages+=(python3 libgtest-dev libgmock-dev libbenchmark-dev valgrind clang libclang-rt-dev
             python3-pytest python3-pytest-timeout python3-venv chromium curl)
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
# Another apt (unattended upgrades, a colleague) may hold the lock: wait for it.
lock=(-o DPkg::Lock::Timeout=900)
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null

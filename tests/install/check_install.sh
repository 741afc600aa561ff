#!/usr/bin/env bash
# The installed tree as consumers use it. One check per ctest test:
#
#   check_install.sh CHECK BUILD_DIR VERSION
#
#   prefix     cmake --install into BUILD_DIR/install-check/prefix; what is there
#   cmake      an outside CMake project and the consumer examples, built
#              with find_package against the prefix, run against the
#              installed DromvelFeeder
#   pkgconfig  a C program compiled with pkg-config's flags, run likewise
#   python     the Python package pip-installed into a fresh virtual
#              environment, finding the installed library by itself
#   fetch      a project that builds the tree inside its own build: only
#              the libraries, no tests, benchmarks or fuzzers
#
# The checks after prefix use its tree (ctest fixture). A check whose tool
# is absent on this machine says so and ends with 77 (skipped).
set -euo pipefail
check=$1
build=$(cd "$2" && pwd)
version=$3  # the project's, as the libraries and packages carry it
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$build/install-check
prefix=$work/prefix
here=$work/check-$check

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed"; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits up to 5 s for text in a log file.
wait_for() {
  for _ in $(seq 50); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "--- $1:"; cat "$1"; return 1
}

# The installed DromvelFeeder against the build's robot simulator on a free
# loopback port. The machine-wide lock keeps other users of the block away.
start_robot() {
  exec 8>/tmp/dromvel_block.test-lock
  flock 8
  "$build/bin/robot_simulator" --port 0 >"$here/robot_simulator.log" 2>&1 &
  pids+=($!)
  wait_for "$here/robot_simulator.log" "listening on port [0-9]" || fail "robot_simulator did not start"
  local port
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p;T;q' "$here/robot_simulator.log")
  "$prefix/bin/DromvelFeeder" 127.0.0.1 "$port" >"$here/DromvelFeeder.log" 2>&1 &
  pids+=($!)
  wait_for "$here/DromvelFeeder.log" "Connection Ok!" || fail "installed DromvelFeeder did not connect"
}

expect_output() {  # expect_output PATTERN COMMAND... (which must end with 0 within 30 s)
  local pattern=$1 out
  shift
  out=$(timeout 30 "$@" 2>&1) || fail "$* ended with $?: $out"
  grep -q -- "$pattern" <<<"$out" || fail "$*: no \"$pattern\" in: $out"
  echo "$out"
}

[ "$check" = prefix ] || [ -d "$prefix" ] || fail "no installed tree in $prefix (the prefix check makes it)"
rm -rf "$here"
mkdir -p "$here"

case $check in
prefix)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >"$here/install.log" || { cat "$here/install.log"; fail "install"; }
  for lib in DromvelMem QebMem Plexen DromvelQeb; do
    for f in "lib$lib.so.$version" "lib$lib.so.1" "lib$lib.so"; do
      [ -e "$prefix/lib/$f" ] || fail "missing lib/$f"
    done
    out=$(readelf -d "$prefix/lib/lib$lib.so.$version") || fail "readelf lib$lib"
    grep -q "SONAME.*\[lib$lib.so.1\]" <<<"$out" || fail "lib$lib: soname"
  done
  # Each library still exports its names under its own version node.
  for pair in DromvelMem:DROMVELMEM_1 QebMem:QEBMEM_1 Plexen:PLEXEN_1 DromvelQeb:DROMVELQEB_1 DromvelQeb:DROMVELQEB_1.1 DromvelQeb:DROMVELQEB_1.2; do
    out=$(objdump -T "$prefix/lib/lib${pair%%:*}.so.1") || fail "objdump lib${pair%%:*}"
    grep -q " ${pair#*:} " <<<"$out" || fail "lib${pair%%:*}: no ${pair#*:} symbols"
  done
  for f in include/dromvel-qeb/dromvel_mem.h include/dromvel-qeb/qeb_mem.h include/dromvel-qeb/plexen.h \
           include/dromvel-qeb/dromvel_qeb.h include/dromvel-qeb/dromvel_qeb.hpp \
           lib/cmake/DromvelQeb/DromvelQebConfig.cmake lib/cmake/DromvelQeb/DromvelQebConfigVersion.cmake \
           lib/cmake/DromvelQeb/DromvelQebTargets.cmake lib/pkgconfig/dromvelmem.pc lib/pkgconfig/qebmem.pc \
           lib/pkgconfig/dromvelqeb.pc bin/DromvelFeeder bin/QebFeeder bin/dromvel_viewer bin/qeb_snapshot \
           bin/live_view bin/robot_simulator bin/camera_simulator \
           share/dromvel-qeb/qebclient.config share/doc/dromvel-qeb/systemd/dromvel-feeder.service \
           share/doc/dromvel-qeb/systemd/qeb-feeder.service share/doc/dromvel-qeb/logrotate/qeb-feeder; do
    [ -e "$prefix/$f" ] || fail "missing $f"
  done
  # The DDS bridge, where the build had Cyclone DDS to make it.
  if [ -e "$build/bin/dds_bridge" ]; then
    [ -e "$prefix/bin/dds_bridge" ] || fail "missing bin/dds_bridge"
  fi
  # Each header stands alone on the include path the targets and .pc files give.
  for h in dromvel_mem.h qeb_mem.h plexen.h dromvel_qeb.h; do
    echo "#include <$h>" | cc -fsyntax-only -Wall -Werror -I "$prefix/include/dromvel-qeb" -x c - || fail "$h alone (C)"
  done
  echo "#include <dromvel_qeb.hpp>" | c++ -std=c++17 -fsyntax-only -Wall -Werror -I "$prefix/include/dromvel-qeb" -x c++ - \
    || fail "dromvel_qeb.hpp alone"
  # The installed programs find the installed libraries by themselves.
  out=$(LD_LIBRARY_PATH='' ldd "$prefix/bin/DromvelFeeder") || fail "ldd DromvelFeeder"
  grep -q "$prefix/bin/../lib/libDromvelMem.so.1" <<<"$out" \
    || fail "DromvelFeeder does not load the installed libDromvelMem: $out"
  # The units start the installed programs and name no private address.
  for unit in dromvel-feeder qeb-feeder; do
    file=$prefix/share/doc/dromvel-qeb/systemd/$unit.service
    grep -q "^ExecStart=$prefix/bin/" "$file" || fail "$unit: ExecStart does not name $prefix/bin"
    grep -q "^StandardInput=null" "$file" || fail "$unit: has a terminal"
    ! grep -Eq '(^|[^0-9])(10|192\.168|172\.(1[6-9]|2[0-9]|3[01]))\.[0-9]+\.[0-9]+' "$file" \
      || fail "$unit names a private address"
  done
  if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify "$prefix"/share/doc/dromvel-qeb/systemd/*.service 2>&1) || fail "units: $out"
    [ -z "$out" ] || fail "systemd-analyze verify finds fault with the units: $out"
  fi
  echo "installed tree complete in $prefix"
  ;;

cmake)
  need ninja
  for project in "$source_dir/tests/install/outside_project" "$source_dir/examples/consumers"; do
    name=$(basename "$project")
    cmake -S "$project" -B "$here/$name" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$here/$name.log" 2>&1 \
      && cmake --build "$here/$name" >>"$here/$name.log" 2>&1 || { cat "$here/$name.log"; fail "building $name"; }
  done
  start_robot
  expect_output "dromvel_qeb: robot sample frame" "$here/outside_project/uses_all" --sample
  out=$(expect_output "^frame " "$here/consumers/watch_robot" 3)
  [ "$(grep -c '^frame ' <<<"$out")" = 3 ] || fail "watch_robot 3 printed: $out"
  echo "outside CMake projects built against $prefix and ran"
  ;;

pkgconfig)
  need pkg-config
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [ "$(pkg-config --modversion dromvelqeb)" = "$version" ] || fail "dromvelqeb version $(pkg-config --modversion dromvelqeb)"
  # shellcheck disable=SC2046  # the flags are words
  cc -o "$here/uses_all" "$source_dir/tests/install/outside_project/uses_all.c" \
    $(pkg-config --cflags --libs dromvelqeb dromvelmem qebmem) \
    -Wl,-rpath,"$(pkg-config --variable=libdir dromvelqeb)" || fail "compiling with pkg-config's flags"
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$here/watch_camera" "$source_dir/examples/consumers/watch_camera.cpp" \
    $(pkg-config --cflags --libs dromvelqeb) -Wl,-rpath,"$(pkg-config --variable=libdir dromvelqeb)" \
    || fail "compiling the C++ example with pkg-config's flags"
  start_robot
  expect_output "dromvel_qeb: robot sample frame" "$here/uses_all" --sample
  # No camera producer runs (the camera lock keeps them away): the C++
  # example says that it waits for one, and goes on waiting.
  exec 9>/tmp/qeb_block.test-lock
  flock 9
  status=0
  out=$(timeout 10 "$here/watch_camera" 1 2>&1) || status=$?
  [ "$status" = 124 ] && grep -q "waiting for the camera block to appear" <<<"$out" || fail "watch_camera ($status): $out"
  echo "pkg-config builds against $prefix ran"
  ;;

python)
  python3 -c "import venv, ensurepip" 2>/dev/null || skip "python3 has no venv module"
  python3 -m venv "$here/venv"
  PYTHONDONTWRITEBYTECODE=1 "$here/venv/bin/pip" install --no-index --no-cache-dir "$source_dir/python" \
    >"$here/pip.log" 2>&1 || { cat "$here/pip.log"; fail "pip install"; }
  start_robot
  read_sample='
import dromvel_qeb, sys
assert dromvel_qeb.__file__.startswith(sys.prefix), dromvel_qeb.__file__
with dromvel_qeb.RobotBlock() as robot:
    sample = robot.wait(timeout=3.0)
    print("sample", sample.frame_id, sample.irLeft, robot.producer_alive)'
  # From outside the source tree: once through the system loader (the
  # library folder on its path, as after an install to /usr/local), once
  # through DROMVEL_QEB_LIB_DIR.
  cd "$here"
  expect_output "^sample [0-9]* [0-9]* True" env -u DROMVEL_QEB_LIB_DIR LD_LIBRARY_PATH="$prefix/lib" \
    "$here/venv/bin/python" -c "$read_sample"
  expect_output "^sample [0-9]* [0-9]* True" env DROMVEL_QEB_LIB_DIR="$prefix/lib" \
    "$here/venv/bin/python" -c "$read_sample"
  expect_output "LibraryNotFound" env DROMVEL_QEB_LIB_DIR="$here" "$here/venv/bin/python" -c '
import dromvel_qeb
try:
    dromvel_qeb.RobotBlock()
except dromvel_qeb.LibraryNotFound as error:
    print("LibraryNotFound:", error)'
  echo "the Python package works from a virtual environment"
  ;;

fetch)
  need ninja
  cmake -S "$source_dir/tests/install/fetch_project" -B "$here/build" -G Ninja -DDQ_SOURCE_DIR="$source_dir" \
    >"$here/configure.log" 2>&1 || { cat "$here/configure.log"; fail "configure"; }
  cmake --build "$here/build" >"$here/build.log" 2>&1 || { cat "$here/build.log"; fail "build"; }
  targets=$(ninja -C "$here/build" -t targets all | cut -d: -f1)
  extra=$(grep -E '(^|/)(bin/)?[^/]*(_tests?|bench_[^/]*|fuzz_[^/]*|DromvelFeeder|QebFeeder|robot_simulator)$' \
    <<<"$targets" || true)
  [ -z "$extra" ] || fail "builds more than the libraries: $extra"
  grep -q "libDromvelQeb.so" <<<"$targets" || fail "no libDromvelQeb among: $targets"
  ! grep -Eq '^(GTest|benchmark)_DIR:' "$here/build/CMakeCache.txt" || fail "looked for GoogleTest or benchmark"
  [ "$(ctest --test-dir "$here/build" -N | grep -c 'Test *#')" = 0 ] || fail "registers tests"
  expect_output "dromvel_qeb $version" "$here/build/uses_all"
  echo "the tree builds inside another project: libraries only"
  ;;

*)
  fail "unknown check $check"
  ;;
esac

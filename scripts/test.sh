#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the plain
# build, then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# the threaded tests under ThreadSanitizer, the Windows build under Wine, the
# Debian packages (built, installed, used and purged), and each fuzzer for
# two minutes.
# Fails on any failing test or any sanitizer report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/install-deps.sh"
jobs=$(nproc)

# A failing stage does not hide the ones after it; the run fails at the end.
failed=0
stage_start=$SECONDS
stage_done() { echo "-- $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

echo "== build and test"
# Tests and benchmarks on, also in a tree that the demo configured without them.
# Without the plain build nothing after it can run.
"$top/scripts/build.sh" "$top/build" -DBUILD_TESTING=ON -DDQ_BENCHMARKS=ON
ctest --test-dir "$top/build" -j "$jobs" --output-on-failure --timeout 300 || failed=1

# Sanitizer runs. Every report stops the process that made it and is also
# written under the tree's sanitizer-logs/, so that a report from a child
# process fails the run even when its test does not look at the child's end.
# The sanitizers slow the programs down several times, which can push a
# timing check just past its bound: a failed test gets one more try, while
# a sanitizer report from any try still fails the run.
sanitizer_run() {  # sanitizer_run NAME BUILD_DIR CTEST_ARGS...
  local name=$1 dir=$2
  shift 2
  local logs="$dir/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  local common="halt_on_error=1:abort_on_error=1:exitcode=66:log_path=$logs/report"
  local status=0
  ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1" \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 --repeat until-pass:2 "$@" || status=1
  if compgen -G "$logs/report*" >/dev/null; then
    echo "*** $name: sanitizer reports:"
    cat "$logs"/report*
    status=1
  fi
  return $status
}

# Tests that load our libraries into a program built without the sanitizers
# (Python's ctypes) cannot run in the sanitizer trees: they carry the label
# no_sanitizer.

stage_done "plain build and test"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole suite"
"$top/scripts/build.sh" "$top/build-asan" -DDQ_SANITIZE=address,undefined -DDQ_BENCHMARKS=OFF &&
  sanitizer_run asan "$top/build-asan" -LE no_sanitizer || failed=1
stage_done "asan"

# The consumer library (handles shared by threads), the camera producer's
# tests (its three threads, the stream client against
# a threaded fake camera), the robot link's tests (a threaded fake robot)
# and live_view's (its block threads and stream workers).
tsan_tests='^(consumer_library_test|frame_cutter_test|stream_client_test|streaming_loop\..*|qeb_feeder_test|robot_link_tests|live_view\..*)$'
echo "== ThreadSanitizer: threaded tests"
"$top/scripts/build.sh" "$top/build-tsan" -DDQ_SANITIZE=thread -DDQ_BENCHMARKS=OFF &&
  sanitizer_run tsan "$top/build-tsan" -R "$tsan_tests" -LE no_sanitizer || failed=1
stage_done "tsan"

# Soak: both producers and two consumers. On the plain build its memory and
# descriptor figures are the program's own; on the ASan build it looks for
# sanitizer reports, while the allocator's quarantine (which keeps freed
# memory, such as each trace line's FILE, out of use on purpose) makes
# resident memory grow by design, so the growth bound is wide there.
echo "== soak: both producers and two consumers, 60 s"
"$top/scripts/soak.sh" 60 "$top/build" || failed=1
echo "== soak under ASan+UBSan, 60 s"
ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1" SOAK_RSS_TOLERANCE_KB=65536 \
  "$top/scripts/soak.sh" 60 "$top/build-asan" || failed=1
stage_done "soak"

# The Windows build (mingw-w64, installed when missing) with its tests under
# Wine, against the plain build's simulators.
echo "== Windows build, tests under Wine"
"$top/scripts/test-windows.sh" "$top/build/bin" || failed=1
stage_done "windows"

# The Debian packages: built, checked by lintian, installed, used as a lab
# would, purged.
echo "== Debian packages: build, lintian, install, use, purge"
"$top/scripts/test-debs.sh" "$top/build/bin" || failed=1
stage_done "debian packages"

# Long enough to find what short runs do not (a ten-minute run found a
# parser over-read); the corpus grows from run to run in build-fuzz/.
echo "== fuzzers, ${FUZZ_SECONDS:-120} s each"
"$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-120}" || failed=1
stage_done "fuzzers"
[ $failed = 0 ] && echo "== every stage passed" || echo "*** at least one stage failed (see above)"
exit $failed

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while:
# scripts/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR] (default 120 seconds,
# build-fuzz). Each target's corpus lives in BUILD_DIR/fuzz-corpus/<target>
# and grows from run to run; the committed seeds (fuzz/corpus/<target>) are
# added to it before each run. Fails on any crash, sanitizer report or broken
# check; the input that did it is left in BUILD_DIR/fuzz-runs/<target>/: add
# it to the seeds once it is mended.
# Extra libFuzzer flags may come in FUZZ_FLAGS, e.g. FUZZ_FLAGS="-jobs=2 -workers=2".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
dir=${2:-$top/build-fuzz}
targets=(fuzz_sensor_packet fuzz_frame_cutter fuzz_http_reply fuzz_config_reader)

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DDQ_FUZZ=ON \
  -DDQ_SANITIZE=address,undefined -DDQ_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
ninja -C "$dir" -j "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}

status=0
for t in "${targets[@]}"; do
  run="$dir/fuzz-runs/$t"
  corpus="$dir/fuzz-corpus/$t"
  # The committed seeds stay as they are; new inputs go to the kept corpus.
  rm -rf "$run" && mkdir -p "$run" "$corpus"
  cp -n "$top/fuzz/corpus/$t/"* "$corpus/"
  flags=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$run/")
  [ -f "$top/fuzz/$t.dict" ] && flags+=(-dict="$top/fuzz/$t.dict")
  echo "== $t for ${seconds}s"
  # shellcheck disable=SC2086
  if ! (cd "$run" && "$dir/bin/$t" "${flags[@]}" ${FUZZ_FLAGS:-} "$corpus" >"$run/log" 2>&1); then
    echo "*** $t failed; log: $run/log"
    tail -n 40 "$run/log"
    ls "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* 2>/dev/null || true
    status=1
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$run/log" | tr '\n' ' '
    echo
  fi
done
exit $status

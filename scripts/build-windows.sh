#!/bin/sh
# Cross-builds the Windows side into build-windows/ (or the folder given):
# bin/ holds the .exe programs and tests and the DLLs, lib/ the DLLs'
# import libraries. Installs mingw-w64, Wine and TinyXML for Windows first
# when missing.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/build-windows}
"$repo/scripts/install-windows-deps.sh" "$out/deps"
cmake -S "$repo" -B "$out" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DDQ_WINDOWS_DEPS="$out/deps/prefix" >/dev/null
cmake --build "$out" -j "${BUILD_JOBS:-2}"

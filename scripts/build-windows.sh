#!/bin/sh
# build-windows.sh [OUT64 [OUT32]]
# Cross-builds the Windows side in both widths: 64-bit into build-windows/
# and 32-bit into build-windows-x86/ (or the folders given). In each, bin/
# holds the .exe programs and tests and the DLLs, lib/ the DLLs' import
# libraries (.dll.a for mingw-w64, .lib for Microsoft's linker), and the
# folder itself dromvel-qeb-<version>-win64.zip or -win32.zip. Installs
# mingw-w64, Wine and TinyXML for Windows first when missing.
# DQ_WINDOWS_WIDTHS="64" (or "32") builds one width only.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
out64=${1:-$repo/build-windows}
out32=${2:-$repo/build-windows-x86}

build() { # OUT WIDTH TOOLCHAIN
    "$repo/scripts/install-windows-deps.sh" "$1/deps" "$2"
    cmake -S "$repo" -B "$1" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$3" \
        -DCMAKE_BUILD_TYPE=Release \
        -DDQ_WINDOWS_DEPS="$1/deps/prefix" >/dev/null
    cmake --build "$1" -j "${BUILD_JOBS:-2}"
}

for width in ${DQ_WINDOWS_WIDTHS:-64 32}; do
    case $width in
    64) build "$out64" x86_64 mingw-w64.cmake ;;
    32) build "$out32" i686 mingw-w64-i686.cmake ;;
    *) echo "build-windows.sh: DQ_WINDOWS_WIDTHS takes 64 and 32, not $width"; exit 1 ;;
    esac
done

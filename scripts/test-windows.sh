#!/bin/sh
# The Windows stage: installs mingw-w64 and Wine when missing, cross-builds
# both widths (build-windows/, build-windows-x86/) and runs the 64-bit
# tests under Wine, against the simulators of the Linux build whose bin/ is
# given (default build/bin). Then the 32-bit stage: 32-bit Wine (through
# qemu-i386 where the kernel cannot run 32-bit programs; see
# scripts/install-wine32.sh), the 32-bit build's static checks, and one
# long-lived 32-bit test driver for the cases across widths, the ZIPs and
# the Visual Studio consumers. DQ_WINDOWS_WIDTHS="64" skips the 32-bit
# stage.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
linux_bin=${1:-$repo/build/bin}
out=$repo/build-windows
out32=$repo/build-windows-x86
widths=${DQ_WINDOWS_WIDTHS:-64 32}
for tool in robot_simulator camera_simulator; do
    [ -x "$linux_bin/$tool" ] || { echo "no $linux_bin/$tool: build the Linux tree first"; exit 1; }
done
with32=no
case " $widths " in *" 32 "*) with32=yes ;; esac
# 32-bit Wine first: the 64-bit stage's prefix then boots with both widths
# once, and the 32-bit stage keeps it.
[ $with32 = no ] || "$repo/scripts/install-wine32.sh"
# The 32-bit stage needs the 64-bit build too.
DQ_WINDOWS_WIDTHS="64 ${widths#64}" "$repo/scripts/build-windows.sh" "$out" "$out32"
cmake -DDQ_LINUX_BIN="$linux_bin" "$out" >/dev/null
ctest --test-dir "$out" -j 2 --output-on-failure --timeout 300
[ $with32 = yes ] || exit 0

echo "32-bit Windows stage"
cmake -DDQ_LINUX_BIN="$linux_bin" -DDQ_OTHER_BIN="$out/bin" -DDQ_WINEPREFIX="$out/wine-prefix" \
    -DDQ_REUSE_PREFIX=ON "$out32" >/dev/null
# Each 32-bit process start under emulation takes up to a minute: only the
# static checks and the one driver.
ctest --test-dir "$out32" -j 2 --output-on-failure --timeout 900 \
    -R '^(wine\.session_(start|stop)|windows\.(exports\..*|imports|header\..*|cross_width))$'

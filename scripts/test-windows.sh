#!/bin/sh
# The Windows stage: installs mingw-w64 and Wine when missing, cross-builds
# into build-windows/ and runs its tests under Wine, against the simulators
# of the Linux build whose bin/ is given (default build/bin).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
linux_bin=${1:-$repo/build/bin}
out=$repo/build-windows
for tool in robot_simulator camera_simulator; do
    [ -x "$linux_bin/$tool" ] || { echo "no $linux_bin/$tool: build the Linux tree first"; exit 1; }
done
"$repo/scripts/build-windows.sh" "$out"
cmake -DDQ_LINUX_BIN="$linux_bin" "$out" >/dev/null
ctest --test-dir "$out" -j 2 --output-on-failure --timeout 300

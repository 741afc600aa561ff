#!/usr/bin/env bash
# Builds the Debian packages (debian/) with dpkg-buildpackage from a copy of
# the tracked sources, and checks them with lintian:
#   scripts/build-debs.sh [OUT_DIR]     (default build-deb/)
# OUT_DIR gets the .deb files, the .changes and .buildinfo and lintian.log.
# Fails when the build fails or lintian reports an error or a warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$top/scripts/install-deps.sh" deb

# dpkg-buildpackage writes next to the source folder: build in a folder of
# our own, from the tracked files as they are in the working tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dromvel-qeb"
(cd "$top" && git ls-files -z | xargs -0 tar -c --no-recursion -f -) | tar -x -C "$work/dromvel-qeb"

echo "== dpkg-buildpackage (log: $out/build.log)"
if ! (cd "$work/dromvel-qeb" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  echo "*** dpkg-buildpackage failed (whole log: $out/build.log)"
  exit 1
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
shopt -s nullglob
mv "$work"/*.ddeb "$out"/ 2>/dev/null || true

echo "== lintian"
status=0
lintian --fail-on error,warning --info --display-info "$out"/*.changes >"$out/lintian.log" 2>&1 || status=$?
cat "$out/lintian.log"
if [ $status -ne 0 ]; then
  echo "*** lintian reports errors or warnings (or failed, status $status)"
  exit 1
fi
echo "== packages in $out:"
(cd "$out" && ls -1 ./*.deb)

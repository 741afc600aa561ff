#!/bin/sh
# install-windows-deps.sh [DEPS [x86_64|i686]]
# Installs what the Windows build of one width needs: Debian's mingw-w64
# (posix threads) and Wine when missing, then builds TinyXML 2.6 for that
# width from Debian's own source package (TIXML_USE_STL, as Debian builds
# it) into DEPS/prefix (default build-windows/deps, 64-bit). GoogleTest is
# built by the Windows build itself from /usr/src/googletest.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$repo/build-windows/deps}
width=${2:-x86_64}
case $width in
x86_64) compilers="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix" ;;
i686) compilers="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix" ;;
*) echo "install-windows-deps.sh: unknown width $width (x86_64 or i686)"; exit 1 ;;
esac
cross=$width-w64-mingw32

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

need=""
command -v $cross-g++-posix >/dev/null 2>&1 || need="$need $compilers mingw-w64-tools"
# The import libraries for Visual Studio (llvm-dlltool) and the test that
# links a consumer with Microsoft's rules (clang-cl, lld-link).
command -v llvm-dlltool >/dev/null 2>&1 || need="$need llvm"
{ command -v clang-cl || command -v clang-cl-14; } >/dev/null 2>&1 || need="$need clang"
command -v lld-link >/dev/null 2>&1 || need="$need lld"
command -v zip >/dev/null 2>&1 || need="$need zip"
command -v unzip >/dev/null 2>&1 || need="$need unzip"
[ -x /usr/lib/wine/wine64 ] || need="$need wine64 wine"
command -v dpkg-source >/dev/null 2>&1 || need="$need dpkg-dev"
[ -d /usr/src/googletest ] || need="$need googletest"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
if [ -n "$need" ]; then
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $need
fi

lib=$deps/prefix/lib/libtinyxml.a
[ -f "$lib" ] && exit 0

# A deb-src entry for the archive the machine already uses, so that the
# source is the one Debian builds its own libtinyxml from.
if ! apt-get source --print-uris tinyxml >/dev/null 2>&1; then
    list=/etc/apt/sources.list.d/dromvel-qeb-src.sources
    uris=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d' ' -f2)
    suites=$(grep -h '^Suites:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d' ' -f2-)
    if [ -z "$uris" ]; then
        set -- $(grep -h '^deb ' /etc/apt/sources.list | head -1)
        uris=$2
        suites=$3
    fi
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uris" "$suites" | as_root tee "$list" >/dev/null
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

src=$deps/src
rm -rf "$src"
mkdir -p "$src" "$deps/prefix/lib" "$deps/prefix/include"
(cd "$src" && apt-get source -qq tinyxml >/dev/null)
dir=$(find "$src" -maxdepth 1 -type d -name 'tinyxml-*' | head -1)
# The three sources Debian's packaging compiles into its library.
objs=""
for f in tinyxml tinyxmlerror tinyxmlparser; do
    $cross-g++-posix -O2 -DTIXML_USE_STL -c "$dir/$f.cpp" -o "$src/$f.o"
    objs="$objs $src/$f.o"
done
$cross-ar rcs "$lib" $objs
cp "$dir/tinyxml.h" "$dir/tinystr.h" "$deps/prefix/include/"
echo "TinyXML for Windows: $lib"

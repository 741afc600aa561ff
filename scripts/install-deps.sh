#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config python3 libtinyxml-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
          python3-pytest python3-venv)
# live_view's HTTP library, its page test's browser, and the benchmark's client.
packages+=(libcpp-httplib-dev chromium curl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null

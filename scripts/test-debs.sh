#!/usr/bin/env bash
# The Debian packages as a lab's administrator and users meet them:
#   scripts/test-debs.sh [SIMULATOR_BIN_DIR]
# builds them (scripts/build-debs.sh, lintian included), installs them on this
# machine, checks what each one holds, builds an outside C consumer through
# pkg-config and an outside C++ consumer through the CMake package, imports
# the Python package from the system's Python, starts DromvelFeeder as its
# unit would (as the system user, with the unit's environment file and
# command line; there is no systemd here), reads the block as a member of the
# group dromvel-qeb and is refused as a stranger, then purges the packages
# and checks that nothing of them is left.
#
# It installs and purges the packages dromvel-qeb, libdromvelqeb1,
# libdromvelqeb-dev and python3-dromvel-qeb: run it where they may go.
# The robot simulator comes from SIMULATOR_BIN_DIR (default build/bin).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sim_bin=${1:-$top/build/bin}
out=$top/build-deb
work=$out/check
packages=(dromvel-qeb libdromvelqeb1 libdromvelqeb-dev python3-dromvel-qeb)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
python=/usr/bin/python3  # the system's, not one on PATH

fail() { echo "FAIL: $*"; exit 1; }

pids=()
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1
}
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ "${installed:-0}" = 1 ] && { purge || cat "$work/purge.log"; }
  [ -n "${stranger:-}" ] && userdel "$stranger" 2>/dev/null
  return 0
}
trap cleanup EXIT

wait_for() {  # wait_for FILE TEXT: up to 30 s
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "--- $1:"; cat "$1"; return 1
}

[ "$(id -u)" = 0 ] || fail "installing packages needs root"
[ -x "$sim_bin/robot_simulator" ] || fail "no robot_simulator in $sim_bin (build the tree first)"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ] \
    || fail "$p is installed already; this check installs and purges it, so remove it first"
done

"$top/scripts/build-debs.sh" "$out"
rm -rf "$work" && mkdir -p "$work"
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)

echo "== what each package holds"
# package: files it must hold (a trailing / is a folder)
expect() {
  case $1 in
  libdromvelqeb1) for l in DromvelMem QebMem Plexen DromvelQeb; do echo "/usr/lib/$multiarch/lib$l.so.1"; done ;;
  libdromvelqeb-dev)
    for h in dromvel_mem.h qeb_mem.h plexen.h dromvel_qeb.h dromvel_qeb.hpp; do echo "/usr/include/dromvel-qeb/$h"; done
    for l in DromvelMem QebMem Plexen DromvelQeb; do echo "/usr/lib/$multiarch/lib$l.so"; done
    echo "/usr/lib/$multiarch/cmake/DromvelQeb/DromvelQebConfig.cmake"
    for pc in dromvelqeb dromvelmem qebmem; do echo "/usr/lib/$multiarch/pkgconfig/$pc.pc"; done ;;
  dromvel-qeb)
    for p in DromvelFeeder QebFeeder dromvel_viewer qeb_snapshot live_view dds_bridge robot_simulator camera_simulator; do
      echo "/usr/bin/$p"; echo "/usr/share/man/man1/$p.1.gz"
    done
    echo /lib/systemd/system/dromvel-feeder.service /lib/systemd/system/qeb-feeder.service
    echo /etc/dromvel-qeb/qebclient.config /etc/dromvel-qeb/dromvel-feeder.env /etc/logrotate.d/dromvel-qeb
    echo /usr/share/doc/dromvel-qeb/copyright ;;
  python3-dromvel-qeb) echo /usr/lib/python3/dist-packages/dromvel_qeb/__init__.py ;;
  esac
}
for p in "${packages[@]}"; do
  deb=$out/${p}_${version}_$([ "$p" = python3-dromvel-qeb ] && echo all || dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $deb"
  listing=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')
  for f in $(expect "$p"); do
    grep -qx -- "$f" <<<"$listing" || fail "$p lacks $f"
  done
  # Libraries only in libdromvelqeb1, headers only in -dev, programs only in dromvel-qeb.
  case $p in
  libdromvelqeb1) ! grep -E '^/usr/(include|bin)/.' <<<"$listing" || fail "$p holds headers or programs" ;;
  dromvel-qeb) ! grep -E '^/usr/(include/.|lib/.*\.so)' <<<"$listing" || fail "$p holds headers or libraries" ;;
  esac
done
conffiles=$(dpkg-deb -I "$out/dromvel-qeb_${version}_$(dpkg --print-architecture).deb" conffiles)
for f in /etc/dromvel-qeb/qebclient.config /etc/dromvel-qeb/dromvel-feeder.env /etc/logrotate.d/dromvel-qeb; do
  grep -qx "$f" <<<"$conffiles" || fail "$f is not a conffile: $conffiles"
done

echo "== install"
installed=1
debs=()
for p in "${packages[@]}"; do debs+=("$out/${p}_${version}_"*.deb); done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${debs[@]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
getent passwd dromvel-qeb >/dev/null || fail "no system user dromvel-qeb"
getent group dromvel-qeb >/dev/null || fail "no group dromvel-qeb"
[ "$(id -gn dromvel-qeb)" = dromvel-qeb ] || fail "dromvel-qeb's group is $(id -gn dromvel-qeb)"
[ "$(id -u dromvel-qeb)" -lt 1000 ] || fail "dromvel-qeb is not a system user"
# Enabled the Debian way (started only once the administrator has set them up).
for unit in dromvel-feeder qeb-feeder; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit is not enabled"
done
for lib in /usr/lib/"$multiarch"/lib{DromvelMem,QebMem,Plexen,DromvelQeb}.so.1 /usr/bin/QebFeeder; do
  out_d=$(readelf -d "$lib")
  ! grep -E 'RUNPATH|RPATH' <<<"$out_d" || fail "$lib has a run path"
done
# Stripped: the debug information is in the -dbgsym packages.
for p in /usr/bin/DromvelFeeder /usr/bin/QebFeeder /usr/lib/"$multiarch"/libDromvelQeb.so.1; do
  sections=$(readelf -S -W "$p")
  ! grep -E '\.(symtab|debug_info) ' <<<"$sections" || fail "$p is not stripped"
done
if command -v systemd-analyze >/dev/null; then
  out_v=$(systemd-analyze verify /lib/systemd/system/dromvel-feeder.service /lib/systemd/system/qeb-feeder.service 2>&1) \
    || fail "systemd-analyze: $out_v"
fi
if command -v logrotate >/dev/null; then
  out_l=$(logrotate --debug /etc/logrotate.d/dromvel-qeb 2>&1) || fail "logrotate: $out_l"
fi
man_page=$(zcat /usr/share/man/man1/DromvelFeeder.1.gz)
grep -q -- 'reconnect' <<<"$man_page" || fail "the manual page of DromvelFeeder lacks its options"

echo "== the robot producer as its unit starts it"
"$sim_bin/robot_simulator" --port 0 >"$work/robot_simulator.log" 2>&1 &
pids+=($!)
wait_for "$work/robot_simulator.log" "listening on port [0-9]" || fail "robot_simulator did not start"
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p;T;q' "$work/robot_simulator.log")
unit=/lib/systemd/system/dromvel-feeder.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
# The unit's environment file, but the simulator's free port in place of
# the shipped one; systemd splits $VAR into words and keeps ${VAR} whole,
# as the shell does here for these plain values.
(
  set -a
  # shellcheck disable=SC1091
  . /etc/dromvel-qeb/dromvel-feeder.env
  ROBOT_PORT=$port
  set +a
  eval "set -- $exec_start"
  # As systemd does for User=: the program itself runs as the user (no
  # process in between), so that SIGTERM reaches it as its KillSignal would.
  exec setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
) >"$work/DromvelFeeder.log" 2>&1 &
pids+=($!)
feeder=$!
# It runs quiet: the block's first sample shows it connected.
member_read() {  # member_read UID COMMAND...: as UID, a member of dromvel-qeb only
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --groups="$(getent group dromvel-qeb | cut -d: -f3)" -- "$@"
}
nobody=$(id -u nobody)
for _ in $(seq 300); do
  member_read "$nobody" /usr/bin/dromvel_viewer --once >"$work/viewer.log" 2>&1 && break
  kill -0 "$feeder" 2>/dev/null || { cat "$work/DromvelFeeder.log"; fail "DromvelFeeder ended"; }
  sleep 0.1
done
grep -q 'frame' "$work/viewer.log" || { cat "$work/viewer.log" "$work/DromvelFeeder.log"; fail "a member of dromvel-qeb cannot read the robot block"; }
owner=$(stat -c %U:%G /dev/shm/DromvelSharedMemoryFile)
[ "$owner" = dromvel-qeb:dromvel-qeb ] || fail "the block belongs to $owner"
out_p=$(member_read "$nobody" "$python" -c '
import dromvel_qeb
with dromvel_qeb.RobotBlock() as robot:
    sample = robot.wait(timeout=30.0)
    print("sample", sample.frame_id, robot.producer_alive, dromvel_qeb.__file__)') || fail "Python as a member: $out_p"
grep -q "^sample [0-9]* True /usr/lib/python3/dist-packages/dromvel_qeb/" <<<"$out_p" || fail "Python as a member: $out_p"
# A user outside the group is told why, not shown the block.
stranger=dqdeb$$
useradd --system --no-create-home --shell /usr/sbin/nologin "$stranger"
status=0
out_n=$(runuser -u "$stranger" -- /usr/bin/dromvel_viewer --once 2>&1) || status=$?
[ "$status" != 0 ] && grep -qi 'not allowed' <<<"$out_n" || fail "a stranger ($status): $out_n"

echo "== outside consumers against the installed packages"
# pkg-config: plain system flags, no ../ and no folders beyond the headers'.
flags=$(pkg-config --cflags --libs dromvelqeb dromvelmem qebmem)
[[ $flags == *-I/usr/include/dromvel-qeb\ * && $flags != *..* && $flags != *-L* ]] || fail "pkg-config says: $flags"
# shellcheck disable=SC2086
cc -Wall -Werror -o "$work/uses_all" "$top/tests/install/outside_project/uses_all.c" $flags || fail "pkg-config build"
out_c=$(member_read "$nobody" "$work/uses_all" --sample 2>&1) || fail "the pkg-config consumer: $out_c"
grep -q "dromvel_qeb: robot sample frame" <<<"$out_c" || fail "the pkg-config consumer: $out_c"
cmake -S "$top/examples/consumers" -B "$work/consumers" -G Ninja >"$work/cmake.log" 2>&1 \
  && cmake --build "$work/consumers" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake consumers"; }
out_r=$(member_read "$nobody" "$work/consumers/watch_robot" 3 2>&1) || fail "the CMake C consumer: $out_r"
[ "$(grep -c '^frame ' <<<"$out_r")" = 3 ] || fail "the CMake C consumer: $out_r"
# The C++ one: no camera producer runs; it says that it waits for one.
status=0
out_k=$(timeout 10 "$work/consumers/watch_camera" 1 2>&1) || status=$?
[ "$status" = 124 ] && grep -q "waiting for the camera block to appear" <<<"$out_k" \
  || fail "the CMake C++ consumer ($status): $out_k"

kill -TERM "$feeder"
wait "$feeder" || fail "DromvelFeeder did not end with 0 on SIGTERM: $(cat "$work/DromvelFeeder.log")"
[ ! -e /dev/shm/DromvelSharedMemoryFile ] || fail "the robot block stayed after the producer ended"

echo "== purge"
listed=$(for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u)
purge || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=0
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $state in ""|*not-installed) ;; *) fail "$p is still on the machine: $state" ;; esac
done
left=()
while read -r f; do
  [ -d "$f" ] && continue  # shared folders (/usr/bin) stay
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done <<<"$listed"
for f in /etc/dromvel-qeb /var/lib/dromvel-qeb /var/log/dromvel-qeb /usr/include/dromvel-qeb \
         /usr/lib/python3/dist-packages/dromvel_qeb /etc/systemd/system/multi-user.target.wants/dromvel-feeder.service \
         /etc/systemd/system/multi-user.target.wants/qeb-feeder.service; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
[ ${#left[@]} = 0 ] || fail "left after purge: ${left[*]}"
# Debian leaves a package's system user and group in place on purge: files
# elsewhere may still be theirs, and a lab's group membership survives a
# reinstall.
getent passwd dromvel-qeb >/dev/null || fail "the system user went with the purge"
echo "the Debian packages install, serve and purge cleanly"

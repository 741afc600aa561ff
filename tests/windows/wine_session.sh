#!/bin/sh
# wine_session.sh start|stop PREFIX KEEP_ALIVE_EXE [reuse]
# start: a fresh prefix of this run's own, booted once, and a keep-alive
# Windows process (its pid in PREFIX.keepalive) so that every test's Wine
# start finds the server up. With "reuse", a prefix that an earlier stage of
# the same run booted is kept: a boot with 32-bit Wine under emulation takes
# minutes. stop: ends the keep-alive by its pid.
set -eu
action=$1
prefix=$2
pidfile=$prefix.keepalive
here=$(cd "$(dirname "$0")" && pwd)
case $action in
start)
    if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; rm -f "$pidfile"; fi
    if [ "${4:-}" = reuse ] && [ -f "$prefix/system.reg" ]; then
        echo "Wine prefix $prefix kept from the run's earlier stage"
    else
        # A server of an earlier run in this prefix goes away by itself a few
        # seconds after its last program: wait for that before clearing it.
        if [ -d "$prefix" ]; then WINEPREFIX=$prefix timeout 60 /usr/lib/wine/wineserver -w || true; fi
        rm -rf "$prefix"
        DQ_WINEPREFIX=$prefix "$here/wine_run.sh" wineboot --init >/dev/null 2>&1
    fi
    DQ_WINEPREFIX=$prefix "$here/wine_run.sh" "$3" 3600 >/dev/null 2>&1 &
    echo $! >"$pidfile"
    # The keep-alive runs once Wine answers a program.
    DQ_WINEPREFIX=$prefix "$here/wine_run.sh" "$3" 0 >/dev/null 2>&1
    echo "Wine prefix $prefix booted; keep-alive pid $(cat "$pidfile")"
    ;;
stop)
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    fi
    ;;
esac

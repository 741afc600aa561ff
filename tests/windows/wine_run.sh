#!/bin/sh
# Runs a Windows program under Debian's Wine in the test run's own prefix
# (DQ_WINEPREFIX), quietly. ctest uses it as the cross-compiling emulator.
# Wine exits with 53 and no word when a DLL is missing:
# WINEDEBUG=err+module tells which.
export WINEPREFIX="${DQ_WINEPREFIX:?DQ_WINEPREFIX names the Wine prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"

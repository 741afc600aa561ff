#!/bin/sh
# Runs a Windows program under Debian's Wine in the test run's own prefix
# (DQ_WINEPREFIX), quietly. ctest uses it as the cross-compiling emulator.
# Wine exits with 53 and no word when a DLL is missing:
# WINEDEBUG=err+module tells which.
export WINEPREFIX="${DQ_WINEPREFIX:?DQ_WINEPREFIX names the Wine prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# 32-bit Wine run through qemu-i386 (scripts/install-wine32.sh) needs the
# address space reserved, or it cannot map its shared user data; elsewhere
# nothing reads it.
export QEMU_RESERVED_VA="${QEMU_RESERVED_VA:-0xc0000000}"
exec /usr/lib/wine/wine64 "$@"

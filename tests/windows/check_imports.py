#!/usr/bin/env python3
"""check_imports.py OBJDUMP FILE...: each program and DLL imports only
Windows' own DLLs and ours, so it runs on a bare Windows machine (a static
C/C++ runtime: no libstdc++, libgcc or libwinpthread DLL)."""
import re
import subprocess
import sys

WINDOWS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "winmm.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}
OURS = {"dromvelmem.dll", "qebmem.dll", "plexen.dll", "dromvelqeb.dll"}

objdump, files = sys.argv[1], sys.argv[2:]
failed = False
for path in files:
    dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    foreign = sorted(imports - WINDOWS - OURS)
    print(f"{path}: {' '.join(sorted(imports))}")
    if foreign:
        print(f"  needs DLLs that Windows does not have: {foreign}")
        failed = True
sys.exit(1 if failed else 0)

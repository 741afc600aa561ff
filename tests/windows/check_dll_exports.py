#!/usr/bin/env python3
"""check_dll_exports.py OBJDUMP DLL VERSION_SCRIPT [OTHER_OBJDUMP OTHER_DLL]:
the DLL exports exactly the names of the library's export list, undecorated,
and nothing else; with the other width's DLL, so does that one, name for
name the same."""
import re
import subprocess
import sys


def exports(objdump, dll):
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        sys.exit(f"{dll}: no export table")
    found = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
        if not m:
            break
        found.add(m.group(1))
    return found


objdump, dll, script = sys.argv[1:4]
text = open(script).read()
wanted = set()
for section in re.findall(r"global:([^}]*)", text):
    wanted |= set(re.findall(r"[A-Za-z_]\w*", section.split("local:")[0]))
checked = [(objdump, dll)]
if len(sys.argv) == 6:
    checked.append((sys.argv[4], sys.argv[5]))
for tool, library in checked:
    exported = exports(tool, library)
    missing, extra = wanted - exported, exported - wanted
    print(f"{library}: {len(exported)} exports, {len(wanted)} listed")
    if missing or extra:
        sys.exit(f"missing {sorted(missing)}, extra {sorted(extra)}")

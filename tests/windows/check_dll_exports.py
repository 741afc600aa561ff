#!/usr/bin/env python3
"""check_dll_exports.py OBJDUMP DLL VERSION_SCRIPT: the DLL exports exactly
the names of the library's export list, undecorated, and nothing else."""
import re
import subprocess
import sys

objdump, dll, script = sys.argv[1:4]
text = open(script).read()
wanted = set()
for section in re.findall(r"global:([^}]*)", text):
    wanted |= set(re.findall(r"[A-Za-z_]\w*", section.split("local:")[0]))
dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
table = dump.split("[Ordinal/Name Pointer] Table", 1)
if len(table) != 2:
    sys.exit(f"{dll}: no export table")
exported = set()
for line in table[1].splitlines()[1:]:
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
    if not m:
        break
    exported.add(m.group(1))
missing, extra = wanted - exported, exported - wanted
print(f"{dll}: {len(exported)} exports, {len(wanted)} listed")
if missing or extra:
    sys.exit(f"missing {sorted(missing)}, extra {sorted(extra)}")

"""Checks that each shared library exports exactly its functions under its
own version node, and that QebMem's calls into the core are bound to the
core's version node.

    python3 check_exports.py LIBPLEXEN LIBQEBMEM
"""
import subprocess
import sys

PLEXEN = {"create_shared_memory", "init_shared_memory", "copy_data_to_shared_memory", "stop_shared_memory"}
QEBMEM = {"create_qebclient_sm", "attach_qebclient_sm", "copy_qebclient_data_to_sm", "is_qebclient_connected",
          "reset_qebclient_connected", "get_jpeg_length", "get_jpeg_data", "copy_jpeg_data",
          "get_qebclient_frame_id", "get_qebclient_frame_sec"}


def symbols(path, which):
    out = subprocess.run(["nm", "-D", which, "--with-symbol-versions", path], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[-1]:
            names.append(fields[-1])
    return names


def check_exports(path, node, expected):
    defined = [s for s in symbols(path, "--defined-only") if s != node]
    assert sorted(defined) == sorted(f"{n}@@{node}" for n in expected), f"{path} exports {defined}"


def main():
    plexen, qebmem = sys.argv[1], sys.argv[2]
    check_exports(plexen, "PLEXEN_1", PLEXEN)
    check_exports(qebmem, "QEBMEM_1", QEBMEM)
    undefined = symbols(qebmem, "--undefined-only")
    core_calls = [s for s in undefined if s.split("@")[0] in PLEXEN]
    assert core_calls and all(s.endswith("@PLEXEN_1") for s in core_calls), core_calls
    print("exports: as listed")


if __name__ == "__main__":
    main()

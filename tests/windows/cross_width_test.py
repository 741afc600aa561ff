#!/usr/bin/env python3
"""Runs cross_width_test.exe (one width) under Wine against the Linux
simulators, with the other width's bin/ for the programs it starts.

First it unpacks both widths' ZIPs into a fresh folder and builds into
each one's bin/ a C consumer the way a Visual Studio user would: compiled
by clang-cl in Microsoft's mode against the ZIP's include/, linked by
lld-link against the ZIP's .lib files and a kernel32.lib made by
llvm-dlltool, with no C runtime. The driver runs those and the ZIP's own
programs from there.

Usage: cross_width_test.py --wine WINE_RUN --driver EXE --other-bin BIN
       --linux-bin LINUX_BIN --zip ZIP --other-zip ZIP --clang-cl CLANG_CL
       --lld-link LLD_LINK --dlltool LLVM_DLLTOOL --consumer SOURCE
Every process started here is ended by its pid."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# What the consumer imports from kernel32, as stdcall names for 32-bit
# (made with -k: imported undecorated, as kernel32 exports them).
KERNEL32 = {"ExitProcess": 4, "GetStdHandle": 4, "WriteFile": 20}


def run_tool(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit(f"FAIL: {' '.join(argv)}:\n{r.stdout}{r.stderr}")


def unpack_with_consumer(args, zip_path, tmp):
    """Unpacks zip_path into tmp and builds msvc_consumer.exe into its bin/;
    returns the unpacked bin/."""
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(tmp)
        top = z.namelist()[0].split("/")[0]
    root = os.path.join(tmp, top)
    wide = top.endswith("-win64")
    work = os.path.join(tmp, top + "-consumer")
    os.makedirs(work)
    with open(os.path.join(work, "kernel32.def"), "w") as f:
        f.write("LIBRARY kernel32.dll\nEXPORTS\n")
        for name, bytes_ in KERNEL32.items():
            f.write(f"  {name}\n" if wide else f"  {name}@{bytes_}\n")
    run_tool([args.dlltool, "-m", "i386:x86-64" if wide else "i386", *([] if wide else ["-k"]),
              "-d", "kernel32.def", "-l", "kernel32.lib"], work)
    target = "x86_64-pc-windows-msvc" if wide else "i686-pc-windows-msvc"
    run_tool([args.clang_cl, f"--target={target}", "/c", "/O2", "/W4", "/WX", "/GS-", "/Zl", "/std:c11",
              "-I", os.path.join(root, "include"), "/Foconsumer.obj", "--", os.path.abspath(args.consumer)], work)
    lib = os.path.join(root, "lib")
    run_tool([args.lld_link, "/nodefaultlib", "/entry:start", "/subsystem:console", "consumer.obj",
              *(os.path.join(lib, n + ".lib") for n in ("DromvelQeb", "DromvelMem", "QebMem")),
              "kernel32.lib", "/out:" + os.path.join(root, "bin", "msvc_consumer.exe")], work)
    return os.path.join(root, "bin")


def simulator(started, path, tmp):
    log = os.path.join(tmp, os.path.basename(path) + ".log")
    p = subprocess.Popen([path, "--port", "0"], stdin=subprocess.DEVNULL, stdout=open(log, "w"),
                         stderr=subprocess.STDOUT)
    started.append(p)
    deadline = time.time() + 30
    while time.time() < deadline:
        m = re.search(r"listening on port (\d+)", open(log).read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    sys.exit(f"FAIL: {path} did not start: {open(log).read()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--other-bin", required=True)
    parser.add_argument("--linux-bin", required=True)
    for option in ("--zip", "--other-zip", "--clang-cl", "--lld-link", "--dlltool", "--consumer"):
        parser.add_argument(option, required=True)
    args, rest = parser.parse_known_args()
    started = []
    with tempfile.TemporaryDirectory(prefix="dq-cross-width-") as tmp:
        try:
            zip_bin = unpack_with_consumer(args, args.zip, tmp)
            other_zip_bin = unpack_with_consumer(args, args.other_zip, tmp)
            robot_port = simulator(started, os.path.join(args.linux_bin, "robot_simulator"), tmp)
            camera_port = simulator(started, os.path.join(args.linux_bin, "camera_simulator"), tmp)
            config = os.path.join(tmp, "qebclient.config")
            with open(config, "w") as f:
                f.write("<Configuration><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                        f"<ServerTCPPort>{camera_port}</ServerTCPPort><Frequency Mean=\"25\" Warning=\"0.5\" />"
                        "</QebClient></Configuration>\n")
            env = dict(os.environ, DQ_OTHER_BIN=windows_path(args.other_bin), DQ_ROBOT_PORT=str(robot_port),
                       DQ_CAMERA_CONFIG=windows_path(config), DQ_WORK=windows_path(tmp), DQ_ZIP_BIN=windows_path(zip_bin),
                       DQ_OTHER_ZIP_BIN=windows_path(other_zip_bin))
            code = subprocess.run([args.wine, args.driver, *rest], env=env, stdin=subprocess.DEVNULL).returncode
        finally:
            for p in started:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    sys.exit(code)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""examples_usage_test.py BIN_DIR PYTHON_DIR LIB_DIR: the consumer examples
answer --help with their usage and status 0, and arguments they do not
understand with the usage on stderr and status 1, and --version with
the version, before they look for a
block (so no producer is needed)."""
import os
import subprocess
import sys

bin_dir, python_dir, lib_dir, version = sys.argv[1:5]
env = dict(os.environ, PYTHONPATH=python_dir, DROMVEL_QEB_LIB_DIR=lib_dir)
watch_py = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "consumers", "watch.py")
programs = {
    "watch_robot": [os.path.join(bin_dir, "watch_robot")],
    "watch_camera": [os.path.join(bin_dir, "watch_camera")],
    "watch.py": [sys.executable, watch_py],
}
# (program, arguments, status, where the usage goes)
cases = [
    ("watch_robot", ["--help"], 0, "stdout"),
    ("watch_robot", ["abc"], 1, "stderr"),
    ("watch_robot", ["-3"], 1, "stderr"),
    ("watch_robot", ["1", "2"], 1, "stderr"),
    ("watch_camera", ["--help"], 0, "stdout"),
    ("watch_camera", ["5x"], 1, "stderr"),
    ("watch_camera", ["1", "file.jpg", "extra"], 1, "stderr"),
    ("watch.py", ["--help"], 0, "stdout"),
    ("watch.py", ["lidar"], 1, "stderr"),
    ("watch.py", ["robot", "x"], 1, "stderr"),
    ("watch.py", ["camera", "-1"], 1, "stderr"),
]
failures = []
for name, args, status, stream in cases:
    run = subprocess.run(programs[name] + args, env=env, capture_output=True, text=True, timeout=20)
    text = run.stdout if stream == "stdout" else run.stderr
    if run.returncode != status or "usage: " + name not in text:
        failures.append("%s %s: status %d, stdout %r, stderr %r" % (name, " ".join(args), run.returncode,
                                                                    run.stdout[:200], run.stderr[:200]))
for name in programs:
    run = subprocess.run(programs[name] + ["--version"], env=env, capture_output=True, text=True, timeout=20)
    if run.returncode != 0 or run.stdout != "%s %s\n" % (name, version):
        failures.append("%s --version: status %d, stdout %r, stderr %r" % (name, run.returncode, run.stdout[:200],
                                                                         run.stderr[:200]))
for failure in failures:
    print("FAIL:", failure)
print("%d of %d cases pass" % (len(cases) + len(programs) - len(failures), len(cases) + len(programs)))
sys.exit(1 if failures else 0)

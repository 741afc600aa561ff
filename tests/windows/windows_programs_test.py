#!/usr/bin/env python3
"""The Windows programs under Wine, as users run them, against the Linux
simulators over 127.0.0.1 and against each other:

  robot         DromvelFeeder.exe publishes what robot_simulator sends;
                other Windows processes (watch_robot.exe, dromvel_viewer.exe)
                read whole samples;
                the stop file ends the producer with status 0 and the block
                goes with it.
  robot_killed  a second producer refuses while the first publishes; the
                first killed, its block and its writer claim go with it, and
                a new producer publishes again.
  camera        QebFeeder.exe publishes camera_simulator's pictures; other
                Windows processes (watch_camera.exe, qeb_snapshot.exe) save
                whole JPEG pictures; the stop file ends the producer with status 0.
  camera_keys   without a console QebFeeder.exe takes its keys from
                standard input: "q" ends it with status 0.
  output_lines  read through a pipe, each line of DromvelFeeder.exe,
                dromvel_viewer.exe and watch_robot.exe comes while the
                program still runs (a silent robot: few lines, no buffer
                ever fills), and the C runtime reports no invalid parameter.

Usage: windows_programs_test.py --wine WINE_RUN --bin WINDOWS_BIN
       --linux-bin LINUX_BIN CASE
Every process started here is ended by its pid."""
import argparse
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


def fail(message):
    sys.exit(f"FAIL: {message}")


class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, log, env=None, stdin=subprocess.DEVNULL):
        p = subprocess.Popen(argv, stdin=stdin, stdout=open(log, "w"),
                             stderr=subprocess.STDOUT, env=env)
        self.started.append(p)
        return p

    def start_piped(self, argv, errors, env):
        """Starts argv with its output in a pipe (text lines) and its errors
        in the file errors."""
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=open(errors, "w"), env=env, text=True)
        self.started.append(p)
        return p

    def end_all(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait()


def simulator(procs, path, tmp, extra=()):
    log = os.path.join(tmp, os.path.basename(path) + ".log")
    procs.start([path, "--port", "0", *extra], log)
    deadline = time.time() + 10
    while time.time() < deadline:
        m = re.search(r"listening on port (\d+)", open(log).read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    fail(f"{path} did not start: {open(log).read()}")


def run(args, program, *argv, timeout=60, cwd=None):
    r = subprocess.run([args.wine, os.path.join(args.bin, program), *map(str, argv)], capture_output=True,
                       text=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)
    return r.returncode, r.stdout + r.stderr


def wait_for(args, program, count, pattern, seconds=30, cwd=None):
    """Runs a consumer until it reads count items matching pattern."""
    deadline = time.time() + seconds
    while True:
        code, out = run(args, program, count, timeout=seconds, cwd=cwd)
        found = re.findall(pattern, out)
        if code == 0 and len(found) == count:
            return found
        if time.time() > deadline:
            fail(f"{program} read no {count} items (status {code}):\n{out}")
        time.sleep(0.3)


def producer(args, procs, tmp, name, *argv):
    stop_file = os.path.join(tmp, name + ".stop")
    env = dict(os.environ, DQ_STOP_FILE=stop_file)
    p = procs.start([args.wine, os.path.join(args.bin, name), *map(str, argv)],
                    os.path.join(tmp, name + ".log"), env)
    return p, stop_file


def stop(p, stop_file, log):
    open(stop_file, "w").close()
    try:
        code = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail(f"the producer did not end on its stop file:\n{open(log).read()}")
    if code != 0:
        fail(f"the producer ended with status {code}:\n{open(log).read()}")


ROBOT_SAMPLE = r"frame (\d+) \(session (\d+)\)"


def check_robot_samples(found):
    frames = [int(f) for f, _ in found]
    if frames != sorted(set(frames)):
        fail(f"frame ids do not go up: {frames}")
    if len({s for _, s in found}) != 1:
        fail(f"one producer, yet several sessions: {found}")


# The one-shot tools answer at once without a block (the examples wait for it).
NO_BLOCK = {"robot": ("dromvel_viewer.exe", "--once"), "camera": ("qeb_snapshot.exe", "--out", "none.jpg")}
NO_BLOCK_SAYS = r"no block \"DromvelSharedMemoryFile\"|No camera block to attach to"


def no_block(args, kind):
    code, out = run(args, *NO_BLOCK[kind])
    if code == 0 or not re.search(NO_BLOCK_SAYS, out):
        fail(f"the block outlived its producer: status {code}, {out}")


def case_robot(args, procs, tmp):
    port = simulator(procs, os.path.join(args.linux_bin, "robot_simulator"), tmp)
    feeder, stop_file = producer(args, procs, tmp, "DromvelFeeder.exe", "--quiet", "127.0.0.1", port)
    check_robot_samples(wait_for(args, "watch_robot.exe", 5, ROBOT_SAMPLE))
    code, out = run(args, "dromvel_viewer.exe", "--once")
    if code != 0 or not re.search(r"connected 1 frame \d+ .* irLeft \d+", out):
        fail(f"dromvel_viewer --once: status {code}, {out}")
    stop(feeder, stop_file, os.path.join(tmp, "DromvelFeeder.exe.log"))
    no_block(args, "robot")


def case_robot_killed(args, procs, tmp):
    port = simulator(procs, os.path.join(args.linux_bin, "robot_simulator"), tmp)
    first, _ = producer(args, procs, tmp, "DromvelFeeder.exe", "--quiet", "127.0.0.1", port)
    first_session = wait_for(args, "watch_robot.exe", 2, ROBOT_SAMPLE)[0][1]
    # One writer: a second producer refuses while the first publishes.
    code, out = run(args, "DromvelFeeder.exe", "--quiet", "127.0.0.1", port)
    if code != 1 or "already publishes" not in out:
        fail(f"a second producer ran beside the first: status {code}, {out}")
    if first.poll() is not None or wait_for(args, "watch_robot.exe", 1, ROBOT_SAMPLE)[0][1] != first_session:
        fail("the second producer disturbed the first")
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    # Wine's server drops the dead process's handles a moment later.
    deadline = time.time() + 10
    while True:
        code, out = run(args, *NO_BLOCK["robot"])
        if re.search(NO_BLOCK_SAYS, out):
            break
        if time.time() > deadline:
            fail(f"the killed producer's block stayed: {out}")
        time.sleep(0.3)
    second, stop_file = producer(args, procs, tmp, "DromvelFeeder.exe", "--quiet", "127.0.0.1", port)
    found = wait_for(args, "watch_robot.exe", 3, ROBOT_SAMPLE)
    check_robot_samples(found)
    if found[0][1] == first_session:
        fail("the new producer kept the killed one's session")
    stop(second, stop_file, os.path.join(tmp, "DromvelFeeder.exe.log"))


class Lines:
    """A program's output read line by line as it comes through its pipe."""

    def __init__(self, p):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(p.stdout,), daemon=True).start()

    def _read(self, pipe):
        for line in pipe:
            self.lines.put(line)
        self.lines.put(None)

    def next_match(self, pattern, seconds=30):
        """The next line that matches, or None at the end of the output or
        when none came in time."""
        deadline = time.time() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                return None
            if line is None:
                return None
            self.seen.append(line)
            if re.search(pattern, line):
                return line


def case_output_lines(args, procs, tmp):
    port = simulator(procs, os.path.join(args.linux_bin, "robot_simulator"), tmp, ["--silent-after", "3"])
    # The C runtime's own complaints, and nothing else of Wine's.
    env = dict(os.environ, WINEDEBUG="-all,err+msvcrt")
    programs = [("DromvelFeeder.exe", ["--quiet", "127.0.0.1", port], r"^Connection Ok!"),
                ("dromvel_viewer.exe", [], r"^connected 1 frame \d+ "),
                ("watch_robot.exe", [], r"^(frame \d+ |no new sample for 2 s)")]
    running = []
    for name, argv, pattern in programs:
        errors = os.path.join(tmp, name + ".err")
        stop_file = os.path.join(tmp, name + ".stop")
        p = procs.start_piped([args.wine, os.path.join(args.bin, name), *map(str, argv)], errors,
                              dict(env, DQ_STOP_FILE=stop_file))
        lines = Lines(p)
        if lines.next_match(pattern) is None:
            fail(f"{name} gave no line matching {pattern!r} through the pipe while it ran "
                 f"(status {p.poll()}); its lines: {lines.seen}")
        if p.poll() is not None:
            fail(f"{name} ended (status {p.returncode}) before its line was read")
        running.append((name, p, stop_file, errors))
    for name, p, stop_file, errors in reversed(running):
        if name == "watch_robot.exe":
            p.kill()  # it has no stop request but Ctrl-C
            p.wait()
        else:
            open(stop_file, "w").close()
            try:
                code = p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail(f"{name} did not end on its stop file")
            if code != 0:
                fail(f"{name} ended with status {code}")
        complaints = [line for line in open(errors) if "_invalid_parameter" in line or "err:msvcrt" in line]
        if complaints:
            fail(f"{name}: the C runtime reported {complaints}")


def camera_config(procs, args, tmp):
    port = simulator(procs, os.path.join(args.linux_bin, "camera_simulator"), tmp)
    config = os.path.join(tmp, "qebclient.config")
    with open(config, "w") as f:
        f.write("<Configuration><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                f"<ServerTCPPort>{port}</ServerTCPPort><Frequency Mean=\"25\" Warning=\"0.5\" />"
                "</QebClient></Configuration>\n")
    return config


def case_camera_keys(args, procs, tmp):
    config = camera_config(procs, args, tmp)
    log = os.path.join(tmp, "QebFeeder.exe.log")
    feeder = procs.start([args.wine, os.path.join(args.bin, "QebFeeder.exe"), config], log,
                         stdin=subprocess.PIPE)
    wait_for(args, "watch_camera.exe", 1, r"picture (\d+)", cwd=tmp)
    feeder.stdin.write(b"q")
    feeder.stdin.flush()
    try:
        code = feeder.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail(f"q did not end QebFeeder:\n{open(log).read()}")
    if code != 0 or "--> Exiting." not in open(log).read():
        fail(f"q ended QebFeeder with status {code}:\n{open(log).read()}")


def case_camera(args, procs, tmp):
    config = camera_config(procs, args, tmp)
    feeder, stop_file = producer(args, procs, tmp, "QebFeeder.exe", config)
    pattern = r"picture (\d+) \(session (\d+)\) [\d.]+ s, age [\d.]+ s: (\d+) bytes"
    deadline = time.time() + 30
    while True:
        code, out = run(args, "watch_camera.exe", 5, "newest.jpg", cwd=tmp)
        found = re.findall(pattern, out)
        if code == 0 and len(found) == 5:
            break
        if time.time() > deadline:
            fail(f"watch_camera read no 5 pictures (status {code}):\n{out}")
        time.sleep(0.3)
    frames = [int(f) for f, _, _ in found]
    if frames != sorted(set(frames)):
        fail(f"frame ids do not go up: {frames}")
    jpeg = open(os.path.join(tmp, "newest.jpg"), "rb").read()
    if len(jpeg) != int(found[-1][2]) or not (jpeg.startswith(b"\xff\xd8") and jpeg.endswith(b"\xff\xd9")):
        fail(f"the saved picture is not one whole JPEG picture ({len(jpeg)} bytes)")
    snapshot = os.path.join(tmp, "snapshot.jpg")
    code, out = run(args, "qeb_snapshot.exe", "--out", snapshot)
    m = re.search(r"frame \d+, length (\d+),", out)
    jpeg = open(snapshot, "rb").read() if os.path.exists(snapshot) else b""
    if code != 0 or not m or len(jpeg) != int(m.group(1)) or not jpeg.startswith(b"\xff\xd8"):
        fail(f"qeb_snapshot: status {code}, {out}, {len(jpeg)} bytes saved")
    stop(feeder, stop_file, os.path.join(tmp, "QebFeeder.exe.log"))
    no_block(args, "camera")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--linux-bin", required=True)
    parser.add_argument("case", choices=["robot", "robot_killed", "camera", "camera_keys",
                                           "output_lines"])
    args = parser.parse_args()
    procs = Processes()
    with tempfile.TemporaryDirectory(prefix="dq-windows-") as tmp:
        try:
            globals()["case_" + args.case](args, procs, tmp)
        finally:
            procs.end_all()
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()

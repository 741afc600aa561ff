"""Runs the real producers against the simulators on 127.0.0.1 for the
package's tests. Every process is ended by its pid; the machine-wide block
locks keep these tests apart from every other user of the real block names."""
import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN_DIR = os.environ.get("DQ_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
PICTURES_DIR = os.path.join(SOURCE_DIR, "tools", "camera_simulator", "pictures")
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

# How long a test waits for what must happen: a busy machine can be slow,
# and the bound only ends a test that fails, never one that passes.
PATIENCE = 30.0


class Process:
    """A program whose output goes to a file that wait_for reads."""

    def __init__(self, argv, log_path, env=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, **(env or {})))

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, seconds=PATIENCE):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                return text in self.output()
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        return self.process.returncode


@pytest.fixture(scope="session", autouse=True)
def block_locks():
    # Robot before camera, as every other holder takes them.
    held = [open(path, "a") for path in ("/tmp/dromvel_block.test-lock", "/tmp/qeb_block.test-lock")]
    for f in held:
        fcntl.flock(f, fcntl.LOCK_EX)
    yield
    for f in reversed(held):
        f.close()


def real_blocks():
    """(device, inode) of each real block as this process's /dev/shm has it."""
    found = set()
    for name in ("DromvelSharedMemoryFile", "QEBClientSharedMemoryFile"):
        try:
            st = os.stat("/dev/shm/" + name)
        except OSError:
            continue
        found.add((os.major(st.st_dev), os.minor(st.st_dev), st.st_ino))
    return found


def maps_any(line, blocks):
    """Whether a /proc/PID/maps line maps one of blocks: by device and inode,
    so that a process with a /dev/shm of its own (another mount namespace)
    and the same names does not count."""
    fields = line.split(None, 5)
    if len(fields) < 6 or "/dev/shm/" not in fields[5]:
        return False
    major, _, minor = fields[3].partition(":")
    try:
        return (int(major, 16), int(minor, 16), int(fields[4])) in blocks
    except ValueError:
        return False


def block_holders():
    """Other processes that map a real block: "pid command" for each."""
    blocks = real_blocks()
    if not blocks:
        return []
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/maps" % pid) as maps:
                if not any(maps_any(line, blocks) for line in maps):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                found.append("%s %s" % (pid, cmdline.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue  # gone, or not ours to read
    return found


@pytest.fixture(autouse=True)
def alone_with_the_blocks(block_locks):
    # Each test starts the producers it needs; a block that someone else
    # keeps alive (a producer or consumer run by hand) would change what
    # the tests see, so say who holds it instead of failing obscurely.
    holders = block_holders()
    assert not holders, "processes outside the tests hold the real blocks: %s" % "; ".join(holders)


class ScriptedProducer:
    """scripted_producer: publishes a frame id when the test says so."""

    def __init__(self, kind):
        self.process = subprocess.Popen([os.path.join(BIN_DIR, "scripted_producer"), kind], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.process.stdout.readline()
        assert line == "ready\n", "scripted_producer %s: %r" % (kind, line)

    def publish(self, frame_id):
        """Returns once the copy of frame_id is in the block."""
        self.process.stdin.write("publish %d\n" % frame_id)
        self.process.stdin.flush()
        line = self.process.stdout.readline()  # "" when it died: no hang
        assert line == "published %d\n" % frame_id, line

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.stdin.close()  # it releases the block and ends
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


class Programs:
    """Starts simulators and producers; ends them all after the test."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, name, *args, env=None):
        path = os.path.join(BIN_DIR, name)
        process = Process([path] + [str(a) for a in args], os.path.join(self.folder, "%s-%d.log" % (
            name, len(self.started))), env)
        self.started.append(process)
        return process

    def simulator(self, name, *options):
        process = self.start(name, "--port", 0, *options)
        assert process.wait_for("listening on port ") and process.wait_for("\n"), process.output()
        text = process.output()
        return int(text.split("listening on port ", 1)[1].split()[0])

    def dromvel_feeder(self, port):
        feeder = self.start("DromvelFeeder", "127.0.0.1", port, env={"DROMVEL_DEFAULT_IP": "127.0.0.1"})
        assert feeder.wait_for("Connection Ok!"), feeder.output()
        return feeder

    def qeb_feeder(self, port):
        config = os.path.join(self.folder, "qebclient-%d.config" % port)
        with open(config, "w") as f:
            f.write("<Configuration><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                    "<ServerTCPPort>%d</ServerTCPPort><Frequency Mean=\"30\" Warning=\"1.0\"/>"
                    "</QebClient></Configuration>\n" % port)
        feeder = self.start("QebFeeder", config)
        assert feeder.wait_for("Mean frequency"), feeder.output()
        return feeder

    def scripted_producer(self, kind):
        producer = ScriptedProducer(kind)
        self.started.append(producer)
        return producer

    def stop_all(self):
        for process in reversed(self.started):
            process.stop(signal.SIGKILL)


@pytest.fixture
def programs(tmp_path):
    started = Programs(str(tmp_path))
    yield started
    started.stop_all()

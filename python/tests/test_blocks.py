"""dromvel_qeb against DromvelFeeder and QebFeeder fed by the simulators."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import BIN_DIR, PATIENCE, PICTURES_DIR, SOURCE_DIR
from dromvel_qeb import CameraBlock, NoBlockError, Picture, RobotBlock, RobotSample


def simulator_sample_problem(s):
    """What is wrong with a robot sample as DromvelFeeder publishes it from
    robot_simulator's answers to its 30/30 command; None when nothing is."""
    k = s.irLeft
    expected = {
        "irRight": 255 - k, "irLeft2": (3 * k) % 256, "irRight2": (5 * k) % 256, "speedFrontLeft": 30,
        "speedFrontRight": 30, "speedRearLeft": 0, "speedRearRight": 0, "leftSpeed": 30, "rightSpeed": 30,
        "odometryRight": s.odometryLeft,
    }
    wrong = ["%s=%d (want %d)" % (name, getattr(s, name), want) for name, want in expected.items()
             if getattr(s, name) != want]
    if not 121 <= s.batVoltage <= 180:
        wrong.append("batVoltage=%d" % s.batVoltage)
    if s.odometryLeft <= 0 or s.odometryLeft % 30:
        wrong.append("odometryLeft=%d" % s.odometryLeft)
    return ", ".join(wrong) or None


def simulator_pictures():
    names = sorted(n for n in os.listdir(PICTURES_DIR) if n.endswith(".jpg"))
    return [open(os.path.join(PICTURES_DIR, n), "rb").read() for n in names]


def picture_problem(p, pictures=simulator_pictures()):
    """What is wrong with a picture as camera_simulator sent it: its base
    picture with a "seq=" comment segment right after the start marker."""
    jpeg = p.jpeg
    if jpeg[:2] != b"\xff\xd8" or jpeg[-2:] != b"\xff\xd9" or jpeg[6:10] != b"seq=":
        return "not a stamped JPEG: %r...%r" % (jpeg[:12], jpeg[-2:])
    seq = int(jpeg[10:20])
    comment = b"seq=%010d" % seq
    base = pictures[seq % len(pictures)]
    want = base[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment + base[2:]
    return None if jpeg == want else "picture %d differs from the one sent" % seq


class Robot:
    block = RobotBlock
    item = RobotSample
    problem = staticmethod(simulator_sample_problem)

    @staticmethod
    def start(programs):
        return programs.dromvel_feeder(programs.simulator("robot_simulator"))


class Camera:
    block = CameraBlock
    item = Picture
    problem = staticmethod(picture_problem)

    @staticmethod
    def start(programs):
        return programs.qeb_feeder(programs.simulator("camera_simulator", "--fps", 60))


KINDS = [pytest.param(Robot, id="robot"), pytest.param(Camera, id="camera")]
EXAMPLES_DIR = os.path.join(SOURCE_DIR, "examples", "consumers")


@pytest.mark.parametrize("kind", KINDS)
def test_no_block_is_a_clear_error(kind):
    with pytest.raises(NoBlockError, match="block.*producer running"):
        kind.block()


@pytest.mark.parametrize("kind", KINDS)
def test_wait_gives_whole_newer_items_with_their_stamps(kind, programs):
    kind.start(programs)
    with kind.block() as block:
        first = block.wait(timeout=PATIENCE)
        assert isinstance(first, kind.item)
        assert block.producer_alive
        assert first.session != 0 and first.session == block.producer_session
        assert abs(first.stamp - time.time()) < PATIENCE and 0.0 <= first.age < PATIENCE
        last = first
        for _ in range(20):
            item = block.wait(newer_than=last.frame_id, timeout=PATIENCE)
            assert item is not None
            assert kind.problem(item) is None, kind.problem(item)
            assert item.session == first.session
            assert item.frame_id > last.frame_id and item.elapsed >= last.elapsed
            last = item
        now = block.read()
        assert now.session == first.session and now.frame_id >= last.frame_id


@pytest.mark.parametrize("kind", KINDS)
def test_restarted_producer_counts_as_newer(kind, programs):
    """After SIGKILL the block has no live producer and a wait times out; a
    new producer's first items (frame ids from 1 again) are newer."""
    feeder = kind.start(programs)
    with kind.block() as block:
        old = block.wait(timeout=PATIENCE)
        while old.frame_id < 10:
            old = block.wait(newer_than=old.frame_id, timeout=PATIENCE)
        feeder.stop(signal.SIGKILL)
        assert block.wait(newer_than=old.frame_id, timeout=0.5) is None
        assert not block.producer_alive and block.producer_session == 0

        kind.start(programs)
        new = block.wait(newer_than=old.frame_id, timeout=PATIENCE)
        assert new is not None and new.session != old.session
        assert new.frame_id < old.frame_id
        assert block.producer_alive and block.producer_session == new.session


def test_read_is_none_until_the_first_sample(programs):
    port = programs.simulator("robot_simulator", "--delay-ms", 8000)
    programs.dromvel_feeder(port)
    with RobotBlock() as robot:
        assert robot.read() is None
        assert robot.wait(timeout=0.2) is None
        sample = robot.wait(timeout=PATIENCE)
        assert sample.frame_id == 1 and robot.read().frame_id == 1


EXAMPLES = {  # what each consumer example runs as, from the source or the build tree
    "watch.py robot": lambda count: [sys.executable, os.path.join(EXAMPLES_DIR, "watch.py"), "robot", count],
    "watch.py camera": lambda count: [sys.executable, os.path.join(EXAMPLES_DIR, "watch.py"), "camera", count],
    "watch_robot": lambda count: [os.path.join(BIN_DIR, "watch_robot"), count],
    "watch_camera": lambda count: [os.path.join(BIN_DIR, "watch_camera"), count],
}


def run_example(name, count, folder, env=None, runner=()):
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"), **(env or {}))
    return subprocess.run(list(runner) + EXAMPLES[name](str(count)), env=env, cwd=folder, capture_output=True,
                          text=True, timeout=20)


@pytest.mark.parametrize("name", EXAMPLES)
def test_examples_print_what_comes(name, programs, tmp_path):
    kind = Camera if "camera" in name else Robot
    kind.start(programs)
    done = run_example(name, 3, str(tmp_path))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith("picture " if kind is Camera else "frame ") for line in lines)
    ids = [int(line.split()[1]) for line in lines]
    assert ids == sorted(set(ids)), ids


def block_of_another_user(kind, programs, folder):
    """The block as another user's producer leaves it to us: one we may not
    open. Root may open anything, so as root the example runs as nobody."""
    programs.scripted_producer(kind)
    os.chmod("/dev/shm/" + ("QEBClientSharedMemoryFile" if kind == "camera" else "DromvelSharedMemoryFile"), 0)
    if os.geteuid() != 0:
        return {}, ()
    if shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: cannot run the example as a user who may not open the block")
    return {}, ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")


def broken_library(kind, programs, folder):
    open(os.path.join(folder, "libDromvelQeb.so.1"), "wb").close()
    return {"DROMVEL_QEB_LIB_DIR": folder}, ()


# (what keeps the example from reading, the examples it concerns, a word of the message)
CANNOT_READ = {
    "no permission": (block_of_another_user, EXAMPLES, "block"),
    "broken library": (broken_library, ["watch.py robot", "watch.py camera"], "libDromvelQeb"),
}


@pytest.mark.parametrize("name, case", [(name, case) for case, (_, names, _) in CANNOT_READ.items()
                                        for name in names])
def test_examples_that_cannot_read_say_why_in_one_line(name, case, programs, tmp_path):
    setup, _, says = CANNOT_READ[case]
    kind = "camera" if "camera" in name else "robot"
    folder = str(tmp_path)
    env, runner = setup(kind, programs, folder)
    done = run_example(name, 1, folder, env, runner)
    assert done.returncode == 1, (done.returncode, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    assert says in lines[0] and (kind in lines[0] or case == "broken library"), lines[0]


@pytest.mark.parametrize("name", EXAMPLES)
def test_examples_wait_for_a_missing_producer_and_say_so_once(name, programs, tmp_path):
    kind = Camera if "camera" in name else Robot
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    log_path = str(tmp_path / "example.log")
    with open(log_path, "wb") as log:
        example = subprocess.Popen(EXAMPLES[name]("2"), env=env, cwd=str(tmp_path), stdout=log,
                                   stderr=subprocess.STDOUT)
    try:
        waiting = "waiting for the %s block to appear" % ("camera" if kind is Camera else "robot")
        deadline = time.monotonic() + PATIENCE
        while waiting not in open(log_path).read() and example.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert waiting in open(log_path).read(), open(log_path).read()
        kind.start(programs)  # only now: the example was waiting for it
        assert example.wait(PATIENCE) == 0, open(log_path).read()
    finally:
        if example.poll() is None:
            os.kill(example.pid, signal.SIGKILL)
            example.wait()
    lines = open(log_path).read().splitlines()
    assert lines[0] == waiting + " (start %s)" % ("QebFeeder" if kind is Camera else "DromvelFeeder"), lines
    assert sum(waiting in line for line in lines) == 1, lines
    # Between the block's appearance and the first sample it may say that nothing came yet.
    assert len([line for line in lines if line.startswith("picture " if kind is Camera else "frame ")]) == 2, lines

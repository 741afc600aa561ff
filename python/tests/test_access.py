"""Blocks shared with a group (--group), read by other users; the words for a
block one may not open; opens that wait for a producer that starts later."""
import grp
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import BIN_DIR, PATIENCE, SOURCE_DIR
from dromvel_qeb import CameraBlock, NoBlockError, NotAllowedError, RobotBlock
from dromvel_qeb._library import library

LIB_DIR = os.environ.get("DROMVEL_QEB_LIB_DIR", os.path.join(SOURCE_DIR, "build", "lib"))
BLOCKS = {"robot": "DromvelSharedMemoryFile", "camera": "QEBClientSharedMemoryFile"}
# Users that exist only as numbers: one in the test group, one in no group.
MEMBER_UID = 61234
STRANGER_UID = 61235

needs_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None or
                                shutil.which("groupadd") is None,
                                reason="other users and a test group need root, setpriv and groupadd")


@pytest.fixture
def group():
    """A group made for the test and removed after it."""
    name = "dqaccess%d" % os.getpid()
    subprocess.run(["groupadd", name], check=True)
    try:
        yield name, grp.getgrnam(name).gr_gid
    finally:
        subprocess.run(["groupdel", name], check=True)


@pytest.fixture
def shared_folder():
    """A folder every user may write: the other users' files and configurations."""
    folder = tempfile.mkdtemp(prefix="dq-access-")
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder)


def as_user(uid, gid, argv, folder):
    """Runs argv as uid (in group gid when given, else in none); its result."""
    groups = ["--groups=%d" % gid] if gid is not None else ["--clear-groups"]
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"), DROMVEL_QEB_LIB_DIR=LIB_DIR)
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % (gid if gid is not None else uid)] + groups
                          + ["--"] + argv, env=env, cwd=folder, capture_output=True, text=True, timeout=PATIENCE)


def start_producers(programs, folder, group_name):
    """Both producers fed by the simulators, with --group group_name when given."""
    extra = ["--group", group_name] if group_name else []
    robot_port = programs.simulator("robot_simulator")
    feeder = programs.start("DromvelFeeder", *(extra + ["127.0.0.1", robot_port]),
                            env={"DROMVEL_DEFAULT_IP": "127.0.0.1"})
    assert feeder.wait_for("Connection Ok!"), feeder.output()
    camera_port = programs.simulator("camera_simulator", "--fps", 30)
    config = write_config(folder, camera_port)
    camera = programs.start("QebFeeder", *(extra + [config]))
    assert camera.wait_for("Mean frequency"), camera.output()
    return config


def write_config(folder, port):
    path = os.path.join(folder, "qebclient-%d.config" % port)
    with open(path, "w") as f:
        f.write("<Configuration><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                "<ServerTCPPort>%d</ServerTCPPort><Frequency Mean=\"30\" Warning=\"1.0\"/>"
                "</QebClient></Configuration>\n" % port)
    os.chmod(path, 0o644)
    return path


# What a member does with the blocks: whole reads and liveness through Python,
# the seed libraries' attach with its flag writes.
MEMBER_SCRIPT = r"""
import ctypes, os, sys
from dromvel_qeb import CameraBlock, RobotBlock
with RobotBlock() as robot:
    sample = robot.wait(timeout=%(patience)s)
    print("robot", sample is not None and sample.frame_id > 0, robot.producer_alive)
with CameraBlock() as camera:
    picture = camera.wait(timeout=%(patience)s)
    print("camera", picture is not None and picture.jpeg[:2] == b"\xff\xd8", camera.producer_alive)
lib = os.environ["DROMVEL_QEB_LIB_DIR"]
robot_mem = ctypes.CDLL(os.path.join(lib, "libDromvelMem.so.1"))
print("DromvelMem attach", robot_mem.init_shared_memory())
robot_mem.reset_dromvel_connected()
camera_mem = ctypes.CDLL(os.path.join(lib, "libQebMem.so.1"))
print("QebMem attach", camera_mem.attach_qebclient_sm() >= 0)
camera_mem.reset_qebclient_connected()
sys.stdout.flush()
""" % {"patience": PATIENCE}


@needs_root
def test_group_members_use_both_blocks_and_others_are_told_the_way_out(programs, group, shared_folder):
    name, gid = group
    config = start_producers(programs, shared_folder, name)
    for kind, block in BLOCKS.items():
        for path in ("/dev/shm/" + block, "/dev/shm/" + block + ".sync"):
            st = os.stat(path)
            assert (st.st_mode & 0o777, st.st_gid) == (0o660, gid), (path, oct(st.st_mode), st.st_gid)

    # A member: the tools, the C library (the examples), Python and the seed libraries.
    member = [
        (["%s/dromvel_viewer" % BIN_DIR, "--once"], "connected 1 frame "),
        (["%s/qeb_snapshot" % BIN_DIR, "--out", os.path.join(shared_folder, "member.jpg")], "frame"),
        (["%s/watch_robot" % BIN_DIR, "1"], "frame "),
        (["%s/watch_camera" % BIN_DIR, "1", os.path.join(shared_folder, "watched.jpg")], "picture "),
        ([sys.executable, "-c", MEMBER_SCRIPT],
         "robot True True\ncamera True True\nDromvelMem attach 1\nQebMem attach True\n"),
    ]
    for argv, says in member:
        done = as_user(MEMBER_UID, gid, argv, shared_folder)
        assert done.returncode == 0 and says in done.stdout, (argv, done.returncode, done.stdout, done.stderr)

    # A user outside the group: each consumer says "not allowed", whose the
    # block is and the way out.
    for kind, block in BLOCKS.items():
        way_out = ('not allowed to open the block "%s" (owner: user "root", group "%s"): ask for membership of '
                   'group "%s", or start its producer with --group' % (block, name, name))
        stranger = [
            ["%s/dromvel_viewer" % BIN_DIR, "--once"] if kind == "robot" else
            ["%s/qeb_snapshot" % BIN_DIR, "--out", os.path.join(shared_folder, "stranger.jpg")],
            ["%s/watch_%s" % (BIN_DIR, kind), "1"],
            [sys.executable, os.path.join(SOURCE_DIR, "examples", "consumers", "watch.py"), kind, "1"],
            [sys.executable, "-c", "from dromvel_qeb import NotAllowedError, %sBlock\n"
             "try:\n    %sBlock(wait=5)\nexcept NotAllowedError as error:\n    print(error)\n"
             % ((kind.capitalize(),) * 2)],
        ]
        for argv in stranger:
            done = as_user(STRANGER_UID, None, argv, shared_folder)
            said = done.stdout + done.stderr
            assert way_out in said and "(13)" not in said, (argv, said)
            assert done.returncode == (0 if argv[1] == "-c" else 1), (argv, done.returncode)

    # The seed library keeps its own message and its code, and adds the words.
    done = as_user(STRANGER_UID, None, [sys.executable, "-c", "import ctypes, os, sys\n"
                                        "lib = ctypes.CDLL(os.path.join(os.environ['DROMVEL_QEB_LIB_DIR'], "
                                        "'libDromvelMem.so.1'))\nsys.exit(lib.init_shared_memory())"], shared_folder)
    assert done.returncode == 0, done.stdout
    assert done.stdout.startswith("Could not open file mapping object (13).\nnot allowed to open the block "
                                  '"DromvelSharedMemoryFile" (owner: user "root", group "%s")' % name), done.stdout

    # A second camera producer of that user: told in words, never a bare code.
    done = as_user(STRANGER_UID, None, ["%s/QebFeeder" % BIN_DIR, config], shared_folder)
    assert done.returncode == 1
    assert ('*** Cannot claim the block "QEBClientSharedMemoryFile": not allowed to open the block '
            '"QEBClientSharedMemoryFile.sync" (owner: user "root", group "%s")' % name) in done.stdout, done.stdout


@needs_root
def test_without_group_the_blocks_stay_the_owners_alone(programs, group, shared_folder):
    name, gid = group
    start_producers(programs, shared_folder, None)
    for block in BLOCKS.values():
        st = os.stat("/dev/shm/" + block)
        assert st.st_mode & 0o777 == 0o600, oct(st.st_mode)
    done = as_user(MEMBER_UID, gid, ["%s/dromvel_viewer" % BIN_DIR, "--once"], shared_folder)
    assert done.returncode == 1
    assert ('not allowed to open the block "DromvelSharedMemoryFile" (owner: user "root", group "root"; shared with '
            'no group): start its producer with --group and a group of yours, or run as user "root"'
            in done.stdout), done.stdout


@pytest.mark.parametrize("producer", ["DromvelFeeder", "QebFeeder"])
def test_an_unknown_group_is_refused(producer, programs):
    run = programs.start(producer, "--group", "no-such-group-dq")
    assert run.process.wait(PATIENCE) == 1
    assert '*** Unknown group "no-such-group-dq": no group of that name on this system.' in run.output()


@pytest.mark.parametrize("kind", [RobotBlock, CameraBlock], ids=["robot", "camera"])
def test_a_waiting_open_gives_no_block_after_its_time_out(kind):
    with pytest.raises(NoBlockError):
        kind(wait=0.3)
    with pytest.raises(ValueError):
        kind(wait=-1)


@pytest.mark.parametrize("kind", ["robot", "camera"])
def test_a_waiting_open_wakes_when_the_producer_starts(kind, programs, monkeypatch):
    block = {"robot": RobotBlock, "camera": CameraBlock}[kind]
    with pytest.raises(NoBlockError):
        block()  # no producer yet
    opened = []
    looking = threading.Event()
    lib = library()
    real = getattr(lib, "dq_%s_open_wait" % kind)

    def open_wait(handle, timeout):
        looking.set()  # the producer starts only once the library is looking
        return real(handle, timeout)

    monkeypatch.setattr(lib, "dq_%s_open_wait" % kind, open_wait)

    def consumer():
        opened.append(block(wait=PATIENCE))

    thread = threading.Thread(target=consumer)
    thread.start()
    looking.wait()
    producer = programs.scripted_producer(kind)
    producer.publish(1)
    thread.join()
    with opened[0] as attached:
        assert attached.producer_alive and attached.read().frame_id == 1


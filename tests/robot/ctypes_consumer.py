"""A consumer written in Python: reads the robot block from a running
DromvelFeeder through libDromvelMem.so with ctypes, as a consumer
application outside the system would.

usage: ctypes_consumer.py LIBDROMVELMEM DROMVELFEEDER ROBOT_SIMULATOR
"""
import ctypes
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def load(path):
    lib = ctypes.CDLL(path)
    for name in ("create_shared_memory", "init_shared_memory", "stop_shared_memory", "get_frame_id",
                 "get_dromvel_batVoltage", "get_dromvel_speedFrontLeft", "get_dromvel_speedRearLeft",
                 "get_dromvel_speedFrontRight", "get_dromvel_speedRearRight", "get_dromvel_irLeft",
                 "get_dromvel_irRight", "get_dromvel_irLeft2", "get_dromvel_irRight2",
                 "get_dromvel_odometryLeft", "get_dromvel_odometryRight", "get_dromvel_left_speed",
                 "get_dromvel_right_speed"):
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = []
    lib.is_dromvel_connected.restype = ctypes.c_bool
    lib.is_dromvel_connected.argtypes = []
    lib.reset_dromvel_connected.restype = None
    lib.reset_dromvel_connected.argtypes = []
    lib.get_frame_sec.restype = ctypes.c_int
    lib.get_frame_sec.argtypes = [ctypes.POINTER(ctypes.c_double)]
    lib.set_dromvel_speed.restype = None
    lib.set_dromvel_speed.argtypes = [ctypes.c_int, ctypes.c_int]
    return lib


def snapshot(lib):
    seconds = ctypes.c_double(-1.0)
    sec_result = lib.get_frame_sec(ctypes.byref(seconds))
    return {
        "connected": lib.is_dromvel_connected(),
        "frame": lib.get_frame_id(),
        "sec_result": sec_result,
        "seconds": seconds.value,
        "bat": lib.get_dromvel_batVoltage(),
        "front_left": lib.get_dromvel_speedFrontLeft(),
        "rear_left": lib.get_dromvel_speedRearLeft(),
        "front_right": lib.get_dromvel_speedFrontRight(),
        "rear_right": lib.get_dromvel_speedRearRight(),
        "ir_left": lib.get_dromvel_irLeft(),
        "ir_right": lib.get_dromvel_irRight(),
        "ir_left2": lib.get_dromvel_irLeft2(),
        "ir_right2": lib.get_dromvel_irRight2(),
        "odo_left": lib.get_dromvel_odometryLeft(),
        "odo_right": lib.get_dromvel_odometryRight(),
        "left_speed": lib.get_dromvel_left_speed(),
        "right_speed": lib.get_dromvel_right_speed(),
    }


def matches_simulator(s):
    """What the simulator sends in its k-th answer to the command 30/30."""
    if not s["connected"] or s["odo_left"] <= 0 or s["odo_left"] % 30:
        return False
    k = s["odo_left"] // 30
    return (s["frame"] == k and s["sec_result"] == 1 and s["seconds"] > 0 and s["odo_right"] == 30 * k
            and s["front_left"] == 30 and s["front_right"] == 30 and s["rear_left"] == 0 and s["rear_right"] == 0
            and s["bat"] == 180 - (k // 100) % 60 and s["ir_left"] == k % 256 and s["ir_right"] == 255 - k % 256
            and s["ir_left2"] == (3 * k) % 256 and s["ir_right2"] == (5 * k) % 256
            and s["left_speed"] == 30 and s["right_speed"] == 30)


def wait_for(predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.005)
    return None


def main():
    lib_path, feeder_path, simulator_path = sys.argv[1:4]
    # Keeps apart test runs of other build trees that use the same block.
    lock = open("/tmp/dromvel_block.test-lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    lib = load(lib_path)
    assert lib.init_shared_memory() == 0, "a robot block was left over"

    processes = []
    logs = []
    try:
        sim_log = tempfile.TemporaryFile()
        logs.append(sim_log)
        simulator = subprocess.Popen([simulator_path, "--port", "0"], stdout=sim_log, stderr=subprocess.STDOUT)
        processes.append(simulator)

        def port():
            sim_log.seek(0)
            m = re.search(rb"listening on port (\d+)\n", sim_log.read())
            return int(m.group(1)) if m else None

        robot_port = wait_for(port)
        assert robot_port, "simulator did not start"

        feeder_log = tempfile.TemporaryFile()
        logs.append(feeder_log)
        env = dict(os.environ, DROMVEL_DEFAULT_IP="127.0.0.1")
        feeder = subprocess.Popen([feeder_path, "127.0.0.1", str(robot_port)], stdout=feeder_log,
                                  stderr=subprocess.STDOUT, env=env)
        processes.append(feeder)

        assert wait_for(lambda: lib.init_shared_memory() == 1), "could not attach to the producer's block"
        first = wait_for(lambda: (lambda s: s if matches_simulator(s) else None)(snapshot(lib)))
        assert first, "never saw a sample the simulator sent: %r" % (snapshot(lib),)
        time.sleep(0.2)
        later = wait_for(lambda: (lambda s: s if matches_simulator(s) else None)(snapshot(lib)))
        assert later and later["frame"] > first["frame"] and later["seconds"] > first["seconds"], (first, later)

        lib.reset_dromvel_connected()
        assert wait_for(lambda: lib.is_dromvel_connected()), "the producer's next copy sets the flag again"

        assert lib.stop_shared_memory() == 1
        # Released views give neutral results, not a crash.
        assert lib.get_frame_id() == -1 and lib.get_dromvel_irLeft() == 0 and not lib.is_dromvel_connected()

        feeder.send_signal(signal.SIGINT)
        assert feeder.wait(timeout=5) == 0
        feeder_log.seek(0)
        output = feeder_log.read().decode()
        assert output.endswith("--> Dromvel tracking stopped.\n"), output[-300:]
        assert lib.init_shared_memory() == 0, "the block must go with its last holder"
        print("ctypes consumer read frames %d..%d: ok" % (first["frame"], later["frame"]))
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.kill()
                p.wait()
        for f in logs:
            f.close()


if __name__ == "__main__":
    main()

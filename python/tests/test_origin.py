"""A robot whose answers fail: DromvelFeeder publishes its last measured
sample again with new frame ids, and consumers (the package, through it the
C library, and dromvel_viewer) tell those repeats from measured samples and
see the age of the last measured one grow, until good answers come again."""
import os
import signal
import subprocess
import time

from conftest import BIN_DIR, PATIENCE
from dromvel_qeb import RobotBlock


def wait_until(robot, holds, what):
    """Samples until holds(sample) does; the last sample."""
    deadline = time.monotonic() + PATIENCE
    last = None
    while time.monotonic() < deadline:
        s = robot.wait(newer_than=last, timeout=1.0)
        if s is not None:
            last = s
            if holds(s):
                return s
    raise AssertionError("no sample that %s; the last: %r origin %r" % (what, last, last and last.origin))


def viewer_once(stale_after):
    run = subprocess.run([os.path.join(BIN_DIR, "dromvel_viewer"), "--once", "--stale-after", stale_after],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=PATIENCE)
    return run.returncode, run.stdout.decode("utf-8", "replace")


def test_repeated_samples_are_told_apart_from_measured_ones(programs):
    # Twenty good answers, then only bad checksums until SIGUSR1.
    simulator = programs.start("robot_simulator", "--port", 0, "--bad-checksum-after", 20, "--until-signal")
    assert simulator.wait_for("listening on port ") and simulator.wait_for("\n"), simulator.output()
    port = int(simulator.output().split("listening on port ", 1)[1].split()[0])
    feeder = programs.dromvel_feeder(port)

    with RobotBlock() as robot:
        measured = wait_until(robot, lambda s: s.origin == "measured", "is measured")
        assert not measured.repeated and measured.measured_stamp == measured.stamp
        assert 0 <= measured.measured_age < PATIENCE

        first = wait_until(robot, lambda s: s.repeated, "repeats")
        assert first.origin == "repeated" and first.measured_stamp < first.stamp
        # The values are the last measured ones, the stamps move on, and the
        # last measured sample only grows older.
        later = wait_until(robot, lambda s: s.frame_id - first.frame_id >= 10, "is ten frames on")
        assert later.repeated, later
        assert later.measured_stamp == first.measured_stamp
        assert later.stamp > first.stamp
        assert later.stamp - later.measured_stamp > first.stamp - first.measured_stamp
        assert [getattr(later, n) for n in ("irLeft", "odometryLeft")] == [
            getattr(first, n) for n in ("irLeft", "odometryLeft")]

        # The viewer says the same, and with a limit shorter than the time
        # since the last good answer that the producer is stale (status 3).
        for stale_after, want_status, stale_said in (("3600", 0, False), ("0.001", 3, True)):
            status, text = viewer_once(stale_after)
            assert " origin repeated measured_age " in text, text
            assert (status, "dromvel_viewer: stale: " in text) == (want_status, stale_said), text

        # A robot that only fails its exchanges is not heard from.
        assert feeder.wait_for("*** Nothing heard from the robot for 3 s"), feeder.output()[-2000:]

        # Good answers again: measured, and the measured stamp is the sample's own.
        simulator.process.send_signal(signal.SIGUSR1)
        again = wait_until(robot, lambda s: s.origin == "measured", "is measured again")
        assert again.measured_stamp == again.stamp and again.frame_id > later.frame_id

    assert feeder.wait_for("--> The robot is heard from again after"), feeder.output()[-2000:]
    assert "Bad checksum. Nothing done o((" in feeder.output()

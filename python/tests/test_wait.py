"""wait against scripted_producer, which publishes the frame ids a test
chooses at the moments it chooses: time-outs, the first item published
between two of wait's slices, and frame ids across their wrap."""
import pytest

from conftest import PATIENCE
from dromvel_qeb import CameraBlock, RobotBlock

BLOCKS = {"robot": RobotBlock, "camera": CameraBlock}
INT32_MAX = 2**31 - 1
INT32_MIN = -2**31


class Slices:
    """Stands between a block and its library wait: records the time-out of
    each slice that wait asks the library for, and runs before(n) ahead of
    slice n (from 0). A wait that keeps calling the library without end
    fails here instead of spinning for ever."""

    def __init__(self, block, before=lambda n: None, limit=10):
        self.timeouts = []
        real = block._call["wait"]

        def wait(handle, session, frame_id, timeout, out):
            n = len(self.timeouts)
            assert n < limit, "wait kept calling the library, with time-outs %r..." % self.timeouts[:5]
            self.timeouts.append(timeout)
            before(n)
            return real(handle, session, frame_id, timeout, out)

        block._call["wait"] = wait


@pytest.mark.parametrize("timeout", [float("nan"), -0.5, float("-inf")], ids=["nan", "negative", "minus-infinity"])
def test_wait_refuses_a_timeout_that_is_no_time(timeout, programs):
    programs.scripted_producer("robot")
    with RobotBlock() as robot:
        slices = Slices(robot)
        with pytest.raises(ValueError, match="timeout"):
            robot.wait(timeout=timeout)
        assert slices.timeouts == []


def test_an_infinite_timeout_waits_for_ever_asleep_in_the_library(programs):
    producer = programs.scripted_producer("robot")
    with RobotBlock() as robot:
        slices = Slices(robot, before=lambda n: n == 2 and producer.publish(1))
        sample = robot.wait(timeout=float("inf"))
        assert sample is not None and sample.frame_id == 1
        # Each slice sleeps in the library for a second; none returns at once.
        assert slices.timeouts == [1.0, 1.0, 1.0]


# (frame ids the block holds before the wait, newer_than, the frame id
# published between the wait's first and second slice)
BETWEEN_SLICES = {
    "first item, newer_than None": ([], None, 1),
    "first item, a frame id before this object returned any": ([], 5, 1),
    "next item, newer_than None": ([7], None, 8),
}


@pytest.mark.parametrize("kind", BLOCKS)
@pytest.mark.parametrize("case", BETWEEN_SLICES)
def test_an_item_published_between_slices_is_the_one_waited_for(case, kind, programs):
    held, newer_than, published = BETWEEN_SLICES[case]
    producer = programs.scripted_producer(kind)
    for frame_id in held:
        producer.publish(frame_id)
    with BLOCKS[kind]() as block:
        slices = Slices(block, before=lambda n: n == 1 and producer.publish(published))
        item = block.wait(newer_than=newer_than, timeout=PATIENCE)
        assert item is not None, "the item published after %d slice(s) was skipped" % (len(slices.timeouts) - 1)
        assert item.frame_id == published


WRAP_CASES = [  # (newer_than, the frame id the block then holds, whether that is newer)
    (INT32_MAX, INT32_MIN, True),
    (INT32_MAX - 3, INT32_MIN + 3, True),
    (INT32_MIN, INT32_MAX, False),
    (7, 8, True),
    (8, 7, False),
    (8, 8, False),
]


@pytest.mark.parametrize("kind", BLOCKS)
@pytest.mark.parametrize("newer_than, holds, newer", WRAP_CASES)
def test_newer_frame_ids_follow_serial_number_order(newer_than, holds, newer, kind, programs):
    """b is newer than a when (b - a) mod 2**32, taken as a signed 32-bit
    number, is above 0: ids go on from INT32_MAX at INT32_MIN."""
    producer = programs.scripted_producer(kind)
    with BLOCKS[kind]() as block:
        producer.publish(newer_than)
        seen = block.read()
        assert seen.frame_id == newer_than
        producer.publish(holds)
        for asked in (newer_than, seen):  # a frame id of the last session, and an item
            item = block.wait(newer_than=asked, timeout=PATIENCE if newer else 0.3)
            assert (item.frame_id if item else None) == (holds if newer else None)

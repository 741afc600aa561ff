"""Prints the robot's samples or the camera's pictures as the producers
publish them.

    PYTHONPATH=python DROMVEL_QEB_LIB_DIR=build/lib python3 examples/consumers/watch.py robot|camera [COUNT]

Ends with status 1 when there is no such block (its producer is not running).
"""
import sys

from dromvel_qeb import CameraBlock, NoBlockError, RobotBlock


def describe(item):
    if hasattr(item, "jpeg"):
        return "picture %d (session %d) %.3f s, age %.3f s: %d bytes" % (
            item.frame_id, item.session, item.elapsed, item.age, len(item.jpeg))
    return "frame %d (session %d) %.3f s, age %.3f s: battery %d, ir %d %d, odometry %d %d" % (
        item.frame_id, item.session, item.elapsed, item.age, item.batVoltage, item.irLeft, item.irRight,
        item.odometryLeft, item.odometryRight)


def main(argv):
    kind = argv[1] if len(argv) > 1 else "robot"
    count = int(argv[2]) if len(argv) > 2 else 0
    try:
        block = {"robot": RobotBlock, "camera": CameraBlock}[kind]()
    except NoBlockError as error:
        print(error, file=sys.stderr)
        return 1
    with block:
        last = None
        shown = 0
        while count == 0 or shown < count:
            item = block.wait(newer_than=last, timeout=2.0)  # None: the next one published
            if item is None:
                print("nothing new for 2 s" if block.producer_alive else "no producer publishes; waiting for one")
                continue
            last = item
            shown += 1
            print(describe(item), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

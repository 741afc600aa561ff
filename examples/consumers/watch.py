"""Prints the robot's samples or the camera's pictures as the producers
publish them.

    PYTHONPATH=python DROMVEL_QEB_LIB_DIR=build/lib python3 examples/consumers/watch.py robot|camera [COUNT]

Waits for the block when its producer has not made it yet. Ends with status 1
and a one-line message when it cannot read the block (a block it may not
open, a library it cannot load) and for arguments it does not understand.
"""
import argparse
import math
import sys

import dromvel_qeb
from dromvel_qeb import BlockError, CameraBlock, LibraryNotFound, NoBlockError, RobotBlock


# Seconds: a sample or picture older than this (for the robot: a measured
# sample) means its device has gone quiet.
STALE_AFTER = 1.0


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A usage error ends with status 1, as with the project's other programs (argparse says 2)."""
        self.print_usage(sys.stderr)
        self.exit(1, "%s: error: %s\n" % (self.prog, message))


def describe(item):
    if hasattr(item, "jpeg"):
        return "picture %d (session %d) %.3f s, age %.3f s: %d bytes%s" % (
            item.frame_id, item.session, item.elapsed, item.age, len(item.jpeg),
            ", STALE" if item.age > STALE_AFTER else "")
    text = "frame %d (session %d) %.3f s, age %.3f s: battery %d, ir %d %d, odometry %d %d" % (
        item.frame_id, item.session, item.elapsed, item.age, item.batVoltage, item.irLeft, item.irRight,
        item.odometryLeft, item.odometryRight)
    if item.repeated:  # the robot's answer failed: the last measured sample again
        text += ", repeated" if item.measured_age is None else ", repeated (measured %.3f s ago)" % item.measured_age
    if item.origin is not None and (item.measured_age is None or item.measured_age > STALE_AFTER):
        text += ", STALE"
    return text


def main(argv):
    parser = _Parser(
        prog="watch.py", description="Prints the robot's samples or the camera's pictures as the producers "
        "publish them: COUNT of them, or until Ctrl-C when COUNT is 0 or left out.")
    parser.add_argument("kind", nargs="?", choices=("robot", "camera"), default="robot")
    parser.add_argument("count", nargs="?", type=int, default=0, metavar="COUNT")
    parser.add_argument("--version", action="version", version="watch.py " + dromvel_qeb.__version__)
    args = parser.parse_args(argv[1:])  # exits with 1 and the usage for arguments it does not understand
    if args.count < 0:
        parser.error("COUNT must not be negative")
    try:
        return watch(args.kind, args.count)
    except (BlockError, LibraryNotFound) as error:  # a message a user can act on, not a traceback
        print("watch.py: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def open_block(kind):
    """The block, waited for (and said so once) while its producer has not made it."""
    kind_class = {"robot": RobotBlock, "camera": CameraBlock}[kind]
    try:
        return kind_class()
    except NoBlockError:
        producer = "DromvelFeeder" if kind == "robot" else "QebFeeder"
        print("waiting for the %s block to appear (start %s)" % (kind, producer), flush=True)
        return kind_class(wait=math.inf)


def watch(kind, count):
    with open_block(kind) as block:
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

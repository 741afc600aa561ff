"""Whole, fresh reads of the Dromvel robot block and the QEB camera block.

    from dromvel_qeb import RobotBlock, CameraBlock
    with RobotBlock() as robot:
        s = robot.wait(timeout=1.0)     # None on time-out
        print(s.frame_id, s.irLeft, s.age)

libDromvelQeb is looked for in $DROMVEL_QEB_LIB_DIR when that is set, else
through the system loader and then in the lib folders of common prefixes.
"""
from ._library import LibraryNotFound
from .blocks import BlockError, CameraBlock, NoBlockError, NotAllowedError, Picture, RobotBlock, RobotSample

__version__ = "1.2.0"
__all__ = ["RobotBlock", "CameraBlock", "RobotSample", "Picture", "BlockError", "NoBlockError",
           "NotAllowedError", "LibraryNotFound"]

"""RobotBlock and CameraBlock: attach to a block, read or wait for whole samples."""
import ctypes
import math
import time

from . import _library as c


# A session that no item carries (see _Block._now).
_NO_SESSION = 2**64 - 1


class BlockError(Exception):
    """A block could not be attached or read; .result holds the library's code."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


class NoBlockError(BlockError):
    """No such block: no producer (and no consumer) holds it."""


class NotAllowedError(BlockError):
    """The block is there, but this user may not open it; the message names
    its owner and the way out."""


class _Stamped:
    __slots__ = ("frame_id", "session", "stamp", "elapsed")

    def _set_stamp(self, stamp):
        self.frame_id = stamp.frame_id
        self.session = stamp.session
        self.stamp = stamp.stamp_sec + stamp.stamp_usec / 1e6
        self.elapsed = stamp.elapsed

    @property
    def age(self):
        """Seconds since the stamp, by the wall clock."""
        return time.time() - self.stamp


_ORIGINS = {c.ORIGIN_MEASURED: "measured", c.ORIGIN_REPEATED: "repeated"}


class RobotSample(_Stamped):
    """One whole robot sample: stamps and the 13 fields by their block names.

    origin: "measured" (decoded from a good answer of the robot), "repeated"
    (the newest measured sample again, after a failed exchange, with a new
    frame id and stamp) or None (the producer does not tell). measured_stamp:
    the wall-clock time of the newest measured sample of the session, None
    when there is none (or the origin is unknown); measured_age: the seconds
    since it."""
    __slots__ = c.ROBOT_FIELDS + ("origin", "measured_stamp")

    def __init__(self, raw):
        origin = None
        if isinstance(raw, c.RobotReadStruct):
            raw, origin = raw.sample, raw.origin
        self._set_stamp(raw.stamp)
        for name in c.ROBOT_FIELDS:
            setattr(self, name, getattr(raw, name))
        self.origin = _ORIGINS.get(origin.origin) if origin is not None else None
        measured = origin.measured if origin is not None else None
        self.measured_stamp = (measured.stamp_sec + measured.stamp_usec / 1e6
                               if measured is not None and measured.session != 0 else None)

    @property
    def repeated(self):
        """Whether this sample repeats the newest measured one."""
        return self.origin == "repeated"

    @property
    def measured_age(self):
        """Seconds since the newest measured sample, by the wall clock; None when unknown."""
        return None if self.measured_stamp is None else time.time() - self.measured_stamp

    def __repr__(self):
        fields = ", ".join("%s=%d" % (name, getattr(self, name)) for name in c.ROBOT_FIELDS)
        return "RobotSample(frame_id=%d, session=%d, elapsed=%.3f, %s)" % (
            self.frame_id, self.session, self.elapsed, fields)


class Picture(_Stamped):
    """One whole camera picture: stamps and the JPEG bytes."""
    __slots__ = ("jpeg",)

    def __init__(self, raw):
        self._set_stamp(raw.stamp)
        self.jpeg = ctypes.string_at(ctypes.addressof(raw.jpeg), raw.length)

    def __repr__(self):
        return "Picture(frame_id=%d, session=%d, elapsed=%.3f, %d bytes)" % (
            self.frame_id, self.session, self.elapsed, len(self.jpeg))


class _Block:
    # Set by each kind: the C calls' prefix, the raw and Python item types.
    _kind = None
    _raw = None
    _item = None
    _title = None

    def __init__(self, wait=None):
        """Attaches to the block. wait=None: at once, NoBlockError when no
        producer has made it; wait=SECONDS (math.inf: as long as it takes):
        waits for it to appear, NoBlockError after that long. A block that
        is there but may not be opened raises NotAllowedError at once."""
        if wait is not None and not wait >= 0:  # NaN too
            raise ValueError("wait must be a number of seconds, 0 or more, or None; not %r" % (wait,))
        lib = c.library()
        self._call = {name: getattr(lib, "dq_%s_%s" % (self._kind, name))
                      for name in ("open", "open_wait", "open_problem", "close", "read", "wait", "producer_alive",
                                   "producer_session")}
        handle = ctypes.c_void_p()
        if wait is None:
            result = self._call["open"](ctypes.byref(handle))
        else:
            # Waits in slices so that Ctrl-C is seen while no producer runs.
            deadline = None if math.isinf(wait) else time.monotonic() + wait
            while True:
                left = 1.0 if deadline is None else min(1.0, max(0.0, deadline - time.monotonic()))
                result = self._call["open_wait"](ctypes.byref(handle), left)
                if result != c.NO_BLOCK or (deadline is not None and time.monotonic() >= deadline):
                    break
        if result != c.OK:
            why = ctypes.create_string_buffer(512)
            self._call["open_problem"](result, why, len(why))
            text = "%s: %s" % (self._title, why.value.decode("utf-8", "replace"))
            if result == c.NO_BLOCK:
                raise NoBlockError(text + " (is its producer running?)", result)
            if result == c.NOT_ALLOWED:
                raise NotAllowedError(text, result)
            raise BlockError(text, result)
        self._handle = handle
        self._last_session = 0

    def close(self):
        """Detaches. No other call on this object may run meanwhile."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._call["close"](handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _checked(self, result, raw):
        if result == c.OK:
            self._last_session = raw.stamp.session
            return self._item(raw)
        if result == c.NONE:
            return None
        raise BlockError("%s: %s" % (self._title, c.result_text(result)), result)

    def _read(self, raw):
        return self._call["read"](self._handle, ctypes.byref(raw))

    def _wait(self, session, frame_id, timeout, raw):
        return self._call["wait"](self._handle, session, frame_id, timeout, ctypes.byref(raw))

    def read(self):
        """The newest whole item now; None while the block holds none."""
        raw = self._raw()
        return self._checked(self._read(raw), raw)

    def wait(self, newer_than=None, timeout=None):
        """Waits for an item newer than frame id newer_than of the session of
        the last item this object returned (a restarted producer's items count
        as newer), or with newer_than=None (or before this object returned
        any item) for the next one published. A sample or picture may stand
        for its own frame id and session. Frame ids go on from 2**31 - 1 at
        -2**31: an id counts as newer when it lies less than 2**31 ahead.
        None when timeout seconds pass first; timeout=None or math.inf waits
        as long as it takes (asleep in the library). ValueError for a
        timeout that is NaN or negative."""
        if timeout is not None and not timeout >= 0:  # NaN too: no comparison holds for it
            raise ValueError("timeout must be a number of seconds, 0 or more, or None; not %r" % (timeout,))
        if timeout is not None and math.isinf(timeout):
            timeout = None
        if isinstance(newer_than, _Stamped):
            session, frame_id = newer_than.session, newer_than.frame_id
        elif newer_than is not None and self._last_session != 0:
            session, frame_id = self._last_session, int(newer_than)
        else:
            session, frame_id = self._now()
        deadline = None if timeout is None else time.monotonic() + timeout
        raw = self._raw()
        while True:
            # Waits in slices so that Ctrl-C is seen while nothing comes.
            left = 1.0 if deadline is None else min(1.0, max(0.0, deadline - time.monotonic()))
            item = self._checked(self._wait(session, frame_id, left, raw), raw)
            if item is not None or (deadline is not None and time.monotonic() >= deadline):
                return item

    def _now(self):
        """(session, frame id) that only items published from now on are
        newer than, fixed once: wait runs in slices, and each must look for
        the same thing (the library's session 0 would mean "after this slice
        began")."""
        now = self._raw()
        if self._read(now) == c.OK:
            return now.stamp.session, now.stamp.frame_id
        # Nothing whole now, so any whole item is newer: sessions are the
        # wall clock in microseconds, and none is ever the largest value.
        return _NO_SESSION, 0

    @property
    def producer_alive(self):
        """Whether a live producer publishes into the block now."""
        return self._call["producer_alive"](self._handle) == 1

    @property
    def producer_session(self):
        """The live producer's session; 0 when none runs."""
        return self._call["producer_session"](self._handle)


class RobotBlock(_Block):
    """The robot block "DromvelSharedMemoryFile", published by DromvelFeeder.
    Its samples tell their origin (see RobotSample) when the library can."""
    _kind = "robot"
    _raw = c.RobotSampleStruct
    _item = RobotSample
    _title = "robot block"

    def __init__(self, wait=None):
        super().__init__(wait)
        lib = c.library()
        if hasattr(lib, "dq_robot_read_origin") and hasattr(lib, "dq_robot_wait_origin"):
            # The calls take the sample and its origin; they stay in _call,
            # under the plain calls' names, taking the whole read.
            read_origin, wait_origin = lib.dq_robot_read_origin, lib.dq_robot_wait_origin
            self._raw = c.RobotReadStruct
            self._call["read"] = lambda handle, raw: read_origin(
                handle, ctypes.byref(raw.sample), ctypes.byref(raw.origin))
            self._call["wait"] = lambda handle, session, frame_id, timeout, raw: wait_origin(
                handle, session, frame_id, timeout, ctypes.byref(raw.sample), ctypes.byref(raw.origin))

    def _read(self, raw):
        if isinstance(raw, c.RobotReadStruct):
            return self._call["read"](self._handle, raw)
        return super()._read(raw)

    def _wait(self, session, frame_id, timeout, raw):
        if isinstance(raw, c.RobotReadStruct):
            return self._call["wait"](self._handle, session, frame_id, timeout, raw)
        return super()._wait(session, frame_id, timeout, raw)


class CameraBlock(_Block):
    """The camera block "QEBClientSharedMemoryFile", published by QebFeeder."""
    _kind = "camera"
    _raw = c.PictureStruct
    _item = Picture
    _title = "camera block"

"""Finds libDromvelQeb and declares its functions for ctypes."""
import ctypes
import os
import sys
import sysconfig
import threading

JPEG_CAPACITY = 100004

OK = 1
NONE = 0
NO_BLOCK = -1
WRONG_BLOCK = -2
NOT_ALLOWED = -5


class Stamp(ctypes.Structure):
    _fields_ = [
        ("session", ctypes.c_uint64),
        ("frame_id", ctypes.c_int32),
        ("stamp_sec", ctypes.c_int32),
        ("stamp_usec", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("elapsed", ctypes.c_double),
    ]


ROBOT_FIELDS = ("batVoltage", "speedFrontLeft", "speedRearLeft", "speedFrontRight", "speedRearRight",
                "irLeft", "irRight", "irLeft2", "irRight2", "odometryLeft", "odometryRight",
                "leftSpeed", "rightSpeed")


class RobotSampleStruct(ctypes.Structure):
    _fields_ = ([("stamp", Stamp)] + [(name, ctypes.c_int32) for name in ROBOT_FIELDS]
                + [("reserved", ctypes.c_int32)])


ORIGIN_UNKNOWN = 0
ORIGIN_MEASURED = 1
ORIGIN_REPEATED = 2


class OriginStruct(ctypes.Structure):
    _fields_ = [("origin", ctypes.c_int32), ("reserved", ctypes.c_int32), ("measured", Stamp)]


class RobotReadStruct(ctypes.Structure):
    """A sample and its origin, as one read gives them."""
    _fields_ = [("sample", RobotSampleStruct), ("origin", OriginStruct)]

    @property
    def stamp(self):
        return self.sample.stamp


class PictureStruct(ctypes.Structure):
    _fields_ = [("stamp", Stamp), ("length", ctypes.c_int32), ("jpeg", ctypes.c_ubyte * JPEG_CAPACITY)]


class LibraryNotFound(OSError):
    """libDromvelQeb could not be loaded."""


SONAME = "libDromvelQeb.so.1"


def _candidates():
    """Where to look, in order: DROMVEL_QEB_LIB_DIR alone when it is set;
    else the system loader, then the library folders of common prefixes."""
    named = os.environ.get("DROMVEL_QEB_LIB_DIR")
    if named:
        return [os.path.join(named, SONAME), os.path.join(named, "libDromvelQeb.so")]
    found = [SONAME]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr", "/opt/dromvel-qeb"):
        for libdir in ("lib", "lib64") + ((os.path.join("lib", multiarch),) if multiarch else ()):
            path = os.path.join(prefix, libdir, SONAME)
            if path not in found:
                found.append(path)
    return found


_stamp_p = ctypes.POINTER(Stamp)
_handle_p = ctypes.POINTER(ctypes.c_void_p)
SIGNATURES = {  # name: (result type, argument types)
    "dq_version": (ctypes.c_int, []),
    "dq_result_text": (ctypes.c_char_p, [ctypes.c_int]),
    "dq_stamp_age": (ctypes.c_double, [_stamp_p]),
    "dq_robot_open": (ctypes.c_int, [_handle_p]),
    "dq_robot_open_wait": (ctypes.c_int, [_handle_p, ctypes.c_double]),
    "dq_robot_open_problem": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "dq_robot_close": (None, [ctypes.c_void_p]),
    "dq_robot_read": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(RobotSampleStruct)]),
    "dq_robot_wait": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32, ctypes.c_double,
                                     ctypes.POINTER(RobotSampleStruct)]),
    "dq_robot_producer_alive": (ctypes.c_int, [ctypes.c_void_p]),
    "dq_robot_producer_session": (ctypes.c_uint64, [ctypes.c_void_p]),
    "dq_camera_open": (ctypes.c_int, [_handle_p]),
    "dq_camera_open_wait": (ctypes.c_int, [_handle_p, ctypes.c_double]),
    "dq_camera_open_problem": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "dq_camera_close": (None, [ctypes.c_void_p]),
    "dq_camera_read": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(PictureStruct)]),
    "dq_camera_wait": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32, ctypes.c_double,
                                      ctypes.POINTER(PictureStruct)]),
    "dq_camera_producer_alive": (ctypes.c_int, [ctypes.c_void_p]),
    "dq_camera_producer_session": (ctypes.c_uint64, [ctypes.c_void_p]),
}
FUNCTIONS = tuple(SIGNATURES)
# Declared when the library has them (1.2 on); the package works without.
OPTIONAL_SIGNATURES = {
    "dq_robot_read_origin": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(RobotSampleStruct),
                                            ctypes.POINTER(OriginStruct)]),
    "dq_robot_wait_origin": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32, ctypes.c_double,
                                            ctypes.POINTER(RobotSampleStruct), ctypes.POINTER(OriginStruct)]),
}


def _load(path):
    """(the library at path with its functions declared, None), or (None,
    what keeps that file from serving)."""
    try:
        lib = ctypes.CDLL(path)
    except OSError as error:
        return None, str(error)
    missing = [name for name in FUNCTIONS if not hasattr(lib, name)]
    if missing:
        return None, "lacks " + ", ".join(missing)
    for name, (restype, argtypes) in list(SIGNATURES.items()) + list(OPTIONAL_SIGNATURES.items()):
        if not hasattr(lib, name):
            continue
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    version = lib.dq_version()
    if version // 10000 != 1:
        return None, "is version %d.%d.%d, this package needs 1.x" % (
            version // 10000, version // 100 % 100, version % 100)
    return lib, None


_lock = threading.Lock()
_loaded = None


def library():
    """The loaded library, loaded on first use. LibraryNotFound names each
    place tried and why it did not serve."""
    global _loaded
    with _lock:
        if _loaded is None:
            tried = []
            for path in _candidates():
                lib, problem = _load(path)
                if lib is None:
                    tried.append("%s (%s)" % (path, problem))
                    continue
                _loaded = lib
                break
            else:
                raise LibraryNotFound("no usable libDromvelQeb found; set DROMVEL_QEB_LIB_DIR to the folder that holds "
                                      + SONAME + ". Tried: " + "; ".join(tried))
        return _loaded


def result_text(result):
    return library().dq_result_text(result).decode("utf-8", "replace")

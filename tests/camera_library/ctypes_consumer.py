"""A Python consumer of the camera block through ctypes: reads a picture that
camera_block_helper (C++) published, through every reading export.

    python3 ctypes_consumer.py LIBQEBMEM CAMERA_BLOCK_HELPER
"""
import ctypes
import subprocess
import sys
import time

JPEG_AREA_SIZE = 100004
FRAME_SIZE = 4 + JPEG_AREA_SIZE
LENGTH = 3000
FRAME_ID = 12


def picture_byte(index, length, frame_id):
    """Byte index of the helper's test picture (see test_picture.h)."""
    if index >= length:
        return 0xEE
    if index in (0, length - 2):
        return 0xFF
    if index == 1:
        return 0xD8
    if index == length - 1:
        return 0xD9
    return (index * 7 + frame_id) & 0x7F


def load(path):
    lib = ctypes.CDLL(path)
    lib.attach_qebclient_sm.restype = ctypes.c_int
    lib.attach_qebclient_sm.argtypes = []
    lib.is_qebclient_connected.restype = ctypes.c_bool
    lib.is_qebclient_connected.argtypes = []
    lib.reset_qebclient_connected.restype = None
    lib.reset_qebclient_connected.argtypes = []
    lib.get_jpeg_length.restype = ctypes.c_int
    lib.get_jpeg_length.argtypes = []
    lib.get_jpeg_data.restype = ctypes.POINTER(ctypes.c_ubyte)
    lib.get_jpeg_data.argtypes = []
    lib.copy_jpeg_data.restype = None
    lib.copy_jpeg_data.argtypes = [ctypes.c_void_p]
    lib.get_qebclient_frame_id.restype = ctypes.c_int
    lib.get_qebclient_frame_id.argtypes = []
    lib.get_qebclient_frame_sec.restype = ctypes.c_int
    lib.get_qebclient_frame_sec.argtypes = [ctypes.POINTER(ctypes.c_double)]
    return lib


def wait_for_ready(process, timeout_s):
    deadline = time.monotonic() + timeout_s
    line = process.stdout.readline()
    assert line.startswith("ready"), f"helper said {line!r}"
    assert time.monotonic() < deadline, "helper too slow"


def check(lib):
    expected = bytes(picture_byte(i, LENGTH, FRAME_ID) for i in range(JPEG_AREA_SIZE))

    assert lib.attach_qebclient_sm() != -1, "no camera block"
    assert lib.is_qebclient_connected()
    assert lib.get_qebclient_frame_id() == FRAME_ID
    seconds = ctypes.c_double(-1.0)
    assert lib.get_qebclient_frame_sec(ctypes.byref(seconds)) == 1
    assert seconds.value == 0.5, seconds.value
    assert lib.get_jpeg_length() == LENGTH

    in_place = ctypes.string_at(lib.get_jpeg_data(), LENGTH)
    assert in_place == expected[:LENGTH], "picture read in place differs"

    frame = ctypes.create_string_buffer(FRAME_SIZE)
    lib.copy_jpeg_data(frame)
    raw = frame.raw
    assert int.from_bytes(raw[:4], "little", signed=True) == LENGTH
    assert raw[4:] == expected, "copied area differs"

    lib.reset_qebclient_connected()
    assert not lib.is_qebclient_connected()
    assert lib.get_qebclient_frame_id() == -1
    assert lib.get_qebclient_frame_sec(ctypes.byref(seconds)) == -1
    assert seconds.value == 0.0


def main():
    lib_path, helper_path = sys.argv[1], sys.argv[2]
    helper = subprocess.Popen([helper_path, "qeb-write", str(FRAME_ID)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        wait_for_ready(helper, 10)
        check(load(lib_path))
        helper.stdin.close()
        assert helper.wait(timeout=10) == 0
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
    print("ctypes consumer: picture read correctly")


if __name__ == "__main__":
    main()

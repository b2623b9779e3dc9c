#!/usr/bin/env python3
"""A minimal host of both libraries in Python, with ctypes only.

Laser on, single focus and system information on the focus controller; a three-axis
move and an upload read on the motion platform: the same session as examples/c/host.c.

    python3 host.py [--lib-dir DIR] FOCUS_PORT AXIS_PORT

DIR holds libzorvane.so or libkelmir.so (zorvane.dll, kelmir.dll on Windows); give it
once per folder, or set ZK_LIB_DIR to the folders separated by the path separator (":",
";" on Windows). Without either, the system's library search path is used. Try it against the simulators: start `zkdev focus` and `zkdev axis`
and give the two names they print. Exit status 0 when every call succeeded.
"""

import argparse
import ctypes
import os
import sys


class FocusSysInfo(ctypes.Structure):
    """focus_sys_info: the first 15 payload bytes of the controller's answer."""

    _pack_ = 1
    _fields_ = [
        ("byte0", ctypes.c_uint8),
        ("word1", ctypes.c_uint16),
        ("byte3", ctypes.c_uint8),
        ("byte4", ctypes.c_uint8),
        ("byte5", ctypes.c_uint8),
        ("byte6", ctypes.c_uint8),
        ("word7", ctypes.c_uint16),
        ("byte9", ctypes.c_uint8),
        ("byte10", ctypes.c_uint8),
        ("word11", ctypes.c_uint16),
        ("word13", ctypes.c_uint16),
    ]


class AxisLimits(ctypes.Structure):
    """axis_limits: maximum before minimum for each axis, inclusive."""

    _pack_ = 1
    _fields_ = [(name, ctypes.c_int32) for name in ("x_max", "x_min", "y_max", "y_min", "z_max", "z_min")]


class AxisMotion(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("position", ctypes.c_int16), ("param1", ctypes.c_uint16), ("param2", ctypes.c_uint16)]


class AxisUploadData(ctypes.Structure):
    """axis_upload_data: the first 13 payload bytes of an upload frame."""

    _pack_ = 1
    _fields_ = [
        ("byte0", ctypes.c_uint8),
        ("word1", ctypes.c_uint16),
        ("word3", ctypes.c_uint16),
        ("word5", ctypes.c_uint16),
        ("bytes7", ctypes.c_uint8 * 6),
    ]


# The headers' static assertions, checked here too: a layout that differs would corrupt
# the records silently.
assert ctypes.sizeof(FocusSysInfo) == 15
assert ctypes.sizeof(AxisLimits) == 24
assert ctypes.sizeof(AxisMotion) == 6
assert ctypes.sizeof(AxisUploadData) == 13


def load(lib_dirs, name):
    file = f"{name}.dll" if sys.platform == "win32" else f"lib{name}.so"
    for folder in lib_dirs:
        path = os.path.join(folder, file)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    return ctypes.CDLL(file)


def declare(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


def as_int16(value):
    return value - 0x10000 if value & 0x8000 else value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", action="append", default=[], help="a folder holding the libraries")
    parser.add_argument("focus_port")
    parser.add_argument("axis_port")
    args = parser.parse_args()
    lib_dirs = args.lib_dir + [d for d in os.environ.get("ZK_LIB_DIR", "").split(os.pathsep) if d]

    zorvane = load(lib_dirs, "zorvane")
    kelmir = load(lib_dirs, "kelmir")
    handle = ctypes.c_void_p
    i32 = ctypes.c_int32
    text = ctypes.c_char_p

    focus_init = declare(zorvane, "focus_init", handle, text)
    focus_close = declare(zorvane, "focus_close", None, handle)
    focus_get_error = declare(zorvane, "focus_get_error", text, handle)
    focus_laser_on = declare(zorvane, "focus_laser_on", i32, handle, ctypes.c_uint8)
    focus_single_focus = declare(zorvane, "focus_single_focus", i32, handle)
    focus_read_sys_info = declare(zorvane, "focus_read_sys_info", i32, handle, ctypes.POINTER(FocusSysInfo))

    axis_init = declare(kelmir, "axis_init", handle, text, i32, ctypes.POINTER(AxisLimits))
    axis_close = declare(kelmir, "axis_close", None, handle)
    axis_get_error = declare(kelmir, "axis_get_error", text, handle)
    axis_flush = declare(kelmir, "axis_flush", None, handle)
    motion = ctypes.POINTER(AxisMotion)
    axis_xyz_abs_move = declare(kelmir, "axis_xyz_abs_move", i32, handle, motion, motion, motion)
    axis_read_upload = declare(kelmir, "axis_read_upload", i32, handle, ctypes.POINTER(AxisUploadData))

    failures = 0

    def error_text(get_error, h):
        return get_error(h).decode("utf-8", errors="replace")

    focus = focus_init(args.focus_port.encode())
    if not focus:
        print(f"cannot open the focus controller on {args.focus_port}", file=sys.stderr)
        return 3
    try:
        def check(call, rc):
            nonlocal failures
            print(f"{call} = {rc}")
            if rc != 0:
                print(f"  error: {error_text(focus_get_error, focus)}")
                failures += 1

        check("focus_laser_on(50)", focus_laser_on(focus, 50))
        check("focus_single_focus()", focus_single_focus(focus))
        info = FocusSysInfo()
        rc = focus_read_sys_info(focus, ctypes.byref(info))
        print(f"focus_read_sys_info() = {rc}")
        if rc == 0:
            print(f"  byte0 {info.byte0} word1 0x{info.word1:04X} byte3 {info.byte3} byte4 {info.byte4} "
                  f"word7 {info.word7} word11 0x{info.word11:04X}")
        else:
            print(f"  error: {error_text(focus_get_error, focus)}")
            failures += 1
    finally:
        focus_close(focus)

    limits = AxisLimits(10000, -10000, 10000, -10000, 5000, 0)
    axis = axis_init(args.axis_port.encode(), 0x3C, ctypes.byref(limits))
    if not axis:
        print(f"cannot open the motion platform on {args.axis_port}", file=sys.stderr)
        return 3
    try:
        x, y, z = AxisMotion(1000, 0, 0), AxisMotion(-2000, 0, 0), AxisMotion(1500, 0, 0)
        rc = axis_xyz_abs_move(axis, ctypes.byref(x), ctypes.byref(y), ctypes.byref(z))
        print(f"axis_xyz_abs_move(1000, -2000, 1500) = {rc}")
        if rc != 24:  # a move returns the bytes written: 24 for a whole three-axis frame
            print(f"  error: {error_text(axis_get_error, axis)}")
            failures += 1

        # Read what the platform reports after the move, not what it had queued before.
        axis_flush(axis)
        up = AxisUploadData()
        rc = axis_read_upload(axis, ctypes.byref(up))
        print(f"axis_read_upload() = {rc}")
        if rc == 0:
            # The library gives the fields no meaning; the simulator puts the position in
            # the three words as signed values.
            print(f"  byte0 {up.byte0} x {as_int16(up.word1)} y {as_int16(up.word3)} z {as_int16(up.word5)}")
        else:
            print(f"  error: {error_text(axis_get_error, axis)}")
            failures += 1
    finally:
        axis_close(axis)

    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

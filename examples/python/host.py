#!/usr/bin/env python3
"""A minimal host of both libraries in Python, on the zorvane_kelmir package.

Laser on, single focus and system information on the focus controller; a three-axis
move and an upload read on the motion platform: the same session as examples/c/host.c.

    python3 host.py [--lib-dir DIR] FOCUS_PORT AXIS_PORT

DIR holds libzorvane.so or libkelmir.so (zorvane.dll, kelmir.dll on Windows); give it
once per folder, or set ZK_LIB_DIR to the folders separated by the path separator (":",
";" on Windows). Without either, the package looks beside itself and then asks the
system's loader. The package is the one installed, or the one the build stages in
build/<dir>/bindings/python (give that folder as PYTHONPATH). Try it against the simulators: start `zkdev focus` and `zkdev axis` and give
the two names they print. Exit status 0 when every call succeeded.
"""

import argparse
import os
import sys

try:
    import zorvane_kelmir as zk
except ImportError as e:
    # The sources in bindings/python lack the tables the build generates.
    sys.exit(f"host.py: {e}; install the package or set PYTHONPATH to build/<dir>/bindings/python")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", action="append", default=[], help="a folder holding the libraries")
    parser.add_argument("focus_port")
    parser.add_argument("axis_port")
    args = parser.parse_args()
    if args.lib_dir:
        os.environ["ZK_LIB_DIR"] = os.pathsep.join(args.lib_dir + [os.environ.get("ZK_LIB_DIR", "")])

    failures = 0

    def attempt(call, fn):
        """Prints the call and its result; a failure is counted and its reason printed."""
        nonlocal failures
        try:
            result = fn()
        except zk.ResultError as e:
            print(f"{call} = {e.code}")
            print(f"  error: {e.text or e.meaning}" + (f" ({e.text_gloss})" if e.text_gloss else ""))
            failures += 1
            return None
        print(f"{call} = {result if isinstance(result, int) else 0}")
        return result

    try:
        with zk.Focus(args.focus_port) as focus:
            attempt("focus_laser_on(50)", lambda: focus.laser_on(50))
            attempt("focus_single_focus()", focus.single_focus)
            info = attempt("focus_read_sys_info()", focus.read_sys_info)
            if info:
                print(f"  byte0 {info.byte0} word1 0x{info.word1:04X} byte3 {info.byte3} byte4 {info.byte4} "
                      f"word7 {info.word7} word11 0x{info.word11:04X}")

        limits = zk.Limits(10000, -10000, 10000, -10000, 5000, 0)
        with zk.Axis(args.axis_port, 0x3C, limits) as axis:
            written = attempt("axis_xyz_abs_move(1000, -2000, 1500)", lambda: axis.xyz_abs_move(1000, -2000, 1500))
            if written is not None and written != 24:  # a whole three-axis frame is 24 bytes
                print("  error: the write was cut short")
                failures += 1
            # Read what the platform reports after the move, not what it had queued before.
            axis.flush()
            up = attempt("axis_read_upload()", axis.read_upload)
            if up:
                # The library gives the fields no meaning; the simulator puts the position in
                # the three words as signed values.
                s = zk.UploadData.signed
                print(f"  byte0 {up.byte0} x {s(up.word1)} y {s(up.word3)} z {s(up.word5)}")
    except (zk.OpenError, zk.LibraryNotFound) as e:
        print(e, file=sys.stderr)
        return 3

    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

"""Finding, loading and declaring the two shared libraries.

Looked for, in this order: the package's own folder (where a wheel puts the libraries it
carries), the folders in ZK_LIB_DIR (separated by os.pathsep), the folder above the
package, then the system loader (LD_LIBRARY_PATH and the loader's cache on Linux, asked for
the run-time names libzorvane.so.0 and libkelmir.so.0 before the development links
libzorvane.so and libkelmir.so; the DLL search order on Windows). Each library is loaded once per process, at the first object that needs it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Dict, List, Tuple

from . import records
from .errors import LibraryNotFound

ENV_DIRS = "ZK_LIB_DIR"

_handle = ctypes.c_void_p
_i32 = ctypes.c_int32
_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16
_u32 = ctypes.c_uint32
_text = ctypes.c_char_p  # the library's own buffer: ctypes copies it and frees nothing

# name: (result type, argument types), for every export of each library and nothing else.
_ZORVANE = {
    "focus_init": (_handle, [_text]),
    "focus_close": (None, [_handle]),
    "focus_get_error": (_text, [_handle]),
    "focus_continuous_focus": (_i32, [_handle]),
    "focus_calib_mode": (_i32, [_handle]),
    "focus_calib_move": (_i32, [_handle, _u8, _u16]),
    "focus_calib_save": (_i32, [_handle]),
    "focus_laser_on": (_i32, [_handle, _u8]),
    "focus_laser_off": (_i32, [_handle]),
    "focus_laser_power": (_i32, [_handle, _u8]),
    "focus_single_range": (_i32, [_handle]),
    "focus_continuous_range": (_i32, [_handle]),
    "focus_lift_control": (_i32, [_handle, _u8]),
    "focus_ext_trigger_set": (_i32, [_handle]),
    "focus_ext_trigger_fire": (_i32, [_handle]),
    "focus_auto_descend": (_i32, [_handle]),
    "focus_fixed_cycle": (_i32, [_handle, _u16, _u16]),
    "focus_sync_time_set": (_i32, [_handle, ctypes.POINTER(records.CSyncTime)]),
    "focus_sync_time_get": (_i32, [_handle]),
    "focus_power_off": (_i32, [_handle]),
    "focus_single_focus": (_i32, [_handle]),
    "focus_single_focus_timeout": (_i32, [_handle, _u32]),
    "focus_query_result": (_i32, [_handle, ctypes.POINTER(records.CFocusResult)]),
    "focus_read_sys_info": (_i32, [_handle, ctypes.POINTER(records.CSysInfo)]),
}

_motion = ctypes.POINTER(records.CMotion)
_KELMIR = {
    "axis_init": (_handle, [_text, _i32, ctypes.POINTER(records.CLimits)]),
    "axis_close": (None, [_handle]),
    "axis_get_error": (_text, [_handle]),
    "axis_flush": (None, [_handle]),
    "axis_x_move": (_i32, [_handle, _i32, _i32, _i32]),
    "axis_y_move": (_i32, [_handle, _i32, _i32, _i32]),
    "axis_z_move": (_i32, [_handle, _i32, _i32, _i32]),
    "axis_xyz_abs_move": (_i32, [_handle, _motion, _motion, _motion]),
    "axis_xyz_rel_move": (_i32, [_handle, _motion, _motion, _motion]),
    "axis_read_upload": (_i32, [_handle, ctypes.POINTER(records.CUploadData)]),
}

_EXPORTS = {"zorvane": _ZORVANE, "kelmir": _KELMIR}
_loaded: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()


def file_name(library: str) -> str:
    """The library's file name on this platform: libzorvane.so, zorvane.dll."""
    return f"{library}.dll" if sys.platform == "win32" else f"lib{library}.so"


# The libraries' major version: the run-time name of an installed library (libzorvane.so.0)
# that a system without the development link still has.
SO_MAJOR = 0


def _candidates(library: str) -> List[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here]
    folders += [d for d in os.environ.get(ENV_DIRS, "").split(os.pathsep) if d]
    folders.append(os.path.dirname(here))
    return [os.path.join(folder, file_name(library)) for folder in folders]


def _open(path: str) -> ctypes.CDLL:
    # errno (POSIX) and GetLastError (Windows) are saved right after each call, so an
    # init that fails can say why.
    return ctypes.CDLL(path, use_errno=True, use_last_error=True)


def load(library: str) -> ctypes.CDLL:
    """The loaded and declared library ("zorvane" or "kelmir")."""
    with _lock:
        if library in _loaded:
            return _loaded[library]
        tried: List[Tuple[str, str]] = []
        lib = None
        for path in _candidates(library):
            if not os.path.isfile(path):
                tried.append((path, "no such file"))
                continue
            try:
                lib = _open(path)
                break
            except OSError as e:
                tried.append((path, str(e)))
        if lib is None:
            # The run-time name first: libzorvane.so.0 is what the runtime package provides,
            # while a development link libzorvane.so that the loader finds first may be
            # another install's (such as 0.1.0's, in /usr/lib).
            names = [file_name(library)]
            if sys.platform != "win32":
                names.insert(0, f"{file_name(library)}.{SO_MAJOR}")
            found = ctypes.util.find_library(library)
            if found and found not in names:
                names.append(found)
            for name in names:
                try:
                    lib = _open(name)
                    break
                except OSError as e:
                    tried.append((f"system loader, {name}", str(e)))
        if lib is None:
            raise LibraryNotFound(library, tried)
        _declare(library, lib)
        _loaded[library] = lib
        return lib


def _declare(library: str, lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _EXPORTS[library].items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(library, [(str(lib._name), f"loaded, but it does not export {name}")]) from None
        fn.restype = restype
        fn.argtypes = argtypes

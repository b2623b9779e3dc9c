"""Python host binding of the Zorvane (laser autofocus controller) and Kelmir (X/Y/Z motion
platform) libraries, on ctypes alone.

    from zorvane_kelmir import Focus, Axis, Limits, Motion, Failed

    with Focus("/dev/ttyUSB0") as focus:
        focus.laser_on(50)
        focus.single_focus()
    with Axis("/dev/ttyUSB1", 0x3C, Limits(10000, -10000, 10000, -10000, 5000, 0)) as axis:
        axis.xyz_abs_move(Motion(1000), -2000, 1500)
        print(axis.read_upload())

The libraries are found through ZK_LIB_DIR, beside the package, or the system loader.
"""

from .axis import Axis
from .errors import (
    ClosedError,
    Failed,
    LibraryNotFound,
    NoFrame,
    NotOpen,
    NullArgument,
    OpenError,
    ResultError,
    TimedOut,
    ZkError,
)
from .focus import Focus
from .records import FocusResult, Limits, Motion, SyncTime, SysInfo, UploadData
from .tables import RESULTS, TEXTS, KelmirResult, Result, Text, ZorvaneResult, gloss_of, result_of, sets_text

__version__ = "0.3.0"

__all__ = [
    "Axis",
    "ClosedError",
    "Failed",
    "Focus",
    "FocusResult",
    "KelmirResult",
    "LibraryNotFound",
    "Limits",
    "Motion",
    "NoFrame",
    "NotOpen",
    "NullArgument",
    "OpenError",
    "RESULTS",
    "Result",
    "ResultError",
    "SyncTime",
    "SysInfo",
    "TEXTS",
    "Text",
    "TimedOut",
    "UploadData",
    "ZkError",
    "ZorvaneResult",
    "gloss_of",
    "result_of",
    "sets_text",
]

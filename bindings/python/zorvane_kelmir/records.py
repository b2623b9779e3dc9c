"""The records passed across the libraries' interfaces.

The host sees small frozen classes (:class:`SyncTime`, :class:`FocusResult`,
:class:`SysInfo`, :class:`Limits`, :class:`Motion`, :class:`UploadData`); the ``C...``
structures are their packed C layouts, checked against the headers' sizes at import.
Values going in are range-checked when the record is made, so a record that exists can
always be passed.
"""

from __future__ import annotations

import ctypes
import operator
from dataclasses import dataclass, fields
from typing import Any, Tuple


def integer(value: Any, low: int, high: int, what: str) -> int:
    """``value`` as an int in [low, high]; TypeError for what is not an integer (bool
    included: True is not a count), ValueError for what is out of range."""
    if isinstance(value, bool):
        raise TypeError(f"{what}: expected an integer, got bool")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{what}: expected an integer, got {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{what}: {v} is out of range {low} to {high}")
    return v


U8 = (0, 0xFF)
U16 = (0, 0xFFFF)
U32 = (0, 0xFFFFFFFF)
I16 = (-0x8000, 0x7FFF)
I32 = (-0x80000000, 0x7FFFFFFF)


class CSyncTime(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("word0", ctypes.c_uint16), ("word2", ctypes.c_uint16), ("word4", ctypes.c_uint16),
                ("word6", ctypes.c_uint16)]


class CFocusResult(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("kind", ctypes.c_uint8), ("status", ctypes.c_uint8), ("code", ctypes.c_uint8),
                ("value", ctypes.c_uint16)]


class CSysInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("byte0", ctypes.c_uint8), ("word1", ctypes.c_uint16), ("byte3", ctypes.c_uint8),
                ("byte4", ctypes.c_uint8), ("byte5", ctypes.c_uint8), ("byte6", ctypes.c_uint8),
                ("word7", ctypes.c_uint16), ("byte9", ctypes.c_uint8), ("byte10", ctypes.c_uint8),
                ("word11", ctypes.c_uint16), ("word13", ctypes.c_uint16)]


class CLimits(ctypes.Structure):
    _pack_ = 1
    _fields_ = [(n, ctypes.c_int32) for n in ("x_max", "x_min", "y_max", "y_min", "z_max", "z_min")]


class CMotion(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("position", ctypes.c_int16), ("param1", ctypes.c_uint16), ("param2", ctypes.c_uint16)]


class CUploadData(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("byte0", ctypes.c_uint8), ("word1", ctypes.c_uint16), ("word3", ctypes.c_uint16),
                ("word5", ctypes.c_uint16), ("bytes7", ctypes.c_uint8 * 6)]


# The headers' static assertions, repeated: a layout that differed would corrupt records
# silently.
SIZES = {CSyncTime: 8, CFocusResult: 5, CSysInfo: 15, CLimits: 24, CMotion: 6, CUploadData: 13}
for _struct, _size in SIZES.items():
    if ctypes.sizeof(_struct) != _size:
        raise ImportError(f"{_struct.__name__} is {ctypes.sizeof(_struct)} bytes, the header says {_size}")


def _check(record: Any, ranges: Tuple[int, int]) -> None:
    for f in fields(record):
        integer(getattr(record, f.name), ranges[0], ranges[1], f"{type(record).__name__}.{f.name}")


@dataclass(frozen=True)
class SyncTime:
    """focus_sync_time: four words sent to the controller in this order, each 0 to 65535;
    the library gives them no meaning."""

    word0: int = 0
    word2: int = 0
    word4: int = 0
    word6: int = 0

    def __post_init__(self) -> None:
        _check(self, U16)

    def to_c(self) -> CSyncTime:
        return CSyncTime(self.word0, self.word2, self.word4, self.word6)


@dataclass(frozen=True)
class FocusResult:
    """focus_result: a result frame's first five payload bytes. For kind 2 (focus
    outcome) status 1 is success and code the device error code; kind 3 is passed on."""

    kind: int
    status: int
    code: int
    value: int

    @classmethod
    def from_c(cls, c: CFocusResult) -> "FocusResult":
        return cls(c.kind, c.status, c.code, c.value)


@dataclass(frozen=True)
class SysInfo:
    """focus_sys_info: the controller's first 15 payload bytes; the names give offset and
    width, 16-bit fields read little-endian."""

    byte0: int
    word1: int
    byte3: int
    byte4: int
    byte5: int
    byte6: int
    word7: int
    byte9: int
    byte10: int
    word11: int
    word13: int

    @classmethod
    def from_c(cls, c: CSysInfo) -> "SysInfo":
        return cls(*(getattr(c, f.name) for f in fields(cls)))


@dataclass(frozen=True)
class Limits:
    """axis_limits: inclusive software limits, each axis's maximum before its minimum,
    signed 32-bit. Not validated against each other: a minimum above its maximum refuses
    every position of that axis."""

    x_max: int
    x_min: int
    y_max: int
    y_min: int
    z_max: int
    z_min: int

    def __post_init__(self) -> None:
        _check(self, I32)

    def to_c(self) -> CLimits:
        return CLimits(*(getattr(self, f.name) for f in fields(self)))


@dataclass(frozen=True)
class Motion:
    """axis_motion: one axis of a three-axis move. ``position`` (-32768 to 32767) is the
    target or the displacement and the only value tested against the limits; ``param1`` and
    ``param2`` (0 to 65535) are sent as they are."""

    position: int
    param1: int = 0
    param2: int = 0

    def __post_init__(self) -> None:
        integer(self.position, I16[0], I16[1], "Motion.position")
        integer(self.param1, U16[0], U16[1], "Motion.param1")
        integer(self.param2, U16[0], U16[1], "Motion.param2")

    def to_c(self) -> CMotion:
        return CMotion(self.position, self.param1, self.param2)


@dataclass(frozen=True)
class UploadData:
    """axis_upload_data: an upload frame's first 13 payload bytes; the library gives the
    fields no meaning (the 16-bit words are unsigned; see :meth:`signed`)."""

    byte0: int
    word1: int
    word3: int
    word5: int
    bytes7: bytes

    @classmethod
    def from_c(cls, c: CUploadData) -> "UploadData":
        return cls(c.byte0, c.word1, c.word3, c.word5, bytes(c.bytes7))

    @staticmethod
    def signed(word: int) -> int:
        """A 16-bit word read as a signed value."""
        return word - 0x10000 if word & 0x8000 else word

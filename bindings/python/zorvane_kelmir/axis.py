"""Axis: the X/Y/Z motion platform, through the Kelmir library."""

from __future__ import annotations

import ctypes
from typing import Optional, Union, cast

from . import records
from ._device import Device, PortName
from .records import I16, U8, U16, Limits, Motion, UploadData, integer

MotionLike = Union[Motion, int]


def _motion(value: MotionLike, what: str) -> records.CMotion:
    if isinstance(value, Motion):
        return value.to_c()
    return Motion(integer(value, *I16, what)).to_c()


class Axis(Device):
    """One X/Y/Z motion platform on a serial port.

    ``header`` (0-255) starts every frame sent; ``limits`` (a :class:`Limits`, or None for
    none) are fixed for the life of the handle. Opens the port at once (``axis_init``);
    raises OpenError when it cannot. Moves return the number of bytes written (12 or 24; a
    smaller count is a write cut short) without waiting for the platform; a position
    beyond a limit raises Failed with "X轴超出限位" (or Y, Z) and sends nothing. Use it in
    a ``with`` block or call close().
    """

    _library_name = "kelmir"
    _prefix = "axis"

    def __init__(self, port: PortName, header: int, limits: Optional[Limits] = None):
        h = integer(header, *U8, "header")
        if limits is not None and not isinstance(limits, Limits):
            raise TypeError(f"limits: expected Limits or None, got {type(limits).__name__}")
        self.header = h
        self.limits = limits
        c_limits = limits.to_c() if limits is not None else None
        super().__init__(
            port,
            lambda lib, name: cast(
                Optional[int], lib.axis_init(name, h, ctypes.byref(c_limits) if c_limits is not None else None)
            ),
        )

    def __enter__(self) -> "Axis":
        return self

    def flush(self) -> None:
        """Discards what the port has received and not yet read (the only call that does),
        so that the next read_upload sees only what arrives afterwards."""
        with self._lock:
            self._lib.axis_flush(self._handle())

    # ---- moves -------------------------------------------------------------------------

    def _single(self, name: str, position: int, param1: int, param2: int) -> int:
        return self._call(
            name,
            integer(position, *I16, "position"),
            integer(param1, *U16, "param1"),
            integer(param2, *U16, "param2"),
        )

    def x_move(self, position: int, param1: int = 0, param2: int = 0) -> int:
        """Moves the X axis (0xA1): ``position`` -32768 to 32767, params 0-65535. The other
        axes count as 0 for the limit test. Returns the bytes written."""
        return self._single("axis_x_move", position, param1, param2)

    def y_move(self, position: int, param1: int = 0, param2: int = 0) -> int:
        """Moves the Y axis (0xA2); as x_move."""
        return self._single("axis_y_move", position, param1, param2)

    def z_move(self, position: int, param1: int = 0, param2: int = 0) -> int:
        """Moves the Z axis (0xA3); as x_move."""
        return self._single("axis_z_move", position, param1, param2)

    def _triple(self, name: str, x: MotionLike, y: MotionLike, z: MotionLike) -> int:
        cx, cy, cz = _motion(x, "x"), _motion(y, "y"), _motion(z, "z")
        return self._call(name, ctypes.byref(cx), ctypes.byref(cy), ctypes.byref(cz))

    def xyz_abs_move(self, x: MotionLike, y: MotionLike, z: MotionLike) -> int:
        """Three-axis absolute move (0xA5); each axis a Motion or a bare position. Returns
        the bytes written."""
        return self._triple("axis_xyz_abs_move", x, y, z)

    def xyz_rel_move(self, x: MotionLike, y: MotionLike, z: MotionLike) -> int:
        """Three-axis relative move (0xA4): each displacement is tested against its axis's
        limits as if it were a position. Returns the bytes written."""
        return self._triple("axis_xyz_rel_move", x, y, z)

    # ---- upload frames -----------------------------------------------------------------

    def read_upload(self) -> UploadData:
        """The last complete upload frame the platform sent since the last read or flush;
        sends nothing, blocks at most about 500 ms. NoFrame when none was usable ("未找到上传帧",
        "CRC校验失败", "载荷不足"), TimedOut when nothing arrived."""
        out = records.CUploadData()
        self._call("axis_read_upload", ctypes.byref(out))
        return UploadData.from_c(out)

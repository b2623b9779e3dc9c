"""Focus: the laser autofocus controller, through the Zorvane library."""

from __future__ import annotations

import ctypes
from typing import Optional, cast

from . import records
from ._device import Device, PortName
from .records import U8, U16, U32, FocusResult, SyncTime, SysInfo, integer


class Focus(Device):
    """One laser autofocus controller on a serial port ("/dev/ttyUSB0", "COM3").

    Opens the port at once (``focus_init``); raises OpenError when it cannot. Each method
    is one export of the library, with its meaning: commands return None when the
    controller acknowledged them and raise a ResultError subclass otherwise (Failed for a
    refusal or a write that moved nothing, TimedOut for no acknowledgement within about
    1.5 s). Use it in a ``with`` block or call close(). One thread at a time is served;
    other threads wait for the call under way.
    """

    _library_name = "zorvane"
    _prefix = "focus"

    def __init__(self, port: PortName):
        super().__init__(port, lambda lib, name: cast(Optional[int], lib.focus_init(name)))

    def __enter__(self) -> "Focus":
        return self

    # ---- commands, each answered by an acknowledgement ---------------------------------

    def _command(self, name: str, *args: object) -> None:
        self._call(name, *args)

    def continuous_focus(self) -> None:
        """Starts continuous focus (0xA2)."""
        self._command("focus_continuous_focus")

    def calib_mode(self) -> None:
        """Enters calibration mode (0xA3)."""
        self._command("focus_calib_mode")

    def calib_move(self, a: int, b: int) -> None:
        """Calibration move (0xA4): ``a`` 0-255, ``b`` 0-65535."""
        self._command("focus_calib_move", integer(a, *U8, "a"), integer(b, *U16, "b"))

    def calib_save(self) -> None:
        """Saves the calibration (0xA5)."""
        self._command("focus_calib_save")

    def laser_on(self, v: int) -> None:
        """Switches the laser on (0xA6), ``v`` 0-255."""
        self._command("focus_laser_on", integer(v, *U8, "v"))

    def laser_off(self) -> None:
        """Switches the laser off (0xA7)."""
        self._command("focus_laser_off")

    def laser_power(self, v: int) -> None:
        """Sets the laser power (0xA8), ``v`` 0-255."""
        self._command("focus_laser_power", integer(v, *U8, "v"))

    def single_range(self) -> None:
        """Single ranging (0xA9)."""
        self._command("focus_single_range")

    def continuous_range(self) -> None:
        """Continuous ranging (0xAA)."""
        self._command("focus_continuous_range")

    def lift_control(self, v: int) -> None:
        """Lift control (0xAB), ``v`` 0-255."""
        self._command("focus_lift_control", integer(v, *U8, "v"))

    def ext_trigger_set(self) -> None:
        """Arms the external trigger (0xAC)."""
        self._command("focus_ext_trigger_set")

    def ext_trigger_fire(self) -> None:
        """Fires the external trigger (0xAD)."""
        self._command("focus_ext_trigger_fire")

    def auto_descend(self) -> None:
        """Automatic descent (0xC1)."""
        self._command("focus_auto_descend")

    def fixed_cycle(self, a: int, b: int) -> None:
        """Fixed cycle (0xC2), ``a`` and ``b`` 0-65535."""
        self._command("focus_fixed_cycle", integer(a, *U16, "a"), integer(b, *U16, "b"))

    def sync_time_set(self, time: SyncTime) -> None:
        """Sends a time synchronisation record (0xC6)."""
        if not isinstance(time, SyncTime):
            raise TypeError(f"time: expected SyncTime, got {type(time).__name__}")
        c = time.to_c()
        self._command("focus_sync_time_set", ctypes.byref(c))

    def sync_time_get(self) -> None:
        """Asks for the synchronised time (0xC7); only the acknowledgement comes back."""
        self._command("focus_sync_time_get")

    def power_off(self) -> None:
        """Powers the controller off (0xD1)."""
        self._command("focus_power_off")

    # ---- single focus ------------------------------------------------------------------

    def single_focus(self) -> None:
        """Single focus (0xA1), waiting at most 5000 ms for the outcome. Raises Failed when
        the outcome reports failure (text "单次对焦失败，设备错误码:N") or the controller refused
        ("单次对焦被设备拒绝"), TimedOut when no outcome came ("单次对焦等待超时")."""
        self._call("focus_single_focus")

    def single_focus_timeout(self, timeout_ms: int) -> None:
        """Single focus waiting at most ``timeout_ms`` (0 to 2**32-1); 0 waits until the
        controller decides, for good if it never answers."""
        self._call("focus_single_focus_timeout", integer(timeout_ms, *U32, "timeout_ms"))

    # ---- readers -----------------------------------------------------------------------

    def query_result(self) -> FocusResult:
        """The first result frame (kind 2 or 3) queued or arriving within about 500 ms;
        sends nothing. TimedOut when none came."""
        out = records.CFocusResult()
        self._call("focus_query_result", ctypes.byref(out))
        return FocusResult.from_c(out)

    def read_sys_info(self) -> SysInfo:
        """Asks for the system information (0xF5) and returns the answer's first 15 bytes;
        TimedOut when none came within about 2 s."""
        out = records.CSysInfo()
        self._call("focus_read_sys_info", ctypes.byref(out))
        return SysInfo.from_c(out)

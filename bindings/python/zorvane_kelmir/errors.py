"""The exceptions of the binding.

A negative result of a library call is raised as a :class:`ResultError` subclass chosen by
the code (:class:`NullArgument`, :class:`NotOpen`, :class:`Failed`, :class:`NoFrame`,
:class:`TimedOut`), carrying the code, its macro name and gloss, and the library's error
text with its English when the call set one. Arguments that the call would not take are
refused before it with the usual ``TypeError`` or ``ValueError``.
"""

from __future__ import annotations

import errno as _errno
import os
import sys
from typing import Dict, Optional, Sequence, Tuple, Type

from . import tables


class ZkError(Exception):
    """Base of every exception the binding raises of its own."""


class LibraryNotFound(ZkError, OSError):
    """Neither place the binding looks in held a loadable library.

    ``tried`` lists each place with the reason it did not serve."""

    def __init__(self, library: str, tried: Sequence[Tuple[str, str]]):
        self.library = library
        self.tried = tuple(tried)
        lines = [f"cannot load the {library} library; tried:"]
        lines += [f"  {where}: {why}" for where, why in self.tried]
        lines.append("set ZK_LIB_DIR to the folder that holds it (folders separated by os.pathsep)")
        self._message = "\n".join(lines)
        super().__init__(self._message)

    def __str__(self) -> str:
        return self._message


class OpenError(ZkError, OSError):
    """``focus_init`` or ``axis_init`` returned null: the port could not be opened.

    ``errno`` is the system's reason as the library left it (on Windows the
    ``GetLastError`` code, also in ``winerror``), or None when none was recorded;
    ``hint`` says what usually helps."""

    def __init__(self, call: str, port: str, code: int):
        self.call = call
        self.port = port
        self.hint: Optional[str] = None
        reason = "reason not recorded"
        if code:
            reason = os.strerror(code) if sys.platform != "win32" else _windows_message(code)
            if sys.platform != "win32" and code in (_errno.EACCES, _errno.EPERM):
                self.hint = "the user is not in the group that owns the port (usually dialout)"
            elif sys.platform != "win32" and code == _errno.ENOTTY:
                self.hint = "the name is not a serial port (a terminal device is needed)"
            elif sys.platform != "win32" and code == _errno.EBUSY:
                self.hint = "another program holds the port"
        message = f"{call}({port!r}) returned null: the port could not be opened: {reason}"
        if self.hint:
            message += f"; {self.hint}"
        super().__init__(code or None, message)
        if sys.platform == "win32" and code:
            self.winerror = code  # None otherwise, as OSError leaves it
        self.filename = port
        self._message = message

    def __str__(self) -> str:
        return self._message


def _windows_message(code: int) -> str:
    """The system's text for a Windows error code (ctypes has FormatError on Windows only)."""
    if sys.platform == "win32":
        import ctypes

        return ctypes.FormatError(code).strip()
    return f"Windows error {code}"


class ClosedError(ZkError, ValueError):
    """A method was called on an object whose handle has been closed."""


class ResultError(ZkError):
    """A library call returned a negative result.

    ``code`` the result, a member of ``ZorvaneResult`` or ``KelmirResult`` (an ``IntEnum``,
    equal to the number); ``name`` its macro name (``ZORVANE_ERR_FAILED``), ``meaning`` the
    gloss of the code; ``text`` the handle's error text when this call set it (else None)
    and ``text_gloss`` its English (None for a text the table lacks); ``call`` the C
    function's name."""

    def __init__(self, library: str, call: str, code: int, text: Optional[str]):
        entry = tables.result_of(library, code)
        self.library = library
        self.call = call
        self.code = tables.result_enum(library, code)
        self.name = entry.name if entry else f"{library.upper()}_RESULT_{code}"
        self.meaning = entry.gloss if entry else "unknown result"
        self.text = text
        self.text_gloss = tables.gloss_of(library, text) if text else None
        message = f"{call}: {code} {self.name} ({self.meaning})"
        if text:
            message += f": {text}"
            if self.text_gloss:
                message += f" ({self.text_gloss})"
        super().__init__(message)


class NullArgument(ResultError):
    """-1: null handle or record. The binding never passes either, so this means a fault."""


class NotOpen(ResultError):
    """-5: the port is not open, or it has gone ("串口未打开")."""


class Failed(ResultError):
    """-6: refused by the device, failed, beyond a software limit, or not sent."""


class NoFrame(ResultError):
    """-7 (Kelmir): no usable upload frame among the bytes read."""


class TimedOut(ResultError):
    """-8: no answer in time (focus), nothing arrived (motion platform)."""


# The codes mean the same in both libraries (-7 is Kelmir's alone).
_BY_CODE: Dict[int, Type[ResultError]] = {
    tables.ZorvaneResult.ERR_NULL: NullArgument,
    tables.ZorvaneResult.ERR_NOT_OPEN: NotOpen,
    tables.ZorvaneResult.ERR_FAILED: Failed,
    tables.KelmirResult.ERR_NO_FRAME: NoFrame,
    tables.ZorvaneResult.ERR_TIMEOUT: TimedOut,
}


def result_error(library: str, call: str, code: int, text: Optional[str]) -> ResultError:
    """The exception for a negative ``code``."""
    return _BY_CODE.get(code, ResultError)(library, call, code, text)

"""What Focus and Axis share: the handle's life, the lock, and turning results into
exceptions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Callable, Optional, Union

from . import _library, tables
from .errors import ClosedError, OpenError, result_error

PortName = Union[str, bytes, "os.PathLike[str]"]


def port_bytes(port: PortName) -> bytes:
    """The port name as the bytes the library's open takes (the file system's encoding on
    POSIX, the ANSI code page that CreateFileA reads on Windows)."""
    if isinstance(port, bytes):
        raw = port
    elif isinstance(port, (str, os.PathLike)):
        text = os.fspath(port)
        if not isinstance(text, str):
            raw = text
        elif sys.platform == "win32":
            raw = text.encode("mbcs")
        else:
            raw = os.fsencode(text)
    else:
        raise TypeError(f"port: expected str, bytes or a path, got {type(port).__name__}")
    if not raw:
        raise ValueError("port: empty name")
    if b"\0" in raw:
        raise ValueError("port: the name holds a NUL byte")
    return raw


def system_error() -> int:
    """The system's reason for the last failed call of a library: GetLastError on Windows,
    errno elsewhere, as ctypes saved them right after the call."""
    if sys.platform == "win32":
        return ctypes.get_last_error()
    return ctypes.get_errno()


class Device:
    """One open handle of a library. Calls are serialised by a lock, so a close from one
    thread waits for a call running in another instead of freeing the handle under it."""

    _library_name = ""  # "zorvane" or "kelmir"
    _prefix = ""  # "focus" or "axis"

    def __init__(self, port: PortName, opener: Callable[[Any, bytes], Optional[int]]):
        self._h: Optional[int] = None  # set first, so that __del__ of a failed init has it
        self._lock = threading.Lock()
        name = port_bytes(port)
        self._lib = _library.load(self._library_name)
        self.port = os.fsdecode(name) if sys.platform != "win32" else name.decode("mbcs")
        if sys.platform == "win32":
            ctypes.set_last_error(0)
        else:
            ctypes.set_errno(0)
        handle = opener(self._lib, name)
        if not handle:
            raise OpenError(f"{self._prefix}_init", self.port, system_error())
        self._h = handle

    # ---- life --------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self._h is None

    def close(self) -> None:
        """Closes the port and frees the handle (the library's ``*_close``). A second
        close does nothing; any other call afterwards raises ClosedError."""
        with self._lock:
            if self._h is not None:
                h, self._h = self._h, None
                getattr(self._lib, f"{self._prefix}_close")(h)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # An object dropped without close() still gives its port back.
        if getattr(self, "_h", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"{type(self).__name__}({self.port!r}) [{state}]"

    # ---- calls -------------------------------------------------------------------------

    def get_error(self) -> str:
        """The handle's last error text (the library's ``*_get_error``): empty while nothing
        has failed; not cleared by a success. Bytes that are not UTF-8 are replaced."""
        with self._lock:
            return self._text(self._handle())

    def _handle(self) -> int:
        if self._h is None:
            raise ClosedError(f"{type(self).__name__} on {self.port!r} is closed")
        return self._h

    def _text(self, h: int) -> str:
        raw = getattr(self._lib, f"{self._prefix}_get_error")(h)
        return (raw or b"").decode("utf-8", errors="replace")

    def _call(self, name: str, *args: Any) -> int:
        """Calls export ``name`` on the handle with ``args``; a negative result is raised.
        The error text goes with the exception when the call set it: when it changed, or
        when the library's table says that this call's result always sets one."""
        with self._lock:
            h = self._handle()
            before = self._text(h)
            rc = int(getattr(self._lib, name)(h, *args))
            if rc >= 0:
                return rc
            after = self._text(h)
            always = tables.sets_text(self._library_name, name, rc)
            text = after if after and (after != before or always) else None
            raise result_error(self._library_name, name, rc, text)

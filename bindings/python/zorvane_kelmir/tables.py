"""The libraries' result codes and error texts, each with its English gloss.

The same tables as the libraries' own (``zkctl texts --json`` prints those); a test of the
source tree compares the two.
"""

from __future__ import annotations

import re
from typing import NamedTuple, Optional, Tuple


class Result(NamedTuple):
    """One result code of a library: its macro name in the header and its English gloss."""

    library: str  # "zorvane" or "kelmir"
    code: int
    name: str
    gloss: str


class Text(NamedTuple):
    """One error text of a library. ``text`` is the exact UTF-8 text, or a printf format
    whose one ``%u`` stands for a number; ``gloss`` is its English, with ``N`` for the number."""

    library: str
    id: str
    text: str
    gloss: str


RESULTS: Tuple[Result, ...] = (
    Result("zorvane", 0, "ZORVANE_OK", "success"),
    Result("zorvane", -1, "ZORVANE_ERR_NULL", "null handle or record"),
    Result("zorvane", -5, "ZORVANE_ERR_NOT_OPEN", "port not open or gone"),
    Result("zorvane", -6, "ZORVANE_ERR_FAILED", "refused, failed or not sent"),
    Result("zorvane", -8, "ZORVANE_ERR_TIMEOUT", "no answer in time"),
    Result("kelmir", 0, "KELMIR_OK", "success"),
    Result("kelmir", -1, "KELMIR_ERR_NULL", "null handle or record"),
    Result("kelmir", -5, "KELMIR_ERR_NOT_OPEN", "port not open or gone"),
    Result("kelmir", -6, "KELMIR_ERR_FAILED", "position beyond a limit, or not sent"),
    Result("kelmir", -7, "KELMIR_ERR_NO_FRAME", "no usable upload frame"),
    Result("kelmir", -8, "KELMIR_ERR_TIMEOUT", "nothing arrived"),
)

TEXTS: Tuple[Text, ...] = (
    Text("zorvane", "null_handle", "null handle", "null handle"),
    Text("zorvane", "port_not_open", "串口未打开", "serial port not open or gone"),
    Text("zorvane", "send_failed", "串口发送失败", "serial send failed"),
    Text("zorvane", "focus_failed_format", "单次对焦失败，设备错误码:%u", "single focus failed, device error code N"),
    Text("zorvane", "focus_refused", "单次对焦被设备拒绝", "single focus refused by the device"),
    Text("zorvane", "focus_timed_out", "单次对焦等待超时", "single focus timed out"),
    Text("kelmir", "null_handle", "null handle", "null handle"),
    Text("kelmir", "port_not_open", "串口未打开", "serial port not open or gone"),
    Text("kelmir", "send_failed", "串口发送失败", "serial send failed"),
    Text("kelmir", "x_beyond_limit", "X轴超出限位", "X axis beyond its limit"),
    Text("kelmir", "y_beyond_limit", "Y轴超出限位", "Y axis beyond its limit"),
    Text("kelmir", "z_beyond_limit", "Z轴超出限位", "Z axis beyond its limit"),
    Text("kelmir", "no_upload_frame", "未找到上传帧", "no upload frame found"),
    Text("kelmir", "crc_failed", "CRC校验失败", "CRC check failed"),
    Text("kelmir", "payload_too_short", "载荷不足", "payload too short"),
)


def result_of(library: str, code: int) -> Optional[Result]:
    """The table entry of ``code`` for ``library``, or None for a code it does not have."""
    for r in RESULTS:
        if r.library == library and r.code == code:
            return r
    return None


def gloss_of(library: str, text: str) -> Optional[str]:
    """The English for one of ``library``'s error texts as the library returned it
    ("单次对焦失败，设备错误码:7" gives "single focus failed, device error code 7"),
    or None for a text that is not in the table."""
    for t in TEXTS:
        if t.library != library:
            continue
        if "%u" not in t.text:
            if text == t.text:
                return t.gloss
            continue
        prefix, _, suffix = t.text.partition("%u")
        if text.startswith(prefix) and text.endswith(suffix):
            number = text[len(prefix) : len(text) - len(suffix)]
            if number.isdigit() and number.isascii():
                return re.sub(r"\bN\b", number, t.gloss, count=1)
    return None

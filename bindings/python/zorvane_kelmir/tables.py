"""The libraries' result codes and error texts, each with its English gloss, and which
results always set a text.

The data comes from the libraries' own tables (``zkctl texts --json`` prints those), as
the module ``_tables`` generated from them when the libraries are built.
"""

from __future__ import annotations

from enum import IntEnum
from typing import Dict, NamedTuple, Optional, Tuple, Type, Union

from . import _tables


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


RESULTS: Tuple[Result, ...] = tuple(Result(*entry) for entry in _tables.RESULTS)

TEXTS: Tuple[Text, ...] = tuple(Text(*entry) for entry in _tables.TEXTS)

ZorvaneResult = _tables.ZorvaneResult
KelmirResult = _tables.KelmirResult

_ENUMS: Dict[str, Type[IntEnum]] = {"zorvane": ZorvaneResult, "kelmir": KelmirResult}


def result_of(library: str, code: int) -> Optional[Result]:
    """The table entry of ``code`` for ``library``, or None for a code it does not have."""
    for r in RESULTS:
        if r.library == library and r.code == code:
            return r
    return None


def result_enum(library: str, code: int) -> Union[IntEnum, int]:
    """``code`` as a member of the library's result enum (``ZorvaneResult.ERR_FAILED``),
    or the bare number for one it does not have (a move's byte count)."""
    try:
        return _ENUMS[library](code)
    except (KeyError, ValueError):
        return code


def sets_text(library: str, call: str, code: int) -> bool:
    """Whether ``code`` from export ``call`` always comes with an error text of its own, as
    the library's table says; any other negative result leaves the handle's text as it was."""
    return any(lib == library and (name is None or name == call) and rc == code for lib, name, rc in _tables.SETS_TEXT)


def gloss_of(library: str, text: str) -> Optional[str]:
    """The English for one of ``library``'s error texts as the library returned it
    ("单次对焦失败，设备错误码:7" gives "single focus failed, device error code 7"),
    or None for a text that is not in the table."""
    for t in TEXTS:
        if t.library == library and "%u" not in t.text and text == t.text:
            return t.gloss
    for lib, _id, before, after, gloss_before, gloss_after in _tables.FORMATS:
        if lib != library or len(text) <= len(before) + len(after):
            continue
        if text.startswith(before) and text.endswith(after):
            number = text[len(before) : len(text) - len(after)]
            if number.isdigit() and number.isascii():
                return gloss_before + number + gloss_after
    return None

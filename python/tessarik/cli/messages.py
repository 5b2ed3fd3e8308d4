"""The module's error messages reworded for command-line users: the module
names Python things (tessarik.ELEMENTS), a command-line user needs a
command, a suggestion and the names there are."""

from __future__ import annotations

import difflib
import re
from typing import Callable, List, Optional

_UNKNOWN_COLUMN = re.compile(r'unknown column "((?:[^"\\]|\\.)*)"; valid names are in tessarik\.ELEMENTS.*',
                             re.DOTALL)
_UNKNOWN_ID = re.compile(r"unknown element_id (-?\d+); valid ids are in tessarik\.ELEMENTS.*", re.DOTALL)
_NO_COLUMN = re.compile(r'no column named ("(?:[^"\\]|\\.)*")$', re.DOTALL)
# Columns listed by name before the rest are only counted.
SHOWN_COLUMNS = 20


def suggestions(name: str, choices: List[str]) -> List[str]:
    """The choices `name` was probably meant to be: the same name in another
    case, else the closest spellings."""
    folded = [c for c in choices if c.casefold() == name.casefold()]
    return folded or difflib.get_close_matches(name, choices, n=3, cutoff=0.6)


def _did_you_mean(names: List[str]) -> str:
    if not names:
        return ""
    quoted = [f'"{n}"' for n in names]
    return " did you mean " + (quoted[0] if len(quoted) == 1
                               else ", ".join(quoted[:-1]) + " or " + quoted[-1]) + "?"


def for_cli(message: str, columns: Optional[Callable[[], List[str]]] = None) -> str:
    """`message` as a command-line user should read it. `columns` gives the
    input's column names, for the message that one is missing."""
    m = _UNKNOWN_COLUMN.match(message)
    if m:
        import tessarik
        name = m.group(1)
        hint = _did_you_mean(suggestions(name, [e["variable"] for e in tessarik.elements()]))
        return (f'unknown column "{name}" (names are matched exactly);{hint} '
                "`tessarik elements` lists them")
    m = _UNKNOWN_ID.match(message)
    if m:
        return f"unknown element id {m.group(1)}; `tessarik elements` lists the ids"
    m = _NO_COLUMN.match(message)
    if m and columns is not None:
        try:
            names = columns()
        except Exception:  # listing them is a courtesy; the message stands without it
            return message
        shown = ", ".join(names[:SHOWN_COLUMNS])
        more = f" and {len(names) - SHOWN_COLUMNS} more" if len(names) > SHOWN_COLUMNS else ""
        return f"no column named {m.group(1)}; the input has {len(names)}: {shown}{more}" \
            if names else f"no column named {m.group(1)}; the input has no columns"
    return message

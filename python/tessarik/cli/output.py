"""Writing to the terminal and to pipes: aligned tables for people, UTF-8
for data, one-line messages."""

from __future__ import annotations

import shutil
import sys
import textwrap
from typing import Optional, Sequence, TextIO

PROG = "tessarik"


def printable(text: str) -> str:
    # Values echo parts of the input VIN; keep control characters from
    # reaching the terminal.
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def table(rows: Sequence[Sequence[str]], out: TextIO, header: Optional[Sequence[str]] = None,
          wrap: Optional[int] = None) -> None:
    """Columns aligned on the widest cell; the last column is not padded.

    The cells of column `wrap` are wrapped to what the terminal width leaves
    them (some error texts run to hundreds of characters), continuing on
    lines of their own under the same column.
    """
    all_rows = ([list(header)] if header else []) + [[printable(c) for c in r] for r in rows]
    if not all_rows:
        return
    count = len(all_rows[0])
    widths = [max(len(r[i]) for r in all_rows) for i in range(count)]
    if wrap is not None:
        others = sum(w for i, w in enumerate(widths) if i != wrap) + 2 * (count - 1)
        widths[wrap] = min(widths[wrap], max(20, shutil.get_terminal_size().columns - others - 1))
    for row in all_rows:
        pieces = [[cell] for cell in row]
        if wrap is not None:
            pieces[wrap] = textwrap.wrap(row[wrap], widths[wrap]) or [""]
        for line in range(max(len(p) for p in pieces)):
            cells = [p[line] if line < len(p) else "" for p in pieces]
            padded = [cell.ljust(w) for cell, w in zip(cells[:-1], widths)] + [cells[-1]]
            out.write("  ".join(padded).rstrip() + "\n")


def stdout_text() -> TextIO:
    # Tables are for people: follow the locale, never fail on a character.
    try:
        sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[attr-defined]
    except (AttributeError, ValueError):
        pass
    return sys.stdout


def write_utf8(text: str) -> None:
    # JSON and VIN lists are data: UTF-8 whatever the locale says.
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        sys.stdout.write(text)
    else:
        sys.stdout.flush()
        # A large write that fails part way (closed pipe, full disk) returns
        # a short count instead of raising; writing the rest raises.
        data = memoryview(text.encode("utf-8"))
        while data:
            data = data[buffer.write(data):]
        buffer.flush()



def one_line(message: str) -> str:
    return " ".join(line.strip() for line in message.splitlines() if line.strip()) or "failed"




def plural(count: int, noun: str) -> str:
    """`1 row`, `2 rows`."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"

"""Rows of NHTSA's PostgreSQL dump, read as a stream of COPY blocks.

A plain-format dump is SQL text in which each table's data is one block

    COPY vpic.pattern (id, vinschemaid, keys, ...) FROM stdin;
    <one line per row, fields separated by tabs>
    \\.

in PostgreSQL's text COPY format. Only those blocks are read: every other
line (DDL, SET, psql meta-commands such as \\restrict or \\connect) is
skipped. Fields are mapped by the column names the COPY line lists, never by
position, ignoring case. The dump is read once, front to back, keeping only
the converted rows of the tables the archive holds.
"""

from __future__ import annotations

import re
import gzip
import zipfile
import zlib
from typing import Callable, Iterable, Iterator, Sequence

from .archive import NO_DEFAULT, BuildError, TableSpec, _FieldError

# A problem from the layers under the text: damaged compression, a truncated
# member, a read error.
STREAM_ERRORS = (EOFError, gzip.BadGzipFile, zipfile.BadZipFile, zlib.error,
                 OSError)

_COPY = re.compile(
    r'COPY\s+(?:(?:"(?:[^"]|"")*"|[^\s."(]+)\.)?("(?:[^"]|"")*"|[^\s."(]+)'
    r'\s*\(([^)]*)\)\s+FROM\s+stdin\s*;\s*', re.IGNORECASE)

# Backslash escapes of the text COPY format: octal (1-3 digits, low byte
# kept), \x with 1-2 hex digits, six letters, and any other character
# standing for itself (so "\\" is a backslash and "\<tab>" a tab).
_ESCAPE = re.compile(rb"\\(?:([0-7]{1,3})|x([0-9A-Fa-f]{1,2})|(.))", re.DOTALL)
_LETTERS = {b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r", b"t": b"\t",
            b"v": b"\v"}


def _escape_value(m: re.Match) -> bytes:
    octal, hexa, other = m.groups()
    if octal is not None:
        return bytes((int(octal, 8) & 0xFF,))
    if hexa is not None:
        return bytes((int(hexa, 16),))
    return _LETTERS.get(other, other)


def unescape(field: str) -> str:
    """The text one COPY field stands for (the field is not \\N)."""
    out = _ESCAPE.sub(_escape_value, field.encode("utf-8"))
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        raise _FieldError("escapes in the field make bytes that are not "
                          "valid UTF-8") from None


def _identifier(text: str) -> str:
    text = text.strip()
    if text.startswith('"') and text.endswith('"') and len(text) >= 2:
        return text[1:-1].replace('""', '"')
    return text


def _odd_backslashes(text: str) -> bool:
    """Whether `text` ends in an unescaped backslash."""
    n = len(text) - len(text.rstrip("\\"))
    return n % 2 == 1


def split_fields(line: str) -> list:
    """The fields of one data line (without its newline): None for \\N,
    else the unescaped text."""
    parts = line.split("\t")
    if "\\" not in line:
        return parts
    if line.count("\\") == parts.count("\\N"):
        # Only NULL markers: the common case of escapes.
        return [None if p == "\\N" else p for p in parts]
    fields = []
    pending = None
    for p in parts:
        if pending is not None:
            p = pending + "\t" + p
            pending = None
        if p.endswith("\\") and _odd_backslashes(p):
            pending = p         # "\<tab>" is a tab inside the field
            continue
        fields.append(None if p == "\\N" else unescape(p) if "\\" in p else p)
    if pending is not None:     # a lone backslash at the very end
        fields.append(unescape(pending[:-1]) if "\\" in pending[:-1]
                      else pending[:-1])
    return fields


# The longest line (or row, with its escaped newlines) read from a dump.
# vPIC's rows are at most a few kilobytes; without a bound, one endless line
# (a small compressed file can hold gigabytes of it) is read into memory.
MAX_LINE = 1 << 24


# Text is decoded with surrogateescape, so that a byte that is not UTF-8
# is found on its own line rather than somewhere in a block of text.
_NOT_UTF8 = re.compile("[\udc80-\udcff]")


class _BadLine(Exception):
    def __init__(self, lineno: int, problem: str):
        super().__init__(lineno, problem)
        self.lineno = lineno
        self.problem = problem


def _numbered_lines(lines: Iterable[str]) -> Iterator[tuple[int, str]]:
    """(line number, line) from 1, each line at most MAX_LINE characters
    and valid UTF-8."""
    readline = getattr(lines, "readline", None)
    if readline is None:
        yield from enumerate(lines, 1)
        return
    lineno = 0
    while True:
        line = readline(MAX_LINE)
        if not line:
            return
        lineno += 1
        if len(line) == MAX_LINE and not line.endswith("\n"):
            raise _BadLine(lineno, f"longer than {MAX_LINE:,} characters, "
                           "which no vPIC row comes near")
        if not line.isascii() and _NOT_UTF8.search(line):
            raise _BadLine(lineno, "not a PostgreSQL dump: the text is not "
                           "UTF-8")
        yield lineno, line


def _id(field: str | None) -> int:
    try:
        return int(field)
    except (TypeError, ValueError):
        raise _FieldError(f"column id holds {field!r}, expected an "
                          "integer") from None


def _by_id(rows: list[tuple], ids: list[int]) -> list[tuple]:
    """`rows` in the order of their table's id column. A dump lists a table
    in the server's physical order, which reflects the history of updates
    rather than the data; vPIC's ids are the order its other exports keep,
    and the archive keeps ties between equal keys in that order."""
    order = sorted(range(len(rows)), key=ids.__getitem__)
    return [rows[k] for k in order]


class DumpSource:
    """The tables of a plain-format dump, from an iterator over its lines
    (text with their newlines)."""

    def __init__(self, lines: Iterable[str], label: str, what: str,
                 finish: Callable[[], None] | None = None):
        self.lines = lines
        self.label = label
        # Says what failed when the layers under the text break (damaged
        # compression, a truncated member); `finish` runs at the end of the
        # text and may raise what the producer of the text reported.
        self.what = what
        self.finish = finish
        # What the dump holds that the archive has no place for.
        self.skipped_tables: list[str] = []
        self.skipped_columns: list[str] = []

    def read_tables(self, specs: Sequence[TableSpec]
                    ) -> dict[str, list[tuple]]:
        by_name = {s.name.lower(): s for s in specs}
        rows: dict[str, list[tuple]] = {}
        numbered = _numbered_lines(self.lines)
        blocks = 0
        started: dict[str, int] = {}    # table -> line of its COPY block
        table = None
        lineno = 0
        try:
            for lineno, line in numbered:
                if not line.startswith(("COPY", "copy")):
                    continue
                m = _COPY.fullmatch(line)
                if m is None:
                    continue
                blocks += 1
                table = _identifier(m[1])
                columns = [_identifier(c) for c in m[2].split(",")]
                spec = by_name.get(table.lower())
                if spec is None:
                    if table not in self.skipped_tables:
                        self.skipped_tables.append(table)
                    plan = None
                else:
                    if spec.name in started:
                        raise BuildError(
                            f"{self.label}: table {table}, line {lineno}: a "
                            "second COPY block for the table (the first "
                            f"starts at line {started[spec.name]}); the dump "
                            "holds its rows twice")
                    started[spec.name] = lineno
                    plan = self._plan(spec, table, columns, lineno)
                got = self._block(numbered, table, len(columns), plan,
                                  lineno, line.endswith("\r\n"))
                table = None
                if spec is not None:
                    rows[spec.name] = got
            if self.finish is not None:
                self.finish()
        except _BadLine as e:
            where = f"table {table}, " if table is not None else ""
            raise BuildError(f"{self.label}: {where}line {e.lineno}: "
                             f"{e.problem}") from None
        except UnicodeDecodeError as e:
            raise BuildError(f"{self.label}: not a PostgreSQL dump: the text "
                             f"is not UTF-8 ({e.reason})") from None
        except STREAM_ERRORS as e:
            raise BuildError(f"{self.label}: {self.what} "
                             f"({e or 'truncated'})") from None
        if blocks == 0:
            raise BuildError(f"{self.label}: not a vPIC database: neither a "
                             "SQLite export nor a PostgreSQL dump with "
                             "COPY ... FROM stdin blocks")
        for spec in specs:
            if spec.required and spec.name not in rows:
                raise BuildError(f"{self.label}: the dump has no table "
                                 f"vpic.{spec.name.lower()}, which the "
                                 "archive requires")
        return rows

    def _plan(self, spec: TableSpec, table: str, columns: list[str],
              lineno: int):
        """(field position or None, converter, default) for each column the TableSpec asks for."""
        where = {c.lower(): i for i, c in enumerate(columns)}
        plan = []
        for col in spec.columns:
            i = where.get(col.name.lower())
            if i is None and col.default is NO_DEFAULT:
                raise BuildError(
                    f"{self.label}: table {table}, line {lineno}: the COPY "
                    f"line lists no column {col.name.lower()} (it lists "
                    f"{', '.join(columns)})")
            plan.append((i, col.conv.from_text, col.default))
        order = where.get("id")
        wanted = {c.name.lower() for c in spec.columns}
        for c in columns:
            name = f"{table}.{c}"
            if c.lower() not in wanted and name not in self.skipped_columns:
                self.skipped_columns.append(name)
        return plan, spec.make_row, order, spec.unique_id

    def _block(self, numbered: Iterator, table: str, width: int, plan,
               start: int, crlf: bool) -> list[tuple]:
        """The converted rows of one COPY block, up to its \\. line."""
        out: list[tuple] = []
        append = out.append
        ids: list[int] = []
        seen: dict[int, int] | None = None   # Id -> its line
        if plan is not None:
            fields_plan, make_row, order, unique = plan
            simple = all(i is not None for i, _, _ in fields_plan)
            picks = [(i, conv) for i, conv, _ in fields_plan]
            if unique and order is not None:
                seen = {}
        for lineno, line in numbered:
            ended = not line.endswith("\n")
            if not ended:
                line = line[:-2] if crlf and line.endswith("\r\n") \
                    else line[:-1]
            if line == "\\.":
                return out if not ids else _by_id(out, ids)
            if ended:
                break           # the stream ended inside the block
            # A backslash before the newline makes the newline data.
            while line[-1:] == "\\" and _odd_backslashes(line):
                nxt = next(numbered, None)
                if nxt is None or not nxt[1].endswith("\n"):
                    raise self._cut_short(table, start)
                lineno, more = nxt
                line += "\n" + more[:-1]
                if len(line) > MAX_LINE:
                    raise _BadLine(lineno, f"a row longer than {MAX_LINE:,} "
                                   "characters, which no vPIC row comes near")
            if plan is None:
                continue
            try:
                fields = split_fields(line)
                if len(fields) != width:
                    raise BuildError(
                        f"{self.label}: table {table}, line {lineno}: "
                        f"{len(fields)} fields, but the COPY line at line "
                        f"{start} lists {width} columns")
                if simple:
                    vals = [conv(fields[i]) for i, conv in picks]
                else:
                    vals = [conv(fields[i]) if i is not None else default
                            for i, conv, default in fields_plan]
                append(make_row(*vals) if make_row else tuple(vals))
                if order is not None:
                    ids.append(_id(fields[order]))
                    if seen is not None and \
                            seen.setdefault(ids[-1], lineno) != lineno:
                        raise BuildError(
                            f"{self.label}: table {table}, line {lineno}: "
                            f"Id {ids[-1]} occurs more than once (also at "
                            f"line {seen[ids[-1]]}); its ids must be unique")
            except _FieldError as e:
                raise BuildError(f"{self.label}: table {table}, line "
                                 f"{lineno}: {e}") from None
        raise self._cut_short(table, start)

    def _cut_short(self, table: str, start: int) -> BuildError:
        # When a producer (pg_restore) failed, its report says why.
        if self.finish is not None:
            self.finish()
        return BuildError(f"{self.label}: table {table}: the COPY block "
                          f"that starts at line {start} is cut short (the "
                          "dump ends before its \\. line)")

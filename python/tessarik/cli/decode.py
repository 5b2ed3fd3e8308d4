"""`tessarik decode`: VINs from the arguments or standard input, as a table
or as JSON lines."""

from __future__ import annotations

import argparse
import os
import select
import shutil
import sys
import textwrap
from typing import Iterable, Iterator, List, Optional, TextIO

import tessarik

from . import description
from .arguments import INT32_MAX, INT32_MIN, year_arg
from .elements import ERROR_CODE_ELEMENT, SUGGESTED_VIN_ELEMENT
from .output import PROG, plural, stdout_text, table, write_utf8

# VINs per decode_batch_json call: large enough to keep the worker pool busy,
# small enough that a long stdin stream is written out as it is read.
DECODE_CHUNK = 8192


def add_parser(sub, name: str, help: str) -> None:
    p = sub.add_parser(
        name, help=help,
        description="Decode VINs. On a terminal each VIN prints a table of its non-empty "
                    "attributes; piped, each prints one JSON object per line, as tessarik.decode "
                    "returns it. Without arguments VINs are read from standard input, one per "
                    "line, optionally with a caller year after a comma or a tab (VIN,2003); a "
                    "first line 'vin' (or 'vin,year') is a header.",
        epilog="Exit status: 0 when every VIN decoded with error code 0, 1 when some carried "
               "error codes (their records are still printed), 2 for usage errors.")
    p.add_argument("vins", nargs="*", metavar="VIN", help="VINs to decode (default: standard input)")
    shape = p.add_mutually_exclusive_group()
    shape.add_argument("--json", action="store_true", help="print JSON lines, even on a terminal")
    shape.add_argument("--table", action="store_true", help="print tables, even into a pipe")
    p.add_argument("--full", action="store_true",
                   help="the per-element provenance shape instead of the attributes")
    p.add_argument("--year", type=year_arg, metavar="YEAR",
                   help="caller-supplied model year for every VIN without one of its own")
    p.set_defaults(run=cmd_decode)


def _chunks(items: Iterable[str], size: int) -> Iterator[List[str]]:
    chunk: List[str] = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _stdin_batches(size: int) -> Iterator[List[str]]:
    """Batches of the VINs on standard input, one per non-blank line.

    A batch is cut when it is full or when no more input is ready, so a slow
    producer (`tail -f`) sees each VIN decoded as it arrives while a file or
    a fast pipe is decoded in full batches.
    """
    fd = sys.stdin.fileno()
    batch: List[str] = []
    # The unfinished last line, in pieces: joined once when its end arrives,
    # so that a very long line costs time in proportion to its length.
    pending: List[bytes] = []
    while True:
        if batch and not select.select([fd], [], [], 0)[0]:
            yield batch
            batch = []
        data = os.read(fd, 1 << 16)
        if not data:
            break
        pending.append(data)
        if b"\n" not in data:
            continue
        lines = b"".join(pending).split(b"\n")
        pending = [lines.pop()]
        for raw in lines:
            line = raw.decode("utf-8", errors="replace").strip()
            if line:
                batch.append(line)
                if len(batch) == size:
                    yield batch
                    batch = []
    line = b"".join(pending).decode("utf-8", errors="replace").strip()
    if line:
        batch.append(line)
    if batch:
        yield batch


def _json_lines(batch_json: str) -> str:
    """The objects of a decode_batch_json array, one per line.

    Every record starts with the member "vin", and inside a JSON string a
    quote is always escaped, so the text `},{"vin":"` occurs only between two
    records: replacing it splits the array without parsing it.
    """
    inner = batch_json[1:-1]
    if not inner:
        return ""
    return inner.replace('},{"vin":"', '}\n{"vin":"') + "\n"


def _clean_records(batch_json: str) -> int:
    # error_codes holds integers and appears once per record, at its top level.
    return batch_json.count('"error_codes":[0],')


def _print_decoded(result: dict, full: bool, out: TextIO) -> None:
    # The head shows the error codes and the suggested VIN; their element
    # rows would only repeat them.
    repeated = (SUGGESTED_VIN_ELEMENT, ERROR_CODE_ELEMENT)
    head = [("VIN:", result["vin"]),
            ("Error codes:", ", ".join(str(c) for c in result["error_codes"])),
            ("Check digit:", "valid" if result["check_digit_valid"] else "invalid")]
    if result["corrected_vin"]:
        head.append(("Suggested VIN:", result["corrected_vin"]))
    if full:
        table(head, out)
        out.write("\n")
        body = [(e["variable"], e["value"], e["source"],
                 "" if e["pattern_id"] is None else str(e["pattern_id"]), e["keys"])
                for e in result["elements"] if e["value"] != "" and e["element_id"] not in repeated]
        table(body, out, header=("Variable", "Value", "Source", "Pattern", "Keys"), wrap=1)
        return
    skip = {e["variable"] for e in tessarik.elements() if e["element_id"] in repeated}
    body = []
    for name, value in result["attributes"].items():
        if name in skip:
            continue
        # A list-valued attribute takes one line per value, named once.
        values = [v for v in (value if isinstance(value, list) else [value]) if v != ""]
        body.extend((name if i == 0 else "", v) for i, v in enumerate(values))
    table(head + [("", "")] + body, out, wrap=1)


class _Years:
    """Caller years from standard input lines `VIN,2003` or `VIN<TAB>2003`;
    a year that is no integer is counted and the VIN decoded without one,
    as `tessarik file` does with its year column."""

    ABSENT = ("", "na", "n/a", "nan", "null", "none", "-")

    def __init__(self, default: Optional[int]) -> None:
        self.default = default
        self.unreadable = 0
        self.first = True

    def split(self, lines: List[str]) -> "tuple[List[str], Optional[List[Optional[int]]]]":
        vins: List[str] = []
        years: List[Optional[int]] = []
        given = False
        for line in lines:
            fields = line.split("\t") if "\t" in line else line.split(",")
            vin = fields[0].strip()
            if self.first:
                self.first = False
                if vin.lower() == "vin":  # a header line
                    continue
            year = self.default
            if len(fields) > 1:
                text = fields[1].strip()
                if text.lower() not in self.ABSENT:
                    parsed = _integer(text)
                    if parsed is None:
                        self.unreadable += 1
                    else:
                        year, given = parsed, True
            vins.append(vin)
            years.append(year)
        if not given and self.default is None:
            return vins, None
        return vins, years


def _integer(text: str) -> Optional[int]:
    digits = text[1:] if text[:1] in "+-" else text
    if not (digits.isascii() and digits.isdigit()):
        return None
    value = int(text)
    return value if INT32_MIN <= value <= INT32_MAX else None


def _unfilled_line() -> Optional[str]:
    counts = description.unfilled()
    if counts is None or not counts[0]:
        return None
    where = description.active()[0]
    return (f"{counts[0]} of {counts[1]} attributes are never filled by the {where}: "
            f"`tessarik elements` lists them; `tessarik data build` imports NHTSA's full data")


def cmd_decode(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.vins:
        # Bytes that are not UTF-8 reach argv as lone surrogates; like stdin,
        # they become U+FFFD and the decoder reports the VIN's problems.
        args.vins = [v.encode("utf-8", "surrogateescape").decode("utf-8", "replace") for v in args.vins]
    else:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no VINs given: pass them as arguments or one per line on standard input")
    years = _Years(args.year)
    if args.vins:
        default = None if args.year is None else [args.year] * len(args.vins)
        batches: Iterator = ((chunk, None if default is None else default[:len(chunk)])
                             for chunk in _chunks(args.vins, DECODE_CHUNK))
    else:
        batches = (years.split(lines) for lines in _stdin_batches(DECODE_CHUNK))
    # A table for people at a terminal, JSON lines for programs.
    as_table = args.table or (not args.json and sys.stdout.isatty())
    dirty = 0
    if as_table:
        out = stdout_text()
        shown = 0
        for vins, batch_years in batches:
            for i, vin in enumerate(vins):
                year = None if batch_years is None else batch_years[i]
                result = tessarik.decode(vin, year=year, full=args.full)
                if shown:
                    out.write("\n")
                _print_decoded(result, args.full, out)
                shown += 1
                dirty += result["error_codes"] != [0]
        note = _unfilled_line() if shown else None
        if note:
            width = max(40, shutil.get_terminal_size().columns - 1)
            out.write("\n" + "\n".join(textwrap.wrap(note, width)) + "\n")
    else:
        for vins, batch_years in batches:
            if not vins:
                continue
            text = tessarik.decode_batch_json(vins, years=batch_years, full=args.full)
            dirty += len(vins) - _clean_records(text)
            write_utf8(_json_lines(text))
    if years.unreadable:
        sys.stdout.flush()
        print(f"{PROG}: {plural(years.unreadable, 'line')} with an unreadable caller year "
              f"decoded without one", file=sys.stderr)
    return 1 if dirty else 0

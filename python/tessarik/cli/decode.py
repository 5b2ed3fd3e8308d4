"""`tessarik decode`: VINs from the arguments or standard input, as a table
or as JSON lines."""

from __future__ import annotations

import argparse
import itertools
import os
import select
import sys
from typing import Iterable, Iterator, List, TextIO

import tessarik

from .arguments import year_arg
from .elements import ERROR_CODE_ELEMENT, SUGGESTED_VIN_ELEMENT
from .output import stdout_text, table, write_utf8

# VINs per decode_batch_json call: large enough to keep the worker pool busy,
# small enough that a long stdin stream is written out as it is read.
DECODE_CHUNK = 8192


def add_parser(sub) -> None:
    p = sub.add_parser(
        "decode", help="decode VINs given as arguments or on standard input",
        description="Decode VINs. One VIN prints a table of its non-empty attributes; several "
                    "VINs (or --json) print one JSON object per line, as tessarik.decode returns "
                    "it. Without arguments VINs are read from standard input, one per line.",
        epilog="Exit status: 0 when every VIN decoded with error code 0, 1 when some carried "
               "error codes (their records are still printed), 2 for usage errors.")
    p.add_argument("vins", nargs="*", metavar="VIN", help="VINs to decode (default: standard input)")
    p.add_argument("--json", action="store_true", help="print JSON lines even for a single VIN")
    p.add_argument("--full", action="store_true",
                   help="the per-element provenance shape instead of the attributes")
    p.add_argument("--year", type=year_arg, metavar="YEAR", help="caller-supplied model year for every VIN")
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


def cmd_decode(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if args.vins:
        # Bytes that are not UTF-8 reach argv as lone surrogates; like stdin,
        # they become U+FFFD and the decoder reports the VIN's problems.
        args.vins = [v.encode("utf-8", "surrogateescape").decode("utf-8", "replace") for v in args.vins]
    else:
        if sys.stdin is None or sys.stdin.isatty():
            parser.error("no VINs given: pass them as arguments or one per line on standard input")
    chunks = _chunks(args.vins, DECODE_CHUNK) if args.vins else _stdin_batches(DECODE_CHUNK)
    if not args.json:
        # One VIN in all gets the table; that needs a look past the first.
        first = next(chunks, [])
        second = next(chunks, None) if len(first) == 1 else None
        if len(first) == 1 and second is None:
            result = tessarik.decode(first[0], year=args.year, full=args.full)
            _print_decoded(result, args.full, stdout_text())
            return 0 if result["error_codes"] == [0] else 1
        chunks = itertools.chain([c for c in (first, second) if c], chunks)

    dirty = 0
    for chunk in chunks:
        years = None if args.year is None else [args.year] * len(chunk)
        text = tessarik.decode_batch_json(chunk, years=years, full=args.full)
        dirty += len(chunk) - _clean_records(text)
        write_utf8(_json_lines(text))
    return 1 if dirty else 0



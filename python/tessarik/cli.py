"""The ``tessarik`` command line: decode VINs and data set files without
writing Python.

Exit status: 0 on success (for ``decode``: every VIN decoded with error code
0), 1 when some VINs carried error codes (``decode``) or fewer VINs than asked
matched the filters (``generate``), 2 for usage errors and bad input (an
unreadable file, an unknown column, ...), 70 for an internal error, and 128
plus the signal number when interrupted.
"""

from __future__ import annotations

import argparse
import datetime
import itertools
import json
import os
import re
import secrets
import select
import shutil
import signal
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable, Iterable, Iterator, List, Optional, Sequence, TextIO

import tessarik
from tessarik.data import cli as data_cli

PROG = "tessarik"
EX_SOFTWARE = 70
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT64_MAX = 2**64 - 1

# VINs per decode_batch_json call: large enough to keep the worker pool busy,
# small enough that a long stdin stream is written out as it is read.
DECODE_CHUNK = 8192
# Rows sampled when looking for the VIN and caller-year columns of a CSV file
# by their content (the Parquet reader samples as many).
SAMPLE_ROWS = 100
SUGGESTED_VIN_ELEMENT = 142
ERROR_CODE_ELEMENT = 143
YEAR_COLUMN_NAMES = ("year", "model_year", "model_yr_num", "veh_mfg_yr", "sf_model_year")
COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd"}


class CliError(Exception):
    """An expected failure: reported as one line, exit status 2."""


class Interrupted(BaseException):
    """SIGTERM or SIGHUP arrived; unwinds like KeyboardInterrupt."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# ---------------------------------------------------------------------------
# argument types


def _int_in(lo: int, hi: int, what: str) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be an integer, not {text!r}") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{what} must be between {lo} and {hi}, not {value}")
        return value

    return convert


_year = _int_in(INT32_MIN, INT32_MAX, "a year")
_int32 = _int_in(INT32_MIN, INT32_MAX, "the value")
_count = _int_in(0, UINT64_MAX, "the count")
_seed = _int_in(0, UINT64_MAX, "the seed")
_batch_size = _int_in(1, UINT64_MAX, "the batch size")


def _instant(text: str) -> datetime.datetime:
    try:
        return datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z") else text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a date-time such as 2025-06-01T12:00:00 (UTC unless an offset is given), not {text!r}"
        ) from None


# ---------------------------------------------------------------------------
# output helpers


def _printable(text: str) -> str:
    # Values echo parts of the input VIN; keep control characters from
    # reaching the terminal.
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _table(rows: Sequence[Sequence[str]], out: TextIO, header: Optional[Sequence[str]] = None,
           wrap: Optional[int] = None) -> None:
    """Columns aligned on the widest cell; the last column is not padded.

    The cells of column `wrap` are wrapped to what the terminal width leaves
    them (some error texts run to hundreds of characters), continuing on
    lines of their own under the same column.
    """
    all_rows = ([list(header)] if header else []) + [[_printable(c) for c in r] for r in rows]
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


def _stdout_text() -> TextIO:
    # Tables are for people: follow the locale, never fail on a character.
    try:
        sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[attr-defined]
    except (AttributeError, ValueError):
        pass
    return sys.stdout


def _write_utf8(text: str) -> None:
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


# ---------------------------------------------------------------------------
# decode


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
        _table(head, out)
        out.write("\n")
        body = [(e["variable"], e["value"], e["source"],
                 "" if e["pattern_id"] is None else str(e["pattern_id"]), e["keys"])
                for e in result["elements"] if e["value"] != "" and e["element_id"] not in repeated]
        _table(body, out, header=("Variable", "Value", "Source", "Pattern", "Keys"), wrap=1)
        return
    skip = {e["variable"] for e in tessarik.elements() if e["element_id"] in repeated}
    body = []
    for name, value in result["attributes"].items():
        if name in skip:
            continue
        # A list-valued attribute takes one line per value, named once.
        values = [v for v in (value if isinstance(value, list) else [value]) if v != ""]
        body.extend((name if i == 0 else "", v) for i, v in enumerate(values))
    _table(head + [("", "")] + body, out, wrap=1)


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
            _print_decoded(result, args.full, _stdout_text())
            return 0 if result["error_codes"] == [0] else 1
        chunks = itertools.chain([c for c in (first, second) if c], chunks)

    dirty = 0
    for chunk in chunks:
        years = None if args.year is None else [args.year] * len(chunk)
        text = tessarik.decode_batch_json(chunk, years=years, full=args.full)
        dirty += len(chunk) - _clean_records(text)
        _write_utf8(_json_lines(text))
    return 1 if dirty else 0


# ---------------------------------------------------------------------------
# elements, generate, cover


def cmd_elements(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    elements = tessarik.elements()
    if args.json:
        _write_utf8(json.dumps(elements, indent=2, ensure_ascii=False) + "\n")
        return 0
    rows = [(str(e["element_id"]), e["variable"], e["group_name"], e["data_type"]) for e in elements]
    _table(rows, _stdout_text(), header=("Id", "Variable", "Group", "Data type"))
    return 0


def cmd_generate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    vins = tessarik.generate(args.n, seed=args.seed, wmi=args.wmi, make=args.make, year=args.year,
                             min_year=args.min_year, max_year=args.max_year,
                             vehicle_type=args.vehicle_type, now=args.now)
    _write_utf8("".join(v + "\n" for v in vins))
    if len(vins) < args.n:
        print(f"{PROG}: only {len(vins)} of {args.n} VINs match these filters", file=sys.stderr)
        return 1
    return 0


def cmd_cover(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    _write_utf8("".join(v + "\n" for v in tessarik.cover_vins()))
    return 0


# ---------------------------------------------------------------------------
# file: formats and paths


def _split_suffix(path: str) -> "tuple[str, Optional[str]]":
    """(format suffix, compression codec) of a file name, lower-cased."""
    name = Path(path).name.lower()
    codec = None
    for suffix, c in COMPRESSION_SUFFIXES.items():
        if name.endswith(suffix):
            name, codec = name[: -len(suffix)], c
            break
    return Path(name).suffix, codec


READ_FORMATS = ("tessarik file reads Parquet files (*.parquet, or a directory of them) and CSV "
                "files (*.csv, *.csv.gz, *.csv.bz2, *.csv.zst)")


def _input_format(path: str) -> str:
    # pyarrow decompresses a .csv.gz (.bz2, .zst) by its name. Anything else
    # is Parquet: a directory, or a file of any name that starts and ends
    # with Parquet's magic bytes.
    if _split_suffix(path)[0] == ".csv":
        return "csv"
    if os.path.isfile(path) and not _has_parquet_magic(path):
        kind = "an empty file" if os.path.getsize(path) == 0 else "not a Parquet file"
        raise CliError(f"{path} is {kind} (no Parquet magic bytes) and not named *.csv; {READ_FORMATS}")
    return "parquet"


def _has_parquet_magic(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size < 8:
                return False
            head = f.read(4)
            f.seek(-4, os.SEEK_END)
            return head == b"PAR1" and f.read(4) == b"PAR1"
    except OSError:
        return True  # unreadable: the reader reports why in its own words


def _output_format(path: str) -> "tuple[str, Optional[str]]":
    suffix, codec = _split_suffix(path)
    if suffix == ".csv":
        return "csv", codec
    if suffix == ".parquet" and codec is None:
        return "parquet", None
    raise CliError(f"cannot tell the output format of {path}: name it *.parquet or *.csv "
                   f"(optionally .csv.gz, .csv.bz2 or .csv.zst)")


def _resolved(path: str) -> str:
    return os.path.realpath(os.path.abspath(path))


def _check_destination(src: str, dst: str) -> None:
    if not os.path.lexists(src):
        raise CliError(f"{src}: not found")
    if os.path.isdir(dst):
        raise CliError(f"{dst} is a directory; name the output file")
    src_real, dst_real = _resolved(src), _resolved(dst)
    same = dst_real == src_real
    if not same and os.path.exists(dst):
        try:
            same = os.path.samefile(src, dst)
        except OSError:
            pass
    if same:
        raise CliError(f"output {dst} is the input file; write it elsewhere")
    if os.path.isdir(src_real) and dst_real.startswith(src_real.rstrip(os.sep) + os.sep):
        raise CliError(f"output {dst} is inside the input directory {src}; write it elsewhere")


def _parse_columns(values: Optional[List[str]]) -> Optional[List[object]]:
    """--columns values: comma-separated element ids and variable names."""
    if values is None:
        return None
    columns: List[object] = []
    for value in values:
        for entry in value.split(","):
            entry = entry.strip()
            if not entry:
                continue
            digits = entry[1:] if entry[0] in "+-" else entry
            if not (digits.isdigit() and digits.isascii()):
                columns.append(entry)
            elif INT32_MIN <= int(entry) <= INT32_MAX:
                columns.append(int(entry))
            else:
                raise CliError(f"unknown element_id {entry}; 'tessarik elements' lists the valid ids")
    return columns


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.compute  # noqa: F401
        import pyarrow.csv  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError:
        raise CliError("tessarik file needs pyarrow: pip install pyarrow "
                       "(or, installing tessarik, pip install 'tessarik[arrow]')") from None
    return pyarrow


def _os_message(e: OSError) -> str:
    if e.filename is not None and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return e.strerror or str(e)


def _one_line(message: str) -> str:
    return " ".join(line.strip() for line in message.splitlines() if line.strip()) or "failed"


# ---------------------------------------------------------------------------
# file: CSV input


def _ascii_lower(name: str) -> bytes:
    return name.encode("utf-8", "surrogateescape").lower()


def _vin_like(value: str) -> bool:
    return (len(value) == 17 and value.isascii() and value.isalnum()
            and not any(c in value for c in "IOQioq"))


def _mostly(values: list, test: Callable[[object], bool]) -> bool:
    return bool(values) and 10 * sum(1 for v in values if test(v)) >= 9 * len(values)


def _sniff(pa, sample) -> "tuple[List[str], List[str]]":
    """Columns whose sampled values look like VINs, and like model years.

    The same tests the Parquet reader applies: at least 90 per cent of the
    non-null values of a text column are VIN-shaped, or of an integer column
    lie between 1980 and two years from now.
    """
    last_year = datetime.datetime.now(datetime.timezone.utc).year + 2
    vins, years = [], []
    for field, column in zip(sample.schema, sample.columns):
        values = [v for v in column.to_pylist() if v is not None]
        if pa.types.is_string(field.type) or pa.types.is_binary(field.type):
            texts = [v.decode("utf-8", "replace") if isinstance(v, bytes) else v for v in values]
            if _mostly(texts, _vin_like):
                vins.append(field.name)
        elif pa.types.is_integer(field.type) and _mostly(values, lambda v: 1980 <= v <= last_year):
            years.append(field.name)
    return vins, years


def _csv_source(pa, path: str, args: argparse.Namespace):
    """A RecordBatchReader over a CSV file, with its VIN and year column names
    and the YearCells that read the year column (None without one).

    Only the VIN and caller-year columns are converted: the VIN as binary, so
    that a stray non-UTF-8 byte spoils one row rather than the run, and the
    year as text, which YearCells turns into numbers. Unconverted columns
    cannot fail the run either. The columns are found as the Parquet reader
    finds them: by the names the decoder knows, else by their content. When
    that is ambiguous or finds nothing, every column goes to the decoder,
    which reports the problem in its own words.
    """
    csv = pa.csv
    parse = csv.ParseOptions(newlines_in_values=True)
    try:
        probe = csv.open_csv(path, parse_options=parse)
        names = probe.schema.names
        try:
            sample = probe.read_next_batch().slice(0, SAMPLE_ROWS)
        except StopIteration:
            sample = None
        probe.close()
    except (OSError, ValueError, pa.ArrowException) as e:
        raise CliError(f"{path}: {e}") from None
    sniffed = _sniff(pa, sample) if sample is not None and sample.num_rows else ([], [])

    vin, year = args.vin_column, args.year_column
    resolved = vin is None or vin in names
    if vin is None:
        by_name = [n for n in names if _ascii_lower(n) == b"vin"]
        if len(by_name) > 1:
            resolved = False
        elif len(sniffed[0]) > 1 and not by_name:
            raise CliError(f"ambiguous VIN-like column candidates: {', '.join(sniffed[0])}")
        else:
            vin = (by_name or sniffed[0] or [None])[0]
            resolved = vin is not None
    if year is None:
        by_name = [n for cand in YEAR_COLUMN_NAMES for n in names if _ascii_lower(n) == cand.encode()]
        candidates = by_name or [n for n in sniffed[1] if n != vin]
        if len(by_name) > 1:
            resolved = False
        elif len(candidates) > 1:
            raise CliError(f"ambiguous caller-year column: {', '.join(candidates)}")
        elif candidates:
            year = candidates[0]
    elif year not in names or year == vin:
        resolved = False

    read = csv.ReadOptions()
    if sample is not None and sample.num_rows:
        # Blocks sized to hold about --batch-size rows.
        row_bytes = max(1, sample.nbytes // sample.num_rows)
        read.block_size = min(max(args.batch_size * row_bytes, 1 << 20), 256 << 20)
    if not resolved:
        return csv.open_csv(path, read_options=read, parse_options=parse), args.vin_column, args.year_column, None
    types = {vin: pa.binary()}
    if year is not None:
        types[year] = pa.string()
    convert = csv.ConvertOptions(include_columns=list(types), column_types=types)
    reader = csv.open_csv(path, read_options=read, parse_options=parse, convert_options=convert)
    if year is None:
        return reader, vin, year, None
    cells = YearCells(pa, year)
    return cells.wrap(reader), vin, year, cells


class YearCells:
    """The caller-year column of a CSV file as float64 (which reads 2015 and
    2015.0 alike). Blanks and the usual NA spellings mean no year; so does a
    cell that is no number at all (`abc`), which is counted instead of
    failing the whole run."""

    NUMBER = r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$"

    def __init__(self, pa, name: str) -> None:
        self.pa = pa
        self.name = name
        self.absent = pa.array([""] + list(pa.csv.ConvertOptions().null_values), pa.string())
        self.unreadable = 0

    def convert(self, column):
        pc = self.pa.compute
        text = pc.utf8_trim_whitespace(column)
        number = pc.match_substring_regex(text, self.NUMBER)
        absent = pc.is_in(text, value_set=self.absent)
        bad = pc.and_(pc.invert(number), pc.invert(absent))
        self.unreadable += pc.sum(pc.cast(bad, self.pa.int64())).as_py() or 0
        kept = pc.if_else(number, text, self.pa.scalar(None, self.pa.string()))
        return pc.cast(kept, self.pa.float64())

    def wrap(self, reader):
        pa = self.pa
        index = reader.schema.get_field_index(self.name)
        schema = reader.schema.set(index, pa.field(self.name, pa.float64()))

        def batches():
            for batch in reader:
                columns = batch.columns
                columns[index] = self.convert(columns[index])
                yield pa.RecordBatch.from_arrays(columns, schema=schema)

        return pa.RecordBatchReader.from_batches(schema, batches())


# ---------------------------------------------------------------------------
# file: progress and summary


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def _bytes_read() -> Optional[int]:
    """Bytes this process has read so far, by any thread and any reader
    (the native Parquet reader, pyarrow's CSV reader); None off Linux."""
    try:
        with open("/proc/self/io", "rb") as f:
            for line in f:
                if line.startswith(b"rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def _input_files(src: str) -> List[str]:
    """The files the decode reads: the file itself, or the directory's Parquet files."""
    if os.path.isdir(src):
        return sorted(str(p) for p in Path(src).iterdir() if p.suffix == ".parquet")
    return [src]


def _input_bytes(src: str) -> int:
    try:
        return sum(os.path.getsize(f) for f in _input_files(src))
    except OSError:
        return 0


class Progress:
    """A one-line progress display on standard error: redrawn in place on a
    terminal, a new line every few seconds elsewhere.

    The share done is the share of the input's bytes read, which holds for
    every input and output format without touching the data path; rows are
    shown when something counts them.
    """

    def __init__(self, total_bytes: int, total_rows: Optional[int], read_at_start: Optional[int]) -> None:
        self.total_bytes = total_bytes
        self.total_rows = total_rows
        self.read_at_start = read_at_start
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.interval = 0.1 if self.tty else 2.0
        self.last = self.start - (self.interval if self.tty else 0.0)
        self.drawn = False

    def _fraction(self) -> Optional[float]:
        read = _bytes_read()
        if read is None or self.read_at_start is None or self.total_bytes <= 0:
            return None
        # Readers read ahead of the decode; the last per cent waits for the end.
        return min((read - self.read_at_start) / self.total_bytes, 0.99)

    def update(self, rows: Optional[int], final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.last < self.interval:
            return
        self.last = now
        elapsed = now - self.start
        fraction = 1.0 if final else self._fraction()
        parts = []
        if fraction is not None:
            filled = int(fraction * 24)
            parts.append(f"[{'#' * filled}{'.' * (24 - filled)}] {fraction * 100:3.0f}%")
        if rows is not None:
            parts.append(f"{rows:,}/{self.total_rows:,} rows" if self.total_rows else f"{rows:,} rows")
            parts.append(f"{int(rows / elapsed if elapsed > 0 else 0.0):,} rows/s")
        parts.append(f"{_clock(elapsed)} elapsed")
        if not final and fraction is not None and fraction >= 0.01:
            parts.append(f"ETA {_clock(elapsed * (1 - fraction) / fraction)}")
        line = "  ".join(parts)
        if self.tty:
            sys.stderr.write("\r" + line + "\x1b[K" + ("\n" if final else ""))
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()
        self.drawn = not final

    def abandon(self) -> None:
        if self.tty and self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _parquet_rows(pa, src: str) -> Optional[int]:
    try:
        return sum(pa.parquet.ParquetFile(f).metadata.num_rows for f in _input_files(src))
    except Exception:  # the total only scales the bar; the decode reports real problems
        return None


class Tally:
    """Rows per error code, from the "Error Code" column (codes joined by
    commas, so a row with codes 1 and 7 counts under both)."""

    def __init__(self, pa, index: Optional[int]) -> None:
        self.pa = pa
        self.index = index
        self.by_value: dict = {}
        self.uncounted = None if index is not None else \
            "not counted (the Error Code column is not among --columns)"

    def _count(self, column) -> None:
        for entry in self.pa.compute.value_counts(column).to_pylist():
            key = entry["values"]
            self.by_value[key] = self.by_value.get(key, 0) + entry["counts"]

    def add(self, batch) -> None:
        if self.index is not None:
            self._count(batch.column(self.index))

    def add_file(self, path: str) -> None:
        # to_parquet hands no batches back; one column of its output is cheap to reread.
        if self.index is None:
            return
        pf = self.pa.parquet.ParquetFile(path)
        name = pf.schema_arrow.field(self.index).name
        for batch in pf.iter_batches(columns=[name], batch_size=1 << 16):
            self._count(batch.column(0))

    def render(self) -> str:
        if self.uncounted:
            return self.uncounted
        by_code: dict = {}
        for value, count in self.by_value.items():
            for code in (value.split(",") if value else ["none"]):
                by_code[code] = by_code.get(code, 0) + count
        numeric = lambda c: (0, int(c), "") if c.lstrip("-").isdigit() else (1, 0, c)  # noqa: E731
        return ", ".join(f"{code}: {by_code[code]}" for code in sorted(by_code, key=numeric)) or "none"


def _error_code_index(schema) -> Optional[int]:
    for i, field in enumerate(schema):
        if (field.metadata or {}).get(b"element_id") == str(ERROR_CODE_ELEMENT).encode():
            return i
    return None


# ---------------------------------------------------------------------------
# file: writing


def _write_csv(pa, stream, tmp: str, codec: Optional[str], tally: Tally, counter: List[Optional[int]]) -> int:
    """Pulls the decoded batches through pyarrow into a CSV file."""
    # from_stream came in pyarrow 15; 14 has the capsule import it wraps.
    from_stream = getattr(pa.RecordBatchReader, "from_stream", None)
    if from_stream is not None:
        reader = from_stream(stream)
    else:
        reader = pa.RecordBatchReader._import_from_c_capsule(stream.__arrow_c_stream__())
    sink = pa.OSFile(tmp, "wb")
    if codec is not None:
        sink = pa.CompressedOutputStream(sink, codec)
    rows = 0
    try:
        with pa.csv.CSVWriter(sink, reader.schema) as writer:
            for batch in reader:
                writer.write_batch(batch)
                tally.add(batch)
                rows += batch.num_rows
                counter[0] = rows
    finally:
        sink.close()
    return rows


def _counted(pa, reader, counter: List[Optional[int]]):
    """The same batches, counted as the decoder pulls them (for the progress line)."""
    counter[0] = 0

    def batches():
        for batch in reader:
            counter[0] += batch.num_rows
            yield batch

    return pa.RecordBatchReader.from_batches(reader.schema, batches())


def _with_progress(job: Callable[[], int], progress: Optional[Progress],
                   counter: List[Optional[int]]) -> int:
    """Runs the write on this thread, where a signal stops even the native
    to_parquet within a fraction of a second and lets it remove its own
    staged file, while a helper thread draws the progress bar."""
    if progress is None:
        return job()
    done = threading.Event()

    def draw() -> None:
        while not done.wait(0.1):
            progress.update(counter[0])

    drawer = threading.Thread(target=draw, name="tessarik-progress", daemon=True)
    drawer.start()
    try:
        return job()
    finally:
        done.set()
        drawer.join()


def _staging(dst: str) -> "tuple[str, Optional[str]]":
    """Where the driven writers write, and the file to rename it over (None
    when written directly), by the rules to_parquet stages its own file by:
    a regular or new destination is written under a hidden temporary name
    beside its final target (a symbolic link is followed and stays a link),
    with the mode a new file gets, and renamed over it once complete; one
    that exists and is not a regular file (a FIFO) is written directly."""
    target = os.path.realpath(dst)
    if os.path.exists(target) and not os.path.isfile(target):
        return target, None
    directory, name = os.path.split(target)
    while True:
        # Hidden, so that a directory reader does not take it for data.
        tmp = os.path.join(directory, f".{name}.{os.getpid()}-{secrets.token_hex(6)}.tmp")
        try:
            # O_EXCL with 0o666: the umask applies as to any new file.
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return tmp, target
        except FileExistsError:
            continue
        except OSError as e:
            raise CliError(f"cannot write {dst}: {e.strerror or e}") from None


def _remove(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _hard_exit(code: int) -> None:
    # Leave with the signal's status at once, without running interpreter
    # shutdown under threads that may still be busy (pyarrow's readers, the
    # progress drawer).
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(code)


def _raise_interrupted(signum: int, frame) -> None:
    raise Interrupted(signum)


def cmd_file(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    src, dst = args.input, args.output
    in_format = _input_format(src)
    out_format, out_codec = _output_format(dst)
    _check_destination(src, dst)
    columns = _parse_columns(args.columns)
    pa = _pyarrow()
    show_progress = args.progress if args.progress is not None else (sys.stderr.isatty() and not args.quiet)
    # Before the CSV reader opens: it starts reading at once.
    read_at_start = _bytes_read()

    vin_column, year_column = args.vin_column, args.year_column
    source: object = src
    year_cells = None
    if in_format == "csv":
        source, vin_column, year_column, year_cells = _csv_source(pa, src, args)
    # Rows read or written so far, when something counts them.
    counter: List[Optional[int]] = [None]
    progress = None
    if show_progress:
        progress = Progress(_input_bytes(src), _parquet_rows(pa, src) if in_format == "parquet" else None,
                            read_at_start)
        if in_format == "csv":
            source = _counted(pa, source, counter)
    stream = tessarik.decode_stream(source, vin_column=vin_column, year_column=year_column,
                                    columns=columns, column_names=args.column_names,
                                    batch_size=args.batch_size)
    tally = Tally(pa, _error_code_index(pa.schema(stream)))
    # Parquet is always written by to_parquet, so that the file's bytes do not
    # depend on whether progress is shown.
    native = out_format == "parquet"

    old_handlers = {signum: signal.signal(signum, _raise_interrupted)
                    for signum in (signal.SIGTERM, signal.SIGHUP)}
    tmp, target = None, None
    started = time.monotonic()
    try:
        if native:
            # to_parquet stages its own file and removes it when stopped.
            rows = _with_progress(lambda: stream.to_parquet(dst), progress, counter)
        else:
            tmp, target = _staging(dst)
            out = tmp
            rows = _with_progress(lambda: _write_csv(pa, stream, out, out_codec, tally, counter),
                                  progress, counter)
        if progress:
            progress.update(rows, final=True)
        if target is not None:
            os.replace(tmp, target)
            tmp = None
    except (KeyboardInterrupt, Interrupted) as e:
        if target is not None:
            _remove(tmp)
        if progress:
            progress.abandon()
        _hard_exit(128 + (e.signum if isinstance(e, Interrupted) else signal.SIGINT))
        raise  # not reached
    except BaseException:
        if target is not None:
            _remove(tmp)
        if progress:
            progress.abandon()
        raise
    finally:
        for signum, handler in old_handlers.items():
            signal.signal(signum, handler)
    seconds = time.monotonic() - started

    if not args.quiet:
        if native and os.path.isfile(dst):
            try:
                tally.add_file(dst)
            except (OSError, ValueError, pa.ArrowException) as e:
                # The output is written; only the count is lost.
                tally.uncounted = f"not counted (rereading the output failed: {_one_line(str(e))})"
        rate = rows / seconds if seconds > 0 else 0.0
        unreadable = ""
        if year_cells is not None and year_cells.unreadable:
            unreadable = f"; {year_cells.unreadable} rows with an unreadable caller year decoded without one"
        print(f"{PROG}: wrote {rows} rows to {dst} in {seconds:.1f} s ({rate:.0f} rows/s); "
              f"error codes {tally.render()}{unreadable}", file=sys.stderr)
    return 0


# ---------------------------------------------------------------------------
# serve


def cmd_serve(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        from tessarik import serve
        import uvicorn  # noqa: F401
    except ImportError as e:
        from tessarik._install import extra_hint
        raise CliError(f"tessarik serve needs {e.name}: {extra_hint('serve')}") from None
    try:
        serve.run(args.host, args.port, args.workers, args.max_batch, args.max_body)
    except SystemExit as e:
        # uvicorn has already said why it could not serve (an address in use, ...).
        if e.code not in (None, 0):
            return 2
        raise
    return 0


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# parser and entry point


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Decode VINs offline with NHTSA's vPIC reference data compiled in.",
        epilog="Exit status: 0 success; 1 some VINs carried error codes (decode) or fewer VINs "
               "than asked matched (generate); 2 usage errors and bad input; 70 internal error; "
               "128+N when stopped by signal N.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {tessarik.__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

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
    p.add_argument("--year", type=_year, metavar="YEAR", help="caller-supplied model year for every VIN")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser(
        "file", help="decode a Parquet or CSV data set into a Parquet or CSV file",
        description="Decode the VIN column of a data set into a new file, one output row per "
                    "input row. INPUT is a Parquet file, a directory of Parquet files, or a CSV "
                    "file with a header line (.csv, or compressed .csv.gz/.csv.bz2/.csv.zst); "
                    "OUTPUT is .parquet or .csv (optionally compressed the same ways). The "
                    "output is written under a temporary name and renamed when complete; the "
                    "input is never overwritten.",
        epilog="The VIN and caller-year columns are found by name (vin; year, model_year, ...) "
               "or, failing that, by their content. A summary line goes to standard error at the "
               "end: rows, seconds and the rows per error code.")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("-o", "--output", required=True, metavar="OUTPUT")
    p.add_argument("--vin-column", metavar="NAME", help="name of the VIN column")
    p.add_argument("--year-column", metavar="NAME", help="name of the caller-year column")
    p.add_argument("--columns", action="append", metavar="LIST",
                   help="attributes to output: element ids or variable names, comma-separated "
                        "(repeatable; default: all; see 'tessarik elements')")
    p.add_argument("--column-names", choices=("variable", "id"), default="variable",
                   help="label columns by variable name (default) or as attr_<element id>")
    p.add_argument("--batch-size", type=_batch_size, default=65536, metavar="ROWS",
                   help="rows per batch and per Parquet row group (default: 65536)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on standard error (default: when it is a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary line (and no progress bar unless --progress)")
    p.set_defaults(run=cmd_file)

    p = sub.add_parser("elements", help="list the decoded attributes (the element catalogue)",
                       description="List the public elements: id, variable name, group, data type.")
    p.add_argument("--json", action="store_true", help="a JSON array of the element dicts")
    p.set_defaults(run=cmd_elements)

    p = sub.add_parser(
        "generate", help="generate check-digit-valid VINs built from real patterns; most carry error codes",
        description="Print N check-digit-valid VINs built from real patterns, one per line, "
                    "deterministic for a given seed. Most carry error codes when decoded: a "
                    "pattern pins only some positions and the rest are drawn at random.",
        epilog="Exit status 1 (with a note on standard error) when fewer than N VINs match the "
               "filters.")
    p.add_argument("n", type=_count, metavar="N")
    p.add_argument("--seed", type=_seed, default=0)
    p.add_argument("--wmi", help="world manufacturer identifier to draw from")
    p.add_argument("--make", help="make the VINs decode to (case-insensitive)")
    p.add_argument("--year", type=_year, help="model year the VINs decode to")
    p.add_argument("--min-year", type=_year, metavar="YEAR")
    p.add_argument("--max-year", type=_year, metavar="YEAR")
    p.add_argument("--vehicle-type", type=_int32, metavar="ID",
                   help="VehicleType row id (2 = passenger car, 7 = MPV)")
    p.add_argument("--now", type=_instant, metavar="DATETIME",
                   help="freeze the clock, e.g. 2025-06-01T00:00:00 (UTC unless an offset is given)")
    p.set_defaults(run=cmd_generate)

    p = sub.add_parser("cover", help="print the stored cover corpus, one VIN per line",
                       description="Print the cover VINs stored with the reference data: a small "
                                   "set that exercises every decode behaviour it can reach.")
    p.set_defaults(run=cmd_cover)

    p = sub.add_parser(
        "serve", help="serve NHTSA's vPIC VIN endpoints over HTTP from the embedded data",
        description="Serve NHTSA's vPIC VIN-decoding API (DecodeVin, DecodeVinValues, their "
                    "Extended forms and DecodeVINValuesBatch under /api/vehicles/) on this machine: "
                    "point a vPIC client at http://HOST:PORT/api/vehicles/. Stops on Ctrl-C or SIGTERM.",
        epilog="Each request is logged to standard error: method, path, status and time.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1, this machine only)")
    p.add_argument("--port", type=_int_in(0, 65535, "the port"), default=8080, help="default: 8080")
    p.add_argument("--workers", type=_int_in(1, 1024, "the worker count"), default=_cpus(),
                   metavar="N", help="server processes (default: one per available CPU)")
    p.add_argument("--max-batch", type=_int_in(1, INT32_MAX, "the batch limit"),
                   metavar="VINS",
                   help="most VINs one batch request may hold (default: 10000)")
    p.add_argument("--max-body", type=_int_in(1, INT32_MAX, "the body limit"),
                   metavar="BYTES",
                   help="largest request body accepted (default: 1048576)")
    p.set_defaults(run=cmd_serve)
    data_cli.add_commands(sub, PROG)
    return parser


def _fail(message: str) -> int:
    print(f"{PROG}: error: {_one_line(message)}", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status = args.run(args, parser)
        sys.stdout.flush()  # so that a write error is reported here, not lost at exit
        return status
    except BaseException as e:
        status = _exit_status(e)
        if status is None:
            raise
        return status


def _exit_status(e: BaseException) -> Optional[int]:
    """The one map from what stopped a command to its exit status, after
    saying why on standard error; None for what ends the process anyway
    (SystemExit). Call it while `e` is being handled."""
    if isinstance(e, KeyboardInterrupt):
        return 128 + signal.SIGINT
    if isinstance(e, Interrupted):
        return 128 + e.signum
    if isinstance(e, BrokenPipeError):
        return _broken_pipe()
    internal = _internal_error(e)
    if internal is not None:
        print(f"{PROG}: internal error: {_one_line(internal)}", file=sys.stderr)
        return EX_SOFTWARE
    if isinstance(e, CliError):
        return _fail(str(e))
    if isinstance(e, OSError):
        return _fail(_os_message(e))
    if isinstance(e, (ValueError, OverflowError, ImportError)) or _is_arrow_error(e):
        return _fail(str(e))
    if isinstance(e, Exception):
        import traceback
        traceback.print_exc()
        print(f"{PROG}: internal error: {_one_line(str(e))}", file=sys.stderr)
        return EX_SOFTWARE
    return None


# A broken invariant inside a decode stream ends the batch with this error
# text; read through pyarrow (the CSV output) it is all that says what it was.
_STREAM_PANIC = re.compile(r"^(?:\[Errno \d+\] )?(?:\w+: )?(panic while decoding: .*)", re.DOTALL)


def _internal_error(e: BaseException) -> Optional[str]:
    """What went wrong, when `e` is a broken invariant in the decoder: the
    module's fatal-error exception (a BaseException), or the stream error it
    becomes inside a stream that pyarrow reads."""
    if type(e).__name__ == "PanicException" and type(e).__module__ == "_tessarik":
        return str(e)
    if isinstance(e, (OSError, ValueError)) or _is_arrow_error(e):
        panic = _STREAM_PANIC.match(str(e))
        if panic:
            return panic.group(1)
    return None


def _is_arrow_error(e: BaseException) -> bool:
    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(e, pa.ArrowException)


def _broken_pipe() -> int:
    # The reader went away (`tessarik cover | head`): stop quietly, as a tool
    # killed by SIGPIPE would.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 128 + signal.SIGPIPE


if __name__ == "__main__":
    sys.exit(main())

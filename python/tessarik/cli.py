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
import select
import signal
import sys
import tempfile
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


def _table(rows: Sequence[Sequence[str]], out: TextIO, header: Optional[Sequence[str]] = None) -> None:
    """Columns aligned on the widest cell; the last column is not padded."""
    all_rows = ([list(header)] if header else []) + [[_printable(c) for c in r] for r in rows]
    if not all_rows:
        return
    widths = [max(len(r[i]) for r in all_rows) for i in range(len(all_rows[0]) - 1)]
    for row in all_rows:
        cells = [cell.ljust(w) for cell, w in zip(row, widths)] + [row[-1]]
        out.write("  ".join(cells).rstrip() + "\n")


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
    rest = b""
    while True:
        if batch and not select.select([fd], [], [], 0)[0]:
            yield batch
            batch = []
        data = os.read(fd, 1 << 16)
        if not data:
            break
        lines = (rest + data).split(b"\n")
        rest = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", errors="replace").strip()
            if line:
                batch.append(line)
                if len(batch) == size:
                    yield batch
                    batch = []
    line = rest.decode("utf-8", errors="replace").strip()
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
                for e in result["elements"] if e["value"] != ""]
        _table(body, out, header=("Variable", "Value", "Source", "Pattern", "Keys"))
        return
    body = []
    for name, value in result["attributes"].items():
        # A list-valued attribute takes one line per value, named once.
        values = [v for v in (value if isinstance(value, list) else [value]) if v != ""]
        body.extend((name if i == 0 else "", v) for i, v in enumerate(values))
    _table(head + [("", "")] + body, out)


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


def _input_format(path: str) -> str:
    # pyarrow decompresses a .csv.gz (.bz2, .zst) by its name. Anything else
    # is Parquet: a directory, a .parquet file, or a file of any other name,
    # which the Parquet reader reads or clearly refuses.
    return "csv" if _split_suffix(path)[0] == ".csv" else "parquet"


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
        raise CliError("tessarik file needs pyarrow: pip install 'tessarik[arrow]'") from None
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
    """A RecordBatchReader over a CSV file, with its VIN and year column names.

    Only the VIN and caller-year columns are converted: the VIN as binary, so
    that a stray non-UTF-8 byte spoils one row rather than the run, and the
    year as float64, which reads 2015 and 2015.0 alike and leaves blanks and
    NA null. Unconverted columns cannot fail the run either. The columns are
    found as the Parquet reader finds them: by the names the decoder knows,
    else by their content. When that is ambiguous or finds nothing, every
    column goes to the decoder, which reports the problem in its own words.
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
        return csv.open_csv(path, read_options=read, parse_options=parse), args.vin_column, args.year_column
    types = {vin: pa.binary()}
    if year is not None:
        types[year] = pa.float64()
    convert = csv.ConvertOptions(include_columns=list(types), column_types=types)
    return csv.open_csv(path, read_options=read, parse_options=parse, convert_options=convert), vin, year


# ---------------------------------------------------------------------------
# file: progress and summary


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


class Progress:
    """A one-line progress display on standard error: redrawn in place on a
    terminal, a new line every few seconds elsewhere."""

    def __init__(self, total: Optional[int]) -> None:
        self.total = total
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.interval = 0.1 if self.tty else 2.0
        self.last = self.start - (self.interval if self.tty else 0.0)
        self.drawn = False

    def update(self, rows: int, final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.last < self.interval:
            return
        self.last = now
        elapsed = now - self.start
        rate = rows / elapsed if elapsed > 0 else 0.0
        parts = []
        if self.total:
            fraction = min(rows / self.total, 1.0)
            filled = int(fraction * 24)
            parts.append(f"[{'#' * filled}{'.' * (24 - filled)}] {fraction * 100:3.0f}%")
            parts.append(f"{rows:,}/{self.total:,} rows")
        else:
            parts.append(f"{rows:,} rows")
        parts.append(f"{int(rate):,} rows/s")
        parts.append(f"{_clock(elapsed)} elapsed")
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
        if os.path.isdir(src):
            files = sorted(str(p) for p in Path(src).iterdir() if p.suffix == ".parquet")
        else:
            files = [src]
        return sum(pa.parquet.ParquetFile(f).metadata.num_rows for f in files)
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


def _parquet_writer(pa, schema, path: str):
    # to_parquet writes with the Parquet library's default properties (no
    # compression); the driven writer must produce the same file.
    return pa.parquet.ParquetWriter(path, schema, compression="none")


def _write_driven(pa, stream, tmp: str, out_format: str, codec: Optional[str], args,
                  tally: Tally, counter: List[int]) -> int:
    """Pulls the decoded batches through pyarrow and writes them: CSV output,
    and Parquet output when progress is shown (to_parquet cannot report it)."""
    reader = pa.RecordBatchReader.from_stream(stream)
    if out_format == "csv":
        sink = pa.OSFile(tmp, "wb")
        if codec is not None:
            sink = pa.CompressedOutputStream(sink, codec)
        writer = pa.csv.CSVWriter(sink, reader.schema)
    else:
        sink = None
        writer = _parquet_writer(pa, reader.schema, tmp)
    try:
        for batch in reader:
            if out_format == "csv":
                writer.write_batch(batch)
            else:
                writer.write_batch(batch, row_group_size=args.batch_size)
            tally.add(batch)
            counter[0] += batch.num_rows
    finally:
        writer.close()
        if sink is not None:
            sink.close()
    return counter[0]


def _run_in_thread(job: Callable[[], int], progress: Optional[Progress], counter: List[int]) -> int:
    """Runs the write in a worker thread so that the main thread stays free to
    draw progress and to take signals at once, even inside native code."""
    outcome: dict = {}

    def target() -> None:
        try:
            outcome["rows"] = job()
        except BaseException as e:  # carried to the main thread
            outcome["error"] = e

    worker = threading.Thread(target=target, name="tessarik-file", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(0.1)
        if progress:
            progress.update(counter[0])
    if "error" in outcome:
        raise outcome["error"]
    return outcome["rows"]


def _temp_path(dst: str) -> str:
    # Beside the output, so that the final rename stays on one file system;
    # hidden, so that a directory reader does not take it for data.
    directory = os.path.dirname(os.path.abspath(dst))
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(dst)}.", suffix=".tmp", dir=directory)
    except OSError as e:
        raise CliError(f"cannot write {dst}: {e.strerror or e}") from None
    os.close(fd)
    return tmp


def _publish(tmp: str, dst: str) -> None:
    # mkstemp makes the file private; the output gets the usual new-file mode.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)
    os.replace(tmp, dst)


def _remove(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _hard_exit(code: int) -> None:
    # The worker thread may still be inside native code; leave without
    # running interpreter shutdown underneath it.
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

    vin_column, year_column = args.vin_column, args.year_column
    source: object = src
    if in_format == "csv":
        source, vin_column, year_column = _csv_source(pa, src, args)
    stream = tessarik.decode_stream(source, vin_column=vin_column, year_column=year_column,
                                    columns=columns, column_names=args.column_names,
                                    batch_size=args.batch_size)
    tally = Tally(pa, _error_code_index(pa.schema(stream)))
    counter = [0]
    progress = None
    if show_progress:
        progress = Progress(_parquet_rows(pa, src) if in_format == "parquet" else None)
    native = out_format == "parquet" and progress is None

    def job() -> int:
        if native:
            return stream.to_parquet(tmp)
        return _write_driven(pa, stream, tmp, out_format, out_codec, args, tally, counter)

    old_handlers = {signum: signal.signal(signum, _raise_interrupted)
                    for signum in (signal.SIGTERM, signal.SIGHUP)}
    tmp = None
    started = time.monotonic()
    try:
        tmp = _temp_path(dst)
        rows = _run_in_thread(job, progress, counter)
        if progress:
            progress.update(rows, final=True)
        _publish(tmp, dst)
    except (KeyboardInterrupt, Interrupted) as e:
        _remove(tmp)
        if progress:
            progress.abandon()
        _hard_exit(128 + (e.signum if isinstance(e, Interrupted) else signal.SIGINT))
        raise  # not reached
    except BaseException:
        _remove(tmp)
        if progress:
            progress.abandon()
        raise
    finally:
        for signum, handler in old_handlers.items():
            signal.signal(signum, handler)
    seconds = time.monotonic() - started

    if not args.quiet:
        if native:
            try:
                tally.add_file(dst)
            except (OSError, ValueError, pa.ArrowException) as e:
                # The output is written; only the count is lost.
                tally.uncounted = f"not counted (rereading the output failed: {_one_line(str(e))})"
        rate = rows / seconds if seconds > 0 else 0.0
        print(f"{PROG}: wrote {rows} rows to {dst} in {seconds:.1f} s ({rate:.0f} rows/s); "
              f"error codes {tally.render()}", file=sys.stderr)
    return 0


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
        "generate", help="generate valid synthetic VINs",
        description="Print N valid VINs, one per line, deterministic for a given seed.",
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
    except CliError as e:
        return _fail(str(e))
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            return _broken_pipe()
        return _fail(_os_message(e))
    except (ValueError, OverflowError, ImportError) as e:
        return _fail(str(e))
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Interrupted as e:
        return 128 + e.signum
    except Exception as e:
        if _is_arrow_error(e):
            return _fail(str(e))
        import traceback
        traceback.print_exc()
        print(f"{PROG}: internal error: {_one_line(str(e))}", file=sys.stderr)
        return EX_SOFTWARE
    except BaseException as e:
        if type(e).__name__ == "PanicException":
            print(f"{PROG}: internal error: {_one_line(str(e))}", file=sys.stderr)
            return EX_SOFTWARE
        raise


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

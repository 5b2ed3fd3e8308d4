"""`tessarik file`: decode the VIN column of a Parquet or CSV data set into a
new Parquet or CSV file."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from pathlib import Path
from typing import List, Optional

import tessarik

from .arguments import INT32_MAX, INT32_MIN, batch_size_arg
from .csv_input import csv_source
from .elements import ERROR_CODE_ELEMENT
from .exit_status import CliError, Interrupted, hard_exit, raise_interrupted
from .messages import for_cli
from .output import PROG, one_line, plural
from .progress import Progress, bytes_read, input_bytes, input_files, with_progress
from .staging import check_destination, remove_file, staged_paths

COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd"}


def add_parser(sub, name: str, help: str) -> None:
    p = sub.add_parser(
        name, help=help,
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
    p.add_argument("--batch-size", type=batch_size_arg, default=65536, metavar="ROWS",
                   help="rows per batch and per Parquet row group (default: 65536)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on standard error (default: when it is a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary line (and no progress bar unless --progress)")
    p.set_defaults(run=cmd_file)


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




def _column_names(pa, source) -> List[str]:
    """The columns of the input: a reader's, or the first Parquet file's."""
    if hasattr(source, "schema"):
        return list(source.schema.names)
    return list(pa.parquet.read_schema(input_files(source)[0]).names)


def _parquet_rows(pa, src: str) -> Optional[int]:
    try:
        return sum(pa.parquet.ParquetFile(f).metadata.num_rows for f in input_files(src))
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


def cmd_file(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    src, dst = args.input, args.output
    in_format = _input_format(src)
    out_format, out_codec = _output_format(dst)
    check_destination(src, dst)
    columns = _parse_columns(args.columns)
    pa = _pyarrow()
    show_progress = args.progress if args.progress is not None else (sys.stderr.isatty() and not args.quiet)
    # Before the CSV reader opens: it starts reading at once.
    read_at_start = bytes_read()

    vin_column, year_column = args.vin_column, args.year_column
    source: object = src
    year_cells = None
    if in_format == "csv":
        source, vin_column, year_column, year_cells = csv_source(pa, src, args)
    # Rows read or written so far, when something counts them.
    counter: List[Optional[int]] = [None]
    progress = None
    if show_progress:
        progress = Progress(input_bytes(src), _parquet_rows(pa, src) if in_format == "parquet" else None,
                            read_at_start)
        if in_format == "csv":
            source = _counted(pa, source, counter)
    try:
        stream = tessarik.decode_stream(source, vin_column=vin_column, year_column=year_column,
                                        columns=columns, column_names=args.column_names,
                                        batch_size=args.batch_size)
    except ValueError as e:
        raise CliError(for_cli(str(e), columns=lambda: _column_names(pa, source))) from None
    tally = Tally(pa, _error_code_index(pa.schema(stream)))
    # Parquet is always written by to_parquet, so that the file's bytes do not
    # depend on whether progress is shown.
    native = out_format == "parquet"

    old_handlers = {signum: signal.signal(signum, raise_interrupted)
                    for signum in (signal.SIGTERM, signal.SIGHUP)}
    tmp, target = None, None
    started = time.monotonic()
    try:
        if native:
            # to_parquet stages its own file and removes it when stopped.
            rows = with_progress(lambda: stream.to_parquet(dst), progress, counter)
        else:
            tmp, target = staged_paths(dst)
            out = tmp
            rows = with_progress(lambda: _write_csv(pa, stream, out, out_codec, tally, counter),
                                  progress, counter)
        if progress:
            progress.update(rows, final=True)
        if target is not None:
            os.replace(tmp, target)
            tmp = None
    except (KeyboardInterrupt, Interrupted) as e:
        if target is not None:
            remove_file(tmp)
        if progress:
            progress.abandon()
        hard_exit(128 + (e.signum if isinstance(e, Interrupted) else signal.SIGINT))
        raise  # not reached
    except BaseException:
        if target is not None:
            remove_file(tmp)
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
                tally.uncounted = f"not counted (rereading the output failed: {one_line(str(e))})"
        rate = rows / seconds if seconds > 0 else 0.0
        unreadable = ""
        if year_cells is not None and year_cells.unreadable:
            unreadable = f"; {plural(year_cells.unreadable, 'row')} with an unreadable caller year decoded without one"
        print(f"{PROG}: wrote {plural(rows, 'row')} to {dst} in {seconds:.1f} s ({rate:.0f} rows/s); "
              f"error codes {tally.render()}{unreadable}", file=sys.stderr)
    return 0

"""`tessarik file`: decode the VIN column of a Parquet or CSV data set into a
new Parquet or CSV file."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
from pathlib import Path
from typing import Callable, List, Optional

from tessarik._file import Cancelled, FileJob

from .arguments import INT32_MAX, INT32_MIN, batch_size_arg
from .exit_status import CliError, Interrupted, broken_pipe, hard_exit, raise_interrupted
from .messages import for_cli
from .output import PROG, plural
from .progress import Progress
from .staging import check_destination, remove_file, staged_paths

COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd"}


def add_parser(sub, name: str, help: str) -> None:
    p = sub.add_parser(
        name, help=help,
        description="Decode the VIN column of a data set into a new file, one output row per "
                    "input row. INPUT is a Parquet file, a directory of Parquet files, or a CSV "
                    "file with a header line (.csv, or compressed .csv.gz/.csv.bz2/.csv.zst); "
                    "OUTPUT is .parquet or .csv (optionally compressed the same ways). Either "
                    "may be '-' for standard input or output. The output is written under a "
                    "temporary name and renamed when complete; the input is never overwritten.",
        epilog="The VIN and caller-year columns are found by name (vin; year, model_year, ...) "
               "or, failing that, by their content; a CSV file's delimiter (, ; tab |) by its "
               "first lines. In a caller-year column, blanks, NA and other text that is no "
               "number mean no year (the summary counts the last kind). A summary line goes to "
               "standard error at the end: rows, seconds and the rows per error code.")
    p.add_argument("input", metavar="INPUT", help="the data set, or - for standard input")
    p.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                   help="the file to write, or - for standard output")
    p.add_argument("--format", choices=("csv", "parquet"),
                   help="the format of - : standard output's (default csv) or, when only the "
                        "input is -, standard input's (default: recognised by its first bytes; "
                        "Parquet is copied to TMPDIR first, since its index is at its end)")
    p.add_argument("--delimiter", type=_delimiter_arg, metavar="CHAR",
                   help="the CSV input's field delimiter, one character or 'tab' "
                        "(default: sniffed among , ; tab |)")
    p.add_argument("--vin-column", metavar="NAME", help="name of the VIN column")
    p.add_argument("--year-column", metavar="NAME", help="name of the caller-year column")
    p.add_argument("--columns", action="append", metavar="LIST",
                   help="attributes to output: element ids or variable names, comma-separated "
                        "(repeatable; default: all; see 'tessarik elements')")
    p.add_argument("--column-names", choices=("variable", "id", "code"), default="variable",
                   help="label columns by variable name (default), as attr_<element id>, or by "
                        "NHTSA's flat variable code (DisplacementCC), as tessarik serve does")
    p.add_argument("--batch-size", type=batch_size_arg, default=65536, metavar="ROWS",
                   help="rows per batch and per Parquet row group (default: 65536)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on standard error (default: when it is a terminal)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no summary line (and no progress bar unless --progress)")
    p.set_defaults(run=cmd_file)


def _delimiter_arg(text: str) -> str:
    if text.lower() in ("tab", "\\t"):
        return "\t"
    if len(text) != 1 or not text.isascii() or text in "\"\r\n":
        raise argparse.ArgumentTypeError(f"a delimiter is one ASCII character other than a quote or a "
                                         f"line end, or 'tab'; not {text!r}")
    return text


# ---------------------------------------------------------------------------
# file: formats and paths

STDIO = "-"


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


def _input_format(path: str, args: argparse.Namespace) -> str:
    # A CSV file may be compressed: the reader knows gzip, bzip2 and zstd by
    # their first bytes. Anything else is Parquet: a directory, or a file of
    # any name that starts and ends with Parquet's magic bytes. What cannot
    # be opened twice (standard input, a pipe) is recognised by the reader
    # from its first bytes, which it reads only once.
    if path == STDIO:
        return args.format if args.format and args.output != STDIO else "detect"
    if _split_suffix(path)[0] == ".csv":
        return "csv"
    if os.path.exists(path) and not (os.path.isfile(path) or os.path.isdir(path)):
        return "detect"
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


def _output_format(path: str, args: argparse.Namespace) -> "tuple[str, Optional[str]]":
    if path == STDIO:
        out_format = args.format or "csv"
        if out_format == "parquet" and sys.stdout.isatty():
            raise CliError("standard output is a terminal: Parquet is binary; redirect it, or name "
                           "a file with -o")
        return out_format, None
    suffix, codec = _split_suffix(path)
    if suffix == ".csv":
        return "csv", codec
    if suffix == ".parquet" and codec is None:
        return "parquet", None
    raise CliError(f"cannot tell the output format of {path}: name it *.parquet or *.csv "
                   f"(optionally .csv.gz, .csv.bz2 or .csv.zst), or write - with --format")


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


# ---------------------------------------------------------------------------
# file: running and the summary


def _run(open_job: Callable[[], FileJob], progress: Optional[Progress]) -> FileJob:
    """Opens and runs the job on a helper thread while this one draws the
    progress bar and stays free for signals, even while the job waits for
    input (a terminal as standard input): on one the job is asked to stop
    (it does within a fraction of a second, unless it waits for input that
    does not come) and the signal's exception goes on."""
    opened: List[FileJob] = []
    failure: List[BaseException] = []

    def work() -> None:
        try:
            opened.append(open_job())
            opened[0].run()
        except BaseException as e:  # handed to the main thread
            failure.append(e)

    worker = threading.Thread(target=work, name="tessarik-file", daemon=True)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.1)
            if progress and opened:
                progress.update(*opened[0].progress())
    except BaseException:
        if opened:
            opened[0].cancel()
            worker.join(2.0)
        raise
    if failure:
        raise failure[0]
    return opened[0]


def _codes(error_codes: Optional[dict]) -> str:
    if error_codes is None:
        return "not counted (the Error Code column is not among --columns)"
    numeric = lambda c: (0, int(c), "") if c.lstrip("-").isdigit() else (1, 0, c)  # noqa: E731
    return ", ".join(f"{code}: {error_codes[code]}" for code in sorted(error_codes, key=numeric)) or "none"


def cmd_file(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    src, dst = args.input, args.output
    if args.format and STDIO not in (src, dst):
        raise CliError("--format names the format of standard input or output ('-'); a file's "
                       "format is its name's")
    in_format = _input_format(src, args)
    out_format, out_codec = _output_format(dst, args)
    if src != STDIO and dst != STDIO:
        check_destination(src, dst)
    elif src != STDIO and not os.path.lexists(src):
        raise CliError(f"{src}: not found")
    columns = _parse_columns(args.columns)
    show_progress = args.progress if args.progress is not None else (sys.stderr.isatty() and not args.quiet)

    # A signal ignored at the start (nohup's HUP) stays ignored.
    old_handlers = {signum: signal.signal(signum, raise_interrupted)
                    for signum in (signal.SIGTERM, signal.SIGHUP)
                    if signal.getsignal(signum) is not signal.SIG_IGN}
    tmp, target = None, None
    progress = None
    try:
        out_path = None
        if dst != STDIO:
            # A FIFO or other special file is written directly (target None).
            out_path, target = staged_paths(dst)
            tmp = out_path if target is not None else None

        def open_job() -> FileJob:
            try:
                return FileJob(None if src == STDIO else src, "standard input" if src == STDIO else src,
                               out_path, input_format=in_format, output_format=out_format,
                               compression=out_codec, delimiter=args.delimiter, columns=columns,
                               vin_column=args.vin_column, year_column=args.year_column,
                               labels=args.column_names, batch_size=args.batch_size)
            except ValueError as e:
                names = getattr(e, "columns", None)
                raise CliError(for_cli(str(e), columns=None if names is None else lambda: names)) from None

        started = time.monotonic()
        progress = Progress() if show_progress else None
        job = _run(open_job, progress)
        summary = job.summary()
        if progress:
            rows, _, total = job.progress()
            progress.update(rows, 1.0, total, final=True)
        if target is not None:
            os.replace(tmp, target)
            tmp = None
    except (KeyboardInterrupt, Interrupted, Cancelled) as e:
        remove_file(tmp)
        if progress:
            progress.abandon()
        signum = e.signum if isinstance(e, Interrupted) else signal.SIGINT
        hard_exit(128 + signum)
        raise  # not reached
    except BaseException as e:
        remove_file(tmp)
        if progress:
            progress.abandon()
        if dst == STDIO and isinstance(e, OSError) and "Broken pipe" in str(e):
            return broken_pipe()
        raise
    finally:
        for signum, handler in old_handlers.items():
            signal.signal(signum, handler)
    seconds = time.monotonic() - started

    if not args.quiet:
        rows = summary["rows"]
        rate = rows / seconds if seconds > 0 else 0.0
        unreadable = ""
        if summary["unreadable_years"]:
            unreadable = (f"; {plural(summary['unreadable_years'], 'row')} with an unreadable caller "
                          f"year decoded without one")
        shown = "standard output" if dst == STDIO else dst
        print(f"{PROG}: wrote {plural(rows, 'row')} to {shown} in {seconds:.1f} s ({rate:.0f} rows/s); "
              f"error codes {_codes(summary['error_codes'])}{unreadable}", file=sys.stderr)
    return 0

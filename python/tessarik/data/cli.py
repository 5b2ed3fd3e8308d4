"""The `tessarik data` commands: build an archive from NHTSA's data, and say
which archive is in use and where it came from."""

from __future__ import annotations

import argparse
import contextlib
import shutil
import signal
import sqlite3
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Sequence

from . import companion, provenance
from .archive import (BuildError, build_image, compute_cover, cover_instant,
                      keys_that_never_match, read_archive_data, root_counts)
from .output import StagedOutput
from .source import FORMS, open_source

# The cover tool installed beside the package code (see CMakeLists.txt).
INSTALLED_COVER_TOOL = Path(__file__).resolve().parents[1] / "tessarik_cover"


def add_commands(sub, prog: str) -> None:
    """Adds `data build` and `data info` to the subcommands of `prog`."""
    data = sub.add_parser(
        "data", help="build an archive from NHTSA's vPIC data; show the one in use",
        description="Import NHTSA's vPIC database into a tessarik archive, and describe "
                    "archives. Decode with a built archive by setting TESSARIK_ARCHIVE to "
                    "its path.")
    cmds = data.add_subparsers(dest="data_command", metavar="COMMAND")
    cmds.required = True

    p = cmds.add_parser(
        "build", help="build an archive from a vPIC SQLite export or PostgreSQL dump",
        description=f"Build a tessarik archive from SOURCE: {FORMS}; SOURCE may be a pipe "
                    "(/dev/stdin, a FIFO). The archive goes to OUT and its description to "
                    "OUT.json; the vPIC tables behind `tessarik serve`'s lookup endpoints "
                    "(makes, models, manufacturers, WMIs, variables) go to OUT.vpic. The three "
                    "are written under temporary names and renamed together when all are "
                    "complete.",
        epilog="Exit status 2, with one message naming the table and line, when SOURCE "
               "cannot be read; nothing is left behind then, and files already at OUT stay "
               "as they were (also when the build is interrupted).")
    p.add_argument("source", metavar="SOURCE")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="archive file to write")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress line and no statistics (errors and warnings are still shown)")
    p.set_defaults(run=lambda args, parser: cmd_build(args, prog))

    p = cmds.add_parser(
        "info", help="describe the archive in use, or ARCHIVE",
        description="Print which archive decodes use (the embedded one, or the file named by "
                    "TESSARIK_ARCHIVE), or describe ARCHIVE: source, release, latest change in "
                    "the data, size, sha256 and rows per table.")
    p.add_argument("archive", nargs="?", metavar="ARCHIVE")
    p.set_defaults(run=lambda args, parser: cmd_info(args, prog))


def _error(prog: str, message: str) -> int:
    # One line, whatever the underlying error text holds.
    print(f"{prog}: error: " + " ".join(message.splitlines()), file=sys.stderr)
    return 2


def _warn_skipped(prog: str, src) -> None:
    tables, columns = src.skipped_tables, src.skipped_columns
    if not tables and not columns:
        return
    parts = []
    if tables:
        parts.append(f"{len(tables)} tables ({', '.join(tables)})")
    if columns:
        parts.append(f"{len(columns)} columns ({', '.join(columns)})")
    message = (f"{prog}: warning: {src.label}: skipped what this archive layout has no place "
               f"for: {' and '.join(parts)}")
    if sys.stderr.isatty():
        # A long list of tables: wrapped for people, one line for logs.
        width = max(40, shutil.get_terminal_size().columns - 1)
        message = textwrap.fill(message, width, subsequent_indent="    ",
                                break_on_hyphens=False)
    print(message, file=sys.stderr)


def _warn_keys_that_never_match(prog: str, data) -> None:
    keys = keys_that_never_match(data)
    if keys:
        shown = ", ".join(repr(k) for k in keys[:10]) + (", ..." if len(keys) > 10 else "")
        print(f"{prog}: warning: {len(keys)} pattern key(s) hold a class that does not compile "
              f"and will match no VIN: {shown}", file=sys.stderr)


class Interrupted(BaseException):
    """SIGTERM or SIGHUP arrived; unwinds like KeyboardInterrupt, so that
    every temporary file goes with it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _signal_exception(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == signal.SIGINT else Interrupted(signum)


@contextlib.contextmanager
def _unwind_on_signals():
    """INT raises KeyboardInterrupt, TERM and HUP raise Interrupted, once
    (later ones are ignored while the build cleans up); a signal ignored
    when the build starts (nohup's HUP) stays ignored, and the previous
    handlers come back afterwards. Yields a check to run before the output
    is committed: Python drops an exception raised inside a finalizer, so a
    signal whose exception went that way still stops the build there."""
    if threading.current_thread() is not threading.main_thread():
        yield lambda: None
        return
    arrived: list[int] = []

    def handler(signum, frame):
        if not arrived:
            arrived.append(signum)
            raise _signal_exception(signum)

    def check() -> None:
        if arrived:
            raise _signal_exception(arrived[0])

    old = {signum: signal.signal(signum, handler)
           for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
           if signal.getsignal(signum) is not signal.SIG_IGN}
    try:
        yield check
    finally:
        for signum, previous in old.items():
            signal.signal(signum, previous)


def build_archive(sources: Sequence[str], out: str, *, prog: str,
                  cover_tool: str | None = None, sql_scripts: bool = False,
                  describe: bool = True, quiet: bool = False, progress=None) -> int:
    """Builds OUT (with OUT.json and OUT.vpic when `describe`) from `sources`
    and prints the row counts; returns the exit status (2 with one message
    when the input is bad; 128 + the signal when interrupted). Whatever stops
    it, nothing is left behind and the previous files stay as they were.
    `progress`, when given, is told each stage (`stage(text)`) and the end
    (`close()`)."""
    started = time.monotonic()
    stage = progress.stage if progress is not None else (lambda text: None)
    # Every file the build writes: checked before the long read, staged,
    # and put in place together.
    names = ("", ".json", companion.SUFFIX) if describe else ("",)
    try:
        with _unwind_on_signals() as signalled, \
                StagedOutput(out, sources=sources, names=names) as staged:
            stage(f"reading {', '.join(sources)}")
            with open_source(sources, sql_scripts=sql_scripts) as src:
                # One pass over the source fills the archive and its companion.
                collector = companion.Collector(src)
                data = read_archive_data(collector)
                if progress is not None:
                    progress.close()  # the warnings go on lines of their own
                _warn_skipped(prog, src)
                _warn_keys_that_never_match(prog, data)
                label = src.label
            instant = report = None
            cover: list[str] = []
            if cover_tool:
                stage("computing the cover corpus")
                instant = cover_instant(data)
                cover, report = compute_cover(cover_tool, data, instant, out)
            stage(f"writing {out}")
            image = build_image(data, cover, instant)
            staged.add("", image)
            if describe:
                staged.add(".json", provenance.sidecar(out, image, label))
                staged.add(companion.SUFFIX, companion.file_bytes(image, data, collector))
            signalled()
            staged.commit()
    except sqlite3.Error as e:
        if progress is not None:
            progress.close()  # before the message, which must not follow it on its line
        # Damage the reader only meets mid-query (e.g. a truncated file).
        return _error(prog, f"{', '.join(sources)}: database error: {e}")
    except BuildError as e:
        if progress is not None:
            progress.close()
        return _error(prog, str(e))
    except Interrupted as e:
        return 128 + e.signum
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    finally:
        if progress is not None:
            progress.close()

    if quiet:
        return 0
    for name, count in root_counts(image):
        print(f"{name:24}{count:>12,}")
    if instant is not None:
        when = provenance.iso_utc(instant * 1_000_000)
        print(f"{'cover instant':24}{instant:>12}  "
              f"({when.rsplit(':', 1)[0].replace('T', ' ')} UTC)")
        for line in report.splitlines():
            print(f"{'cover tool':24}{line}")
    print(f"{'image bytes':24}{len(image):>12,}  -> {out} "
          f"({time.monotonic() - started:.1f} s)")
    return 0


def cmd_build(args: argparse.Namespace, prog: str) -> int:
    tool = str(INSTALLED_COVER_TOOL) if INSTALLED_COVER_TOOL.is_file() else None
    if tool is None:
        print(f"{prog}: warning: no cover tool is installed with this package; the archive's "
              "cover corpus (cover_vins()) stays empty", file=sys.stderr)
    progress = None
    if not args.quiet and sys.stderr.isatty():
        from tessarik.cli.progress import Stages
        progress = Stages()
    return build_archive([args.source], args.output, prog=prog, cover_tool=tool,
                         quiet=args.quiet, progress=progress)


def cmd_info(args: argparse.Namespace, prog: str) -> int:
    try:
        desc = provenance.info(args.archive)
    except OSError as e:
        # The message names the file already; the errno adds nothing.
        return _error(prog, e.strerror or str(e))
    except ValueError as e:
        return _error(prog, str(e))
    sys.stdout.write(provenance.render(desc))
    return 0


def wrapper_main(argv: Sequence[str] | None = None) -> int:
    """The source-tree builder (tools/build_archive.py), which the C++ build
    runs for its fixture archives before any module exists."""
    prog = "build_archive.py"
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Build a tessarik archive from a vPIC SQLite export, a PostgreSQL dump or "
                    "SQL scripts (run in order into an in-memory SQLite database).")
    parser.add_argument("sources", nargs="*", metavar="SOURCE")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="archive file to write")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--placeholder", action="store_true",
                      help="write the empty placeholder archive instead")
    mode.add_argument("--describe", metavar="ARCHIVE",
                      help="write the JSON description of ARCHIVE to OUT instead")
    parser.add_argument("--cover-tool", metavar="PATH",
                        help="fill the cover-VIN list with this tessarik_cover program")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no statistics (errors are still reported)")
    args = parser.parse_args(argv)

    if (args.placeholder or args.describe) and (args.sources or args.cover_tool):
        parser.error("--placeholder and --describe take no SOURCE or --cover-tool")
    if args.placeholder:
        try:
            with StagedOutput(args.output) as staged:
                staged.add("", build_image())
                staged.commit()
        except BuildError as e:
            return _error(prog, str(e))
        return 0
    if args.describe:
        try:
            provenance.write_description(args.describe, args.output)
        except (OSError, ValueError, BuildError) as e:
            return _error(prog, str(e))
        return 0
    if not args.sources:
        parser.error("a SOURCE (or --placeholder) is required")
    scripts = all(s.lower().endswith(".sql") for s in args.sources)
    if len(args.sources) > 1 and not scripts:
        parser.error("several sources are allowed only as .sql scripts")
    return build_archive(args.sources, args.output, prog=prog, cover_tool=args.cover_tool,
                         sql_scripts=True, describe=not scripts, quiet=args.quiet)

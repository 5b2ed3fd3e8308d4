"""The ``tessarik`` command line: decode VINs and data set files without
writing Python.

One module per command (decode, file, elements, generate and cover, serve,
data), each adding its subparser; the shared pieces live in modules named
for them (arguments, output, exit_status, progress, staging, messages,
description). Exit status: see exit_status.

Start-up time is most of what `tessarik decode VIN` costs, so only the
chosen command's module is imported; the others get a stub subparser that
carries their help line for `tessarik --help`.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import Optional, Sequence

from .output import PROG

__all__ = ["main", "build_parser"]

# Command: (module, help line).
COMMANDS = {
    "decode": ("decode", "decode VINs given as arguments or on standard input"),
    "file": ("file", "decode a Parquet or CSV data set into a Parquet or CSV file"),
    "elements": ("elements", "list the decoded attributes (the element catalogue)"),
    "generate": ("generate", "generate check-digit-valid VINs built from real patterns; "
                             "most carry error codes"),
    "cover": ("generate", "print the stored cover corpus, one VIN per line"),
    "serve": ("serve", "serve NHTSA's vPIC API over HTTP from the embedded data"),
    "data": ("data", "build an archive from NHTSA's vPIC data; show the one in use"),
}


class _Version(argparse.Action):
    """--version: the package and the data release of the active archive,
    read only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="show the version and the data of the active archive, and exit"):
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0,
                         help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        import tessarik
        from .description import data_line
        sys.stdout.write(f"{PROG} {tessarik.__version__}\n{data_line()}\n")
        parser.exit()


def _chosen(argv: Sequence[str]) -> Optional[str]:
    # The command is the first argument that is not an option: the top
    # level takes no option with a value.
    for arg in argv:
        if not arg.startswith("-"):
            return arg
    return None


def build_parser(argv: Optional[Sequence[str]] = None) -> argparse.ArgumentParser:
    """The parser of every command, or, given the arguments, of the command
    they choose (the others as stubs)."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Decode VINs offline with NHTSA's vPIC reference data compiled in.",
        epilog="Exit status: 0 success; 1 some VINs carried error codes (decode) or fewer VINs "
               "than asked matched (generate); 2 usage errors and bad input; 70 internal error; "
               "128+N when stopped by signal N.",
    )
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    chosen = None if argv is None else _chosen(argv)
    for name, (module, help) in COMMANDS.items():
        if argv is None or name == chosen:
            importlib.import_module(f"{__name__}.{module}").add_parser(sub, name, help)
        else:
            sub.add_parser(name, help=help)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    if argv is None:
        argv = sys.argv[1:]
    parser = build_parser(argv)
    args = parser.parse_args(argv)
    from .exit_status import exit_status
    try:
        status = args.run(args, parser)
        sys.stdout.flush()  # so that a write error is reported here, not lost at exit
        return status
    except BaseException as e:
        status = exit_status(e)
        if status is None:
            raise
        return status

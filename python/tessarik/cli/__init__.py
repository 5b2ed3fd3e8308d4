"""The ``tessarik`` command line: decode VINs and data set files without
writing Python.

One module per command (decode, file, elements, generate and cover, serve,
data), each adding its subparser; the shared pieces live in modules named
for them (arguments, output, exit_status, progress, staging). Exit status:
see exit_status.
"""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import tessarik

from . import data, decode, elements, file, generate, serve
from .exit_status import exit_status
from .output import PROG

__all__ = ["main", "build_parser"]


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
    decode.add_parser(sub)
    file.add_parser(sub)
    elements.add_parser(sub)
    generate.add_parsers(sub)
    serve.add_parser(sub)
    data.add_parser(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status = args.run(args, parser)
        sys.stdout.flush()  # so that a write error is reported here, not lost at exit
        return status
    except BaseException as e:
        status = exit_status(e)
        if status is None:
            raise
        return status

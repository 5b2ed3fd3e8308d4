"""`tessarik generate` and `tessarik cover`: test VINs, one per line."""

from __future__ import annotations

import argparse
import sys

import tessarik

from .arguments import count_arg, instant_arg, int32_arg, seed_arg, year_arg
from .output import PROG, write_utf8


def add_parser(sub, name: str, help: str) -> None:
    if name == "cover":
        p = sub.add_parser(name, help=help,
                           description="Print the cover VINs stored with the reference data: a "
                                       "small set that exercises every decode behaviour it can "
                                       "reach.")
        p.set_defaults(run=cmd_cover)
        return
    p = sub.add_parser(
        name, help=help,
        description="Print N check-digit-valid VINs built from real patterns, one per line, "
                    "deterministic for a given seed. Most carry error codes when decoded: a "
                    "pattern pins only some positions and the rest are drawn at random.",
        epilog="Exit status 1 (with a note on standard error) when fewer than N VINs match the "
               "filters.")
    p.add_argument("n", type=count_arg, metavar="N")
    p.add_argument("--seed", type=seed_arg, default=0)
    p.add_argument("--wmi", help="world manufacturer identifier to draw from")
    p.add_argument("--make", help="make the VINs decode to (case-insensitive)")
    p.add_argument("--year", type=year_arg, help="model year the VINs decode to")
    p.add_argument("--min-year", type=year_arg, metavar="YEAR")
    p.add_argument("--max-year", type=year_arg, metavar="YEAR")
    p.add_argument("--vehicle-type", type=int32_arg, metavar="ID",
                   help="VehicleType row id (2 = passenger car, 7 = MPV)")
    p.add_argument("--now", type=instant_arg, metavar="DATETIME",
                   help="freeze the clock, e.g. 2025-06-01T00:00:00 (UTC unless an offset is given)")
    p.set_defaults(run=cmd_generate)


def cmd_generate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    vins = tessarik.generate(args.n, seed=args.seed, wmi=args.wmi, make=args.make, year=args.year,
                             min_year=args.min_year, max_year=args.max_year,
                             vehicle_type=args.vehicle_type, now=args.now)
    write_utf8("".join(v + "\n" for v in vins))
    if len(vins) < args.n:
        print(f"{PROG}: only {len(vins)} of {args.n} VINs match these filters", file=sys.stderr)
        return 1
    return 0


def cmd_cover(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    write_utf8("".join(v + "\n" for v in tessarik.cover_vins()))
    return 0

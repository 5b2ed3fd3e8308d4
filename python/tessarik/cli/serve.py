"""`tessarik serve`: NHTSA's vPIC VIN endpoints over HTTP."""

from __future__ import annotations

import argparse
import os

from .arguments import INT32_MAX, int_in
from .exit_status import CliError


def add_parser(sub, name: str, help: str) -> None:
    p = sub.add_parser(
        name, help=help,
        description="Serve NHTSA's vPIC API (DecodeVin, DecodeVinValues, their Extended forms, "
                    "DecodeVINValuesBatch and the lookups of makes, models, manufacturers, WMIs and "
                    "variables under /api/vehicles/) on this machine, with a decoder page at /: "
                    "point a vPIC client at http://HOST:PORT/api/vehicles/. Stops on Ctrl-C or SIGTERM.",
        epilog="Each request is logged to standard error: method, path, status and time.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1, this machine only)")
    p.add_argument("--port", type=int_in(0, 65535, "the port"), default=8080, help="default: 8080")
    p.add_argument("--workers", type=int_in(1, 1024, "the worker count"), default=_cpus(),
                   metavar="N", help="server processes (default: one per available CPU)")
    p.add_argument("--max-batch", type=int_in(1, INT32_MAX, "the batch limit"),
                   metavar="VINS",
                   help="most VINs one batch request may hold (default: 10000)")
    p.add_argument("--max-body", type=int_in(1, INT32_MAX, "the body limit"),
                   metavar="BYTES",
                   help="largest request body accepted (default: 1048576)")
    p.add_argument("--idle-timeout", type=_seconds, default=10.0, metavar="SECONDS",
                   help="close a connection that has not sent a complete request this long after it "
                        "opened or after its last response (default: 10)")
    p.add_argument("--max-connections", type=int_in(1, INT32_MAX, "the connection limit"),
                   default=1000, metavar="N",
                   help="open connections per worker process above which requests are answered "
                        "503 at once (default: 1000)")
    p.set_defaults(run=cmd_serve)


def cmd_serve(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        from tessarik import serve
        import uvicorn  # noqa: F401
    except ImportError as e:
        from tessarik._install import extra_hint
        raise CliError(f"tessarik serve needs {e.name}: {extra_hint('serve')}") from None
    try:
        serve.run(args.host, args.port, args.workers, args.max_batch, args.max_body,
                  idle_timeout=args.idle_timeout, limit_concurrency=args.max_connections)
    except SystemExit as e:
        # uvicorn has already said why it could not serve (an address in use, ...).
        if e.code not in (None, 0):
            return 2
        raise
    return 0


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"the idle timeout must be a number of seconds, not {text!r}") from None
    if not 0.1 <= value <= 86400:
        raise argparse.ArgumentTypeError(f"the idle timeout must be between 0.1 and 86400 seconds, not {text}")
    return value


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1

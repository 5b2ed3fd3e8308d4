"""The one map from what stopped a command to its exit status, and the
errors and signals that stop one.

Exit status: 0 on success (for ``decode``: every VIN decoded with error code
0), 1 when some VINs carried error codes (``decode``) or fewer VINs than asked
matched the filters (``generate``), 2 for usage errors and bad input (an
unreadable file, an unknown column, ...), 70 for an internal error, and 128
plus the signal number when interrupted.
"""

from __future__ import annotations

import os
import re
import signal
import sys
from typing import Optional

from tessarik._file import InternalError

from .output import PROG, one_line

EX_SOFTWARE = 70


class CliError(Exception):
    """An expected failure: reported as one line, exit status 2."""


class Interrupted(BaseException):
    """SIGTERM or SIGHUP arrived; unwinds like KeyboardInterrupt."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def os_message(e: OSError) -> str:
    if e.filename is not None and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return e.strerror or str(e)


def hard_exit(code: int) -> None:
    # Leave with the signal's status at once, without running interpreter
    # shutdown under threads that may still be busy (the file command's job,
    # which stops at its next check but may be waiting for input).
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(code)


def raise_interrupted(signum: int, frame) -> None:
    raise Interrupted(signum)


def fail(message: str) -> int:
    print(f"{PROG}: error: {one_line(message)}", file=sys.stderr)
    return 2


def exit_status(e: BaseException) -> Optional[int]:
    """The one map from what stopped a command to its exit status, after
    saying why on standard error; None for what ends the process anyway
    (SystemExit). Call it while `e` is being handled."""
    if isinstance(e, KeyboardInterrupt):
        return 128 + signal.SIGINT
    if isinstance(e, Interrupted):
        return 128 + e.signum
    if isinstance(e, BrokenPipeError):
        return broken_pipe()
    internal = internal_error(e)
    if internal is not None:
        print(f"{PROG}: internal error: {one_line(internal)}", file=sys.stderr)
        return EX_SOFTWARE
    if isinstance(e, CliError):
        return fail(str(e))
    if isinstance(e, OSError):
        return fail(os_message(e))
    if isinstance(e, (ValueError, OverflowError, ImportError)) or is_arrow_error(e):
        from .messages import for_cli
        return fail(for_cli(str(e)))
    if isinstance(e, Exception):
        import traceback
        traceback.print_exc()
        print(f"{PROG}: internal error: {one_line(str(e))}", file=sys.stderr)
        return EX_SOFTWARE
    return None


# A broken invariant inside a decode stream ends the batch with this error
# text; read through pyarrow (the CSV output) it is all that says what it was.
_STREAM_PANIC = re.compile(r"^(?:\[Errno \d+\] )?(?:\w+: )?(panic while decoding: .*)", re.DOTALL)


def internal_error(e: BaseException) -> Optional[str]:
    """What went wrong, when `e` is a broken invariant in the decoder: the
    module's fatal-error exception (a BaseException), or the stream error it
    becomes inside a stream that pyarrow reads."""
    if type(e).__name__ == "PanicException" and type(e).__module__ == "_tessarik":
        return str(e)
    if isinstance(e, InternalError):  # the same, met by the file command's job
        return str(e)
    if isinstance(e, (OSError, ValueError)) or is_arrow_error(e):
        panic = _STREAM_PANIC.match(str(e))
        if panic:
            return panic.group(1)
    return None


def is_arrow_error(e: BaseException) -> bool:
    pa = sys.modules.get("pyarrow")
    return pa is not None and isinstance(e, pa.ArrowException)


def broken_pipe() -> int:
    # The reader went away (`tessarik cover | head`): stop quietly, as a tool
    # killed by SIGPIPE would.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    return 128 + signal.SIGPIPE

"""Output files: checked against the input, written under a temporary name
and renamed over the target once complete."""

from __future__ import annotations

import os
import secrets
from typing import Optional

from .exit_status import CliError


def _resolved(path: str) -> str:
    return os.path.realpath(os.path.abspath(path))


def check_destination(src: str, dst: str) -> None:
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


def staged_paths(dst: str) -> "tuple[str, Optional[str]]":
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


def remove_file(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass



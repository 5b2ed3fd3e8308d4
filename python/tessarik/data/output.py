"""Where `data build` writes: the archive OUT and the files beside it (OUT.json,
OUT.vpic), each staged under a temporary name beside its target and put in
place together, so that a failed or interrupted build leaves the previous
set as it was.

    with StagedOutput(out, sources=[src], names=("", ".json")) as staged:
        ...                          # the long work; nothing is written yet
        staged.add("", image)
        staged.add(".json", description)
        staged.commit()

A companion joins by one more `add` (and its suffix in `names`, so that a
bad destination is refused before the work starts).
"""

from __future__ import annotations

import contextlib
import os
import secrets
import tempfile
from typing import Sequence

from .archive import BuildError, _check_output_path, _fill_temp


def _file_id(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


class StagedOutput:
    """The files of one build, written beside their targets and renamed
    into place all at once by `commit`; anything not committed is removed
    when the block ends, however it ends."""

    def __init__(self, out: str, *, sources: Sequence[str] = (),
                 names: Sequence[str] = ("",)):
        self.out = out
        # A source is compared by device and inode, so that no other name
        # of it (a hard link, a symlink, /dev/stdin) is overwritten.
        self._sources = [(s, i) for s in sources
                         if (i := _file_id(s)) is not None]
        self._staged: list[tuple[str, str]] = []     # (target, temporary)
        for suffix in names:
            self.check(out + suffix)

    def __enter__(self) -> "StagedOutput":
        return self

    def __exit__(self, *exc) -> None:
        self.discard()

    def check(self, target: str) -> None:
        """Refuses a target that is a source, or that exists and is not a
        regular file (a device or FIFO is never replaced by an archive)."""
        _check_output_path(target)
        ident = _file_id(target)
        for src, src_ident in self._sources:
            if ident == src_ident:
                raise BuildError(f"{target}: is the source {src} (the same "
                                 "file under another name); write the "
                                 "archive elsewhere")

    def add(self, suffix: str, data: bytes) -> str:
        """Stages `data` for OUT + `suffix`; returns the target's name."""
        target = self.out + suffix
        self.check(target)
        directory = os.path.dirname(os.path.abspath(target))
        try:
            fd, tmp = tempfile.mkstemp(dir=directory, suffix=".tmp",
                                       prefix="." + os.path.basename(target) + ".")
        except OSError as e:
            raise BuildError(f"{target}: cannot write in {directory} "
                             f"({e.strerror})") from None
        self._staged.append((target, tmp))
        try:
            _fill_temp(fd, tmp, data)
        except OSError as e:
            raise BuildError(f"{target}: cannot write {tmp} ({e.strerror})"
                             ) from None
        return target

    def commit(self) -> None:
        """Renames every staged file onto its target. When one rename
        fails, the targets already replaced get their previous files back
        (or are removed if they had none), so the old set stays whole."""
        replaced: list[tuple[str, str | None]] = []   # (target, backup)
        pending: str | None = None
        target = self.out
        try:
            for target, tmp in self._staged:
                self.check(target)
                pending = self._backup(target)
                os.replace(tmp, target)
                replaced.append((target, pending))
                pending = None
        except BaseException as e:
            for done, backup in reversed(replaced):
                with contextlib.suppress(OSError):
                    if backup is None:
                        os.unlink(done)
                    else:
                        os.replace(backup, done)
            if pending is not None:
                with contextlib.suppress(OSError):
                    os.unlink(pending)
            if isinstance(e, OSError):
                raise BuildError(f"{target}: cannot write "
                                 f"({e.strerror}); the previous files are "
                                 "left as they were") from None
            raise
        else:
            self._staged.clear()
            for _, backup in replaced:
                if backup is not None:
                    with contextlib.suppress(OSError):
                        os.unlink(backup)

    @staticmethod
    def _backup(target: str) -> str | None:
        """A second name for the current `target`, if there is one, to put
        back should the set not be completed. A hard link keeps the target
        in place meanwhile; where links are not supported it moves aside."""
        if not os.path.lexists(target):
            return None
        directory, base = os.path.split(os.path.abspath(target))
        backup = os.path.join(directory,
                              f".{base}.{secrets.token_hex(6)}.old")
        try:
            os.link(target, backup, follow_symlinks=False)
        except OSError:
            os.replace(target, backup)
        return backup

    def discard(self) -> None:
        """Removes the staged files that were not committed."""
        for _, tmp in self._staged:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        self._staged.clear()


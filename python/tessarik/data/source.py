"""Opening what a user downloads from NHTSA, whatever its form.

A source is opened once and recognised by its first bytes, not by its name
(the bytes read to recognise it are kept, so a pipe serves as well as a
file): a SQLite export (plain or gzip-compressed), a plain-format PostgreSQL
dump (plain or gzip-compressed), a custom-format dump (read through
`pg_restore -f -`), or a .zip holding one of those. SQL scripts run into
SQLite serve the test fixtures.
"""

from __future__ import annotations

import contextlib
import gzip
import io
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile
import zipfile
from typing import IO, Iterator, Sequence

from .archive import BuildError, Source
from .pgdump import STREAM_ERRORS, DumpSource

SQLITE_MAGIC = b"SQLite format 3\x00"
GZIP_MAGIC = b"\x1f\x8b"
ZIP_MAGIC = b"PK\x03\x04"
CUSTOM_DUMP_MAGIC = b"PGDMP"
HEAD = 16

# Members of a zip that may hold the database; anything else (a read-me) is
# left alone.
_ZIP_SUFFIXES = (".sql", ".sql.gz", ".dump", ".backup", ".sqlite",
                 ".sqlite.gz", ".db", ".db.gz")

# What `data build` accepts, for messages.
FORMS = ("a vPIC SQLite export (.sqlite, .sqlite.gz), a PostgreSQL dump "
         "(.sql, .sql.gz, .dump, .backup) or a .zip holding one")



def is_sql_script(path: str) -> bool:
    return path.lower().endswith(".sql")


@contextlib.contextmanager
def open_source(paths: Sequence[str], *, sql_scripts: bool = False
                ) -> Iterator[Source | DumpSource]:
    """The tables of one source file. With `sql_scripts`, paths ending in
    .sql are SQL scripts run in order into a fresh in-memory SQLite
    database (how the test fixtures are made) rather than dumps."""
    with contextlib.ExitStack() as stack:
        if sql_scripts and all(is_sql_script(p) for p in paths):
            yield _scripts(paths, stack)
            return
        (path,) = paths
        yield _open_file(path, path, stack)


def _scripts(paths: Sequence[str], stack: contextlib.ExitStack) -> Source:
    conn = sqlite3.connect(":memory:")
    stack.callback(conn.close)
    for p in paths:
        try:
            with open(p, encoding="utf-8") as f:
                script = f.read()
        except FileNotFoundError:
            raise BuildError(f"{p}: no such file") from None
        except (OSError, UnicodeDecodeError) as e:
            raise BuildError(f"{p}: cannot read script ({e})") from None
        try:
            conn.executescript(script)
        except sqlite3.Error as e:
            raise BuildError(f"{p}: SQL error: {e}") from None
    return Source(conn, " + ".join(paths))


def _open_file(path: str, label: str, stack: contextlib.ExitStack):
    """The source at `path`, opened once: a pipe, a FIFO or /dev/stdin
    cannot be opened again without losing what was read to recognise it."""
    try:
        f = stack.enter_context(open(path, "rb"))
        regular = stat.S_ISREG(os.fstat(f.fileno()).st_mode)
    except FileNotFoundError:
        raise BuildError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise BuildError(f"{path}: is a directory, not a database") from None
    except OSError as e:
        raise BuildError(f"{path}: cannot read ({e.strerror})") from None
    return _recognise(f, label, stack, path if regular else None,
                      ("zip", "gzip"), "cannot read")


def _recognise(stream: IO[bytes], label: str, stack: contextlib.ExitStack,
               path: str | None, containers: tuple[str, ...], what: str, *,
               private: bool = False):
    """The source that `stream` holds, told by its first bytes. `path` names
    the same bytes as a regular file that can be read again from the start
    (None for a pipe or a decompressed stream, whose head is kept instead);
    `private` says that file is our own temporary copy. `containers` are
    the wrappers still allowed around the database (a zip member may be
    gzip-compressed, but never a zip again); `what` says what failed when
    reading breaks."""
    head = _head(stream, label, what)
    if path is not None:
        stream.seek(0)
    else:
        stream = io.BufferedReader(_HeadKept(head, stream), 1 << 16)
    if head.startswith(SQLITE_MAGIC) or head.startswith(CUSTOM_DUMP_MAGIC) \
            or (head.startswith(ZIP_MAGIC) and "zip" in containers):
        # These are read from a file of their own.
        if path is None:
            path, private = _copy_out(stream, stack, label, what), True
        if head.startswith(SQLITE_MAGIC):
            return _sqlite(path, label, stack, private=private)
        if head.startswith(CUSTOM_DUMP_MAGIC):
            return _custom_dump(path, label, stack)
        return _zip_member(path, label, stack)
    if head.startswith(GZIP_MAGIC) and "gzip" in containers:
        gz = stack.enter_context(gzip.GzipFile(fileobj=stream, mode="rb"))
        return _recognise(gz, label, stack, None, (), "broken gzip data")
    return _plain_dump(stream, label, stack, head, what)


def _head(stream: IO[bytes], label: str, what: str) -> bytes:
    head = b""
    try:
        while len(head) < HEAD:
            more = stream.read(HEAD - len(head))
            if not more:
                break
            head += more
    except STREAM_ERRORS as e:
        raise BuildError(f"{label}: {what} ({e or 'truncated'})") from None
    return head


class _HeadKept(io.RawIOBase):
    """A stream read from its first byte although its head was already
    taken from it: the head, then the rest."""

    def __init__(self, head: bytes, rest: IO[bytes]):
        self._head = head
        self._read = getattr(rest, "read1", rest.read)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        data = self._read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


def _temp(stack: contextlib.ExitStack, suffix: str) -> tuple[int, str]:
    try:
        fd, tmp = tempfile.mkstemp(prefix="tessarik-data-", suffix=suffix)
    except OSError as e:
        raise BuildError(f"{tempfile.gettempdir()}: cannot make a temporary "
                         f"file ({e.strerror}); set TMPDIR to a writable "
                         "directory") from None

    def remove() -> None:
        for leftover in (tmp, tmp + "-wal", tmp + "-shm", tmp + "-journal"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(leftover)
    stack.callback(remove)
    return fd, tmp


def _copy_out(src: IO[bytes], stack: contextlib.ExitStack, label: str,
              what: str, tmp: str | None = None) -> str:
    """`src` copied to a private temporary file (removed with `stack`), or
    to `tmp` when given. A read error is the source's; a write error (a
    full TMPDIR) names the copy."""
    if tmp is None:
        fd, tmp = _temp(stack, ".tmp")
    else:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with src, _closing_fd(fd):
        while True:
            try:
                chunk = src.read(1 << 20)
            except STREAM_ERRORS as e:
                raise BuildError(f"{label}: {what} ({e or 'truncated'})"
                                 ) from None
            if not chunk:
                break
            try:
                view = memoryview(chunk)
                while view:
                    view = view[os.write(fd, view):]
            except OSError as e:
                raise BuildError(f"{tmp}: cannot write the temporary copy of "
                                 f"{label} ({e.strerror}); set TMPDIR to a "
                                 "directory with room for it") from None
    return tmp


@contextlib.contextmanager
def _closing_fd(fd: int):
    try:
        yield fd
    finally:
        os.close(fd)


def _sqlite(path: str, label: str, stack: contextlib.ExitStack, *,
            private: bool) -> Source:
    """The SQLite database at `path`, read without writing anything beside
    it (no -shm, no -wal), so a read-only directory serves as well.
    Immutable mode does that, but ignores a WAL or rollback journal: a
    user's file that has a non-empty one beside it (committed rows not yet
    checkpointed, or an interrupted write) is copied with it to TMPDIR,
    where SQLite applies it to the copy."""
    immutable = True
    if not private:
        live = [side for side in ("-wal", "-journal")
                if _size(path + side) > 0]
        if live:
            copy = _copy_out(_open_user(path, label), stack, label,
                             "cannot read")
            for side in live:
                _copy_out(_open_user(path + side, label), stack, label,
                          "cannot read", copy + side)
            path, immutable = copy, False
    uri = "file:" + _uri_path(os.path.abspath(path))
    if immutable:
        uri += "?mode=ro&immutable=1"
    try:
        conn = sqlite3.connect(uri, uri=True)
    except sqlite3.Error as e:
        raise BuildError(f"{label}: cannot open database ({e})") from None
    stack.callback(conn.close)
    return Source(conn, label)


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _open_user(path: str, label: str) -> IO[bytes]:
    try:
        return open(path, "rb")
    except OSError as e:
        raise BuildError(f"{path}: cannot read ({e.strerror})") from None


def _uri_path(path: str) -> str:
    from urllib.parse import quote
    return quote(path.replace(os.sep, "/"), safe="/")


def _zip_member(path: str, label: str, stack: contextlib.ExitStack):
    try:
        zf = stack.enter_context(zipfile.ZipFile(path))
        names = [i.filename for i in zf.infolist() if not i.is_dir()]
    except (zipfile.BadZipFile, OSError) as e:
        raise BuildError(f"{label}: broken zip archive ({e})") from None
    members = [n for n in names if n.lower().endswith(_ZIP_SUFFIXES)]
    if not members:
        raise BuildError(f"{label}: the zip holds no vPIC database (no "
                         f"{', '.join(_ZIP_SUFFIXES)} file among "
                         f"{', '.join(names) or 'no files'})")
    if len(members) > 1:
        raise BuildError(f"{label}: the zip holds several databases "
                         f"({', '.join(members)}); unpack the one to use")
    (member,) = members
    inner = f"{label}:{member}"
    try:
        raw = stack.enter_context(zf.open(member))
    except STREAM_ERRORS as e:
        raise BuildError(f"{inner}: broken zip data ({e})") from None
    return _recognise(raw, inner, stack, None, ("gzip",), "broken zip data")


def _plain_dump(raw: IO[bytes], label: str, stack: contextlib.ExitStack,
                head: bytes, what: str) -> DumpSource:
    stack.callback(raw.close)
    if b"\0" in head:
        raise BuildError(f"{label}: not {FORMS}")
    text = io.TextIOWrapper(raw, encoding="utf-8",
                            errors="surrogateescape", newline="\n")
    return DumpSource(text, label, what)


def _custom_dump(path: str, label: str, stack: contextlib.ExitStack
                 ) -> DumpSource:
    tool = shutil.which("pg_restore")
    if tool is None:
        raise BuildError(
            f"{label}: a custom-format PostgreSQL dump is read through "
            "pg_restore, which is not on PATH; install the Debian package "
            "postgresql-client (apt-get install postgresql-client), or use "
            "the plain-format dump (.sql)")
    err = stack.enter_context(tempfile.TemporaryFile())
    proc = subprocess.Popen([tool, "-f", "-", path], stdout=subprocess.PIPE,
                            stderr=err, stdin=subprocess.DEVNULL)

    def stop() -> None:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    stack.callback(stop)

    def finish() -> None:
        if proc.wait() == 0:
            return
        err.seek(0)
        detail = " ".join(err.read().decode("utf-8", "replace").split())
        if "unsupported version" in detail:
            raise BuildError(
                f"{label}: the dump was written by a newer pg_dump than the "
                f"installed pg_restore ({_version(tool)}) can read ({detail}); "
                "install a newer postgresql-client, or use the plain-format "
                "dump (.sql), which any version reads")
        raise BuildError(f"{label}: pg_restore failed: "
                         f"{detail or f'exit status {proc.returncode}'}")

    text = io.TextIOWrapper(proc.stdout, encoding="utf-8",
                            errors="surrogateescape", newline="\n")
    return DumpSource(text, label, "cannot read pg_restore output", finish)


def _version(tool: str) -> str:
    try:
        r = subprocess.run([tool, "--version"], capture_output=True,
                           text=True, timeout=30)
        return r.stdout.strip() or "unknown version"
    except (OSError, subprocess.SubprocessError):
        return "unknown version"

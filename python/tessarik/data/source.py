"""Opening what a user downloads from NHTSA, whatever its form.

A source is recognised by its first bytes, not by its name: a SQLite export
(plain or gzip-compressed), a plain-format PostgreSQL dump (plain or
gzip-compressed), a custom-format dump (read through `pg_restore -f -`), or
a .zip holding one of those. SQL scripts run into SQLite serve the test
fixtures.
"""

from __future__ import annotations

import contextlib
import gzip
import io
import os
import shutil
import sqlite3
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


def _read_head(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(HEAD)
    except FileNotFoundError:
        raise BuildError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise BuildError(f"{path}: is a directory, not a database") from None
    except OSError as e:
        raise BuildError(f"{path}: cannot read ({e.strerror})") from None


def _gzip_head(path: str, label: str) -> bytes:
    try:
        with gzip.open(path, "rb") as f:
            return f.read(HEAD)
    except STREAM_ERRORS as e:
        raise BuildError(f"{label}: broken gzip data ({e or 'truncated'})"
                         ) from None


def _open_file(path: str, label: str, stack: contextlib.ExitStack):
    head = _read_head(path)
    if head.startswith(SQLITE_MAGIC):
        return _sqlite(path, label, stack, copied=False)
    if head.startswith(CUSTOM_DUMP_MAGIC):
        return _custom_dump(path, label, stack)
    if head.startswith(ZIP_MAGIC):
        return _zip_member(path, label, stack)
    if head.startswith(GZIP_MAGIC):
        inner = _gzip_head(path, label)
        if inner.startswith(SQLITE_MAGIC) or inner.startswith(
                CUSTOM_DUMP_MAGIC):
            return _open_file(_gunzipped(path, label, stack), label, stack)
        return _plain_dump(gzip.open(path, "rb"), label, stack, inner,
                           "broken gzip data")
    return _plain_dump(open(path, "rb"), label, stack, head, "cannot read")


def _temp(stack: contextlib.ExitStack, suffix: str) -> tuple[int, str]:
    fd, tmp = tempfile.mkstemp(prefix="tessarik-data-", suffix=suffix)

    def remove() -> None:
        for leftover in (tmp, tmp + "-wal", tmp + "-shm", tmp + "-journal"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(leftover)
    stack.callback(remove)
    return fd, tmp


def _copy_out(src: IO[bytes], stack: contextlib.ExitStack, label: str,
              what: str) -> str:
    """`src` copied to a private temporary file (removed with `stack`)."""
    fd, tmp = _temp(stack, ".tmp")
    try:
        with src, os.fdopen(fd, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
    except STREAM_ERRORS as e:
        raise BuildError(f"{label}: {what} ({e or 'truncated'})") from None
    return tmp


def _gunzipped(path: str, label: str, stack: contextlib.ExitStack) -> str:
    return _copy_out(gzip.open(path, "rb"), stack, label, "broken gzip data")


def _sqlite(path: str, label: str, stack: contextlib.ExitStack, *,
            copied: bool = True) -> Source:
    uri = "file:" + _uri_path(os.path.abspath(path)) + "?mode=ro"
    if copied:
        # Our private copy: no other writer, so no locks and no WAL side
        # files (-shm, -wal) left behind next to it.
        uri += "&immutable=1"
    try:
        conn = sqlite3.connect(uri, uri=True)
    except sqlite3.Error as e:
        raise BuildError(f"{label}: cannot open database ({e})") from None
    stack.callback(conn.close)
    return Source(conn, label)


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
        with zf.open(member) as f:
            head = f.read(HEAD)
    except STREAM_ERRORS as e:
        raise BuildError(f"{inner}: broken zip data ({e})") from None
    if head.startswith(GZIP_MAGIC) or not (
            head.startswith(SQLITE_MAGIC)
            or head.startswith(CUSTOM_DUMP_MAGIC)):
        # Text (maybe gzip-compressed): streamed straight out of the zip.
        raw = zf.open(member)
        if head.startswith(GZIP_MAGIC):
            raw = gzip.GzipFile(fileobj=raw, mode="rb")
            try:
                head = raw.peek(HEAD)[:HEAD]
            except STREAM_ERRORS as e:
                raise BuildError(f"{inner}: broken gzip data ({e})") from None
            if head.startswith(SQLITE_MAGIC) or head.startswith(
                    CUSTOM_DUMP_MAGIC):
                tmp = _copy_out(raw, stack, inner, "broken zip data")
                return _open_file(tmp, inner, stack)
        return _plain_dump(raw, inner, stack, head, "broken zip data")
    # SQLite and custom dumps are read from a file of their own.
    tmp = _copy_out(zf.open(member), stack, inner, "broken zip data")
    return _open_file(tmp, inner, stack)


def _plain_dump(raw: IO[bytes], label: str, stack: contextlib.ExitStack,
                head: bytes, what: str) -> DumpSource:
    stack.callback(raw.close)
    if b"\0" in head:
        raise BuildError(f"{label}: not {FORMS}")
    text = io.TextIOWrapper(raw, encoding="utf-8", newline="\n")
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

    text = io.TextIOWrapper(proc.stdout, encoding="utf-8", newline="\n")
    return DumpSource(text, label, "cannot read pg_restore output", finish)


def _version(tool: str) -> str:
    try:
        r = subprocess.run([tool, "--version"], capture_output=True,
                           text=True, timeout=30)
        return r.stdout.strip() or "unknown version"
    except (OSError, subprocess.SubprocessError):
        return "unknown version"

"""The job behind ``tessarik file``: a CSV or Parquet input decoded into a
CSV or Parquet output, entirely in the columnar library.

The library (libtessarik_arrow.so, which carries its own Arrow C++ and
Parquet C++) exports a small C ABI for it (src/columnar/file_api.h), reached
here through ctypes, so the command needs no pyarrow: ctypes releases the
interpreter lock for each call, and the job's rows never become Python
objects. Its summary (rows, rows per error code, unreadable caller years)
is counted natively as the batches pass.
"""

from __future__ import annotations

import ctypes
import json
import os
from typing import Any, List, Optional, Sequence, Tuple

import _tessarik

from ._abi import Bytes as _Bytes, Error as _Error, Text as _Text, take_message

ABI = 1
_OK, _INVALID, _IO, _FATAL, _INTERRUPTED = 0, 1, 2, 3, 4
FORMATS = {"detect": 0, "csv": 1, "parquet": 2}
COMPRESSIONS = {None: 0, "gzip": 1, "bz2": 2, "zstd": 3}
LABELS = {"variable": 0, "id": 1, "code": 2}
_LIBRARY = "libtessarik_arrow.so"


class InternalError(Exception):
    """A broken invariant inside the columnar library."""


class Cancelled(Exception):
    """The job stopped because cancel() was called."""


class _ColumnSpec(ctypes.Structure):
    _fields_ = [("name", _Text), ("id", ctypes.c_int32)]


class _Options(ctypes.Structure):
    _fields_ = [("columns", ctypes.POINTER(_ColumnSpec)), ("column_count", ctypes.c_size_t),
                ("vin_column", _Text), ("year_column", _Text), ("id_labels", ctypes.c_uint8),
                ("batch_size", ctypes.c_uint64), ("sample_rows", ctypes.c_uint64)]


class _FileOptions(ctypes.Structure):
    _fields_ = [("input", _Text), ("shown", _Text), ("input_format", ctypes.c_uint8),
                ("delimiter", ctypes.c_char), ("output", _Text), ("output_format", ctypes.c_uint8),
                ("output_compression", ctypes.c_uint8), ("labels", ctypes.c_uint8), ("decode", _Options)]


class _Progress(ctypes.Structure):
    _fields_ = [("rows", ctypes.c_uint64), ("fraction", ctypes.c_double), ("total_rows", ctypes.c_uint64)]


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _library_path() -> str:
    # The columnar library sits beside the core library that the module
    # links, wherever that was installed (the module finds it the same way).
    module = ctypes.CDLL(_tessarik.__file__, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    info = _DlInfo()
    libc = ctypes.CDLL(None)
    libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    address = ctypes.cast(module.tessarik_values_abi, ctypes.c_void_p)
    if not libc.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        raise ImportError("cannot locate the tessarik core library; reinstall tessarik")
    return os.path.join(os.path.dirname(os.fsdecode(info.dli_fname)), _LIBRARY)


_lib: Optional[ctypes.CDLL] = None


def _library() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    path = _library_path()
    try:
        # The flags the module loads it with: its private Arrow stays bound
        # to it whatever other Arrow the process holds.
        lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL | getattr(os, "RTLD_DEEPBIND", 0))
        abi = lib.tessarik_file_abi
    except (OSError, AttributeError) as e:
        raise ImportError(f"cannot load {path}: {e}; reinstall tessarik") from None
    abi.restype, abi.argtypes = ctypes.c_uint32, []
    if abi() != ABI:
        raise ImportError(f"{path} does not match this package; reinstall tessarik")
    error = ctypes.POINTER(_Error)
    job = ctypes.c_void_p
    lib.tessarik_file_open.restype = ctypes.c_int32
    lib.tessarik_file_open.argtypes = [ctypes.POINTER(_FileOptions), ctypes.POINTER(job),
                                       ctypes.POINTER(_Bytes), error]
    lib.tessarik_file_run.restype = ctypes.c_int32
    lib.tessarik_file_run.argtypes = [job, error]
    lib.tessarik_file_cancel.restype = None
    lib.tessarik_file_cancel.argtypes = [job]
    lib.tessarik_file_progress.restype = None
    lib.tessarik_file_progress.argtypes = [job, ctypes.POINTER(_Progress)]
    lib.tessarik_file_summary.restype = ctypes.c_int32
    lib.tessarik_file_summary.argtypes = [job, ctypes.POINTER(_Bytes), error]
    lib.tessarik_file_free.restype = None
    lib.tessarik_file_free.argtypes = [job]
    lib.tessarik_file_free_bytes.restype = None
    lib.tessarik_file_free_bytes.argtypes = [ctypes.POINTER(_Bytes)]
    lib.tessarik_file_free_error.restype = None
    lib.tessarik_file_free_error.argtypes = [error]
    _lib = lib
    return lib


def _text(value: Optional[str]) -> _Text:
    if value is None:
        return _Text(None, 0)
    data = os.fsencode(value)
    return _Text(data, len(data))


class FileJob:
    """One decode of `source` (a path, or None for standard input) into
    `destination` (a path, created or truncated, or None for standard
    output). Opening it finds the columns and fixes the output; run() does
    the rest, once. cancel() and progress() may be called from another
    thread while run() runs."""

    def __init__(self, source: Optional[str], shown: str, destination: Optional[str], *,
                 input_format: str = "detect", output_format: str = "csv",
                 compression: Optional[str] = None, delimiter: Optional[str] = None,
                 columns: Optional[Sequence[Any]] = None, vin_column: Optional[str] = None,
                 year_column: Optional[str] = None, labels: str = "variable",
                 batch_size: int = 65536, sample_rows: int = 100) -> None:
        self._lib = _library()
        self._job = ctypes.c_void_p()
        if columns is None:
            columns = [e["element_id"] for e in _tessarik.elements()]
        specs = (_ColumnSpec * len(columns))()
        keep: List[bytes] = []  # the texts the structs point into
        for spec, column in zip(specs, columns):
            if isinstance(column, str):
                name = column.encode("utf-8", "surrogateescape")
                keep.append(name)
                spec.name = _Text(name, len(name))
            else:
                spec.id = column
        texts = [_text(source), _text(shown), _text(destination), _text(vin_column), _text(year_column)]
        options = _FileOptions(
            texts[0], texts[1], FORMATS[input_format], (delimiter or "\0").encode("latin-1"), texts[2],
            FORMATS[output_format], COMPRESSIONS[compression], LABELS[labels],
            _Options(specs, len(columns), texts[3], texts[4], 0, batch_size, sample_rows))
        error = _Error()
        names = _Bytes()
        status = self._lib.tessarik_file_open(ctypes.byref(options), ctypes.byref(self._job),
                                              ctypes.byref(names), ctypes.byref(error))
        try:
            self._check(status, error)
        except ValueError as e:
            # The input's column names, for a message about the ones asked for.
            e.columns = self._take_json(names) if names.data else None  # type: ignore[attr-defined]
            raise

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        job = getattr(self, "_job", None)
        if job:
            self._lib.tessarik_file_free(job)
            self._job = ctypes.c_void_p()

    def run(self) -> None:
        error = _Error()
        self._check(self._lib.tessarik_file_run(self._job, ctypes.byref(error)), error)

    def cancel(self) -> None:
        self._lib.tessarik_file_cancel(self._job)

    def progress(self) -> Tuple[int, Optional[float], Optional[int]]:
        """(rows decoded, share of the input decoded, rows in the input),
        the last two None when unknown."""
        out = _Progress()
        self._lib.tessarik_file_progress(self._job, ctypes.byref(out))
        return out.rows, (out.fraction if out.fraction >= 0 else None), (out.total_rows or None)

    def summary(self) -> dict:
        """{"rows": N, "unreadable_years": N, "error_codes": {code: rows} or None}."""
        out = _Bytes()
        error = _Error()
        self._check(self._lib.tessarik_file_summary(self._job, ctypes.byref(out), ctypes.byref(error)), error)
        return self._take_json(out)

    def _take_json(self, out: _Bytes) -> Any:
        try:
            return json.loads(ctypes.string_at(out.data, out.length))
        finally:
            self._lib.tessarik_file_free_bytes(ctypes.byref(out))

    def _check(self, status: int, error: _Error) -> None:
        if status == _OK:
            return
        message = take_message(error, self._lib.tessarik_file_free_error)
        if status == _INVALID:
            raise ValueError(message)
        if status == _IO:
            raise OSError(message)
        if status == _INTERRUPTED:
            raise Cancelled(message)
        raise InternalError(message)

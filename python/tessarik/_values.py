"""NHTSA's flat result objects (DecodeVinValues) of many VINs as one JSON
array, decoded and written by the core library on its worker pool.

The module's functions hand back Python objects, about 40 kB of them per VIN
in the full shape, which a web response would only turn into JSON again. The
core library exports a small C ABI for this instead (src/values_api.h),
reached here through ctypes: ctypes releases the interpreter lock for the
call, so Python only ever sees the finished bytes.
"""

from __future__ import annotations

import ctypes
import itertools
import os
from typing import Any, Optional, Sequence, Tuple

import _tessarik

from ._abi import Bytes as _Bytes, Error as _Error, Text as _Text, take_message

ABI = 1
NO_YEAR = -(2**63)
_OK = 0
# The exception of each failure status of the C ABI (src/columnar_api.h); any
# other status is a broken invariant in the core library.
_RAISED = {1: ValueError, 2: OSError}


def _library() -> ctypes.CDLL:
    # The module is already loaded and links the core library; a symbol
    # looked up through the module's handle is found in its dependencies,
    # whatever the core library's file is called where it was installed.
    lib = ctypes.CDLL(_tessarik.__file__, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    try:
        abi = lib.tessarik_values_abi
    except AttributeError:
        raise ImportError(f"{_tessarik.__file__} has no batch values writer; reinstall tessarik") from None
    abi.restype = ctypes.c_uint32
    abi.argtypes = []
    if abi() != ABI:
        raise ImportError(f"the core library of {_tessarik.__file__} does not match this package; "
                          "reinstall tessarik")
    lib.tessarik_values_layout.restype = ctypes.c_int32
    lib.tessarik_values_layout.argtypes = [
        ctypes.POINTER(_Text), ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32),
        ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_uint8),
        ctypes.c_size_t, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_Error)]
    lib.tessarik_values_batch.restype = ctypes.c_int32
    lib.tessarik_values_batch.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_int64),
        ctypes.c_size_t, ctypes.POINTER(_Bytes), ctypes.POINTER(_Error)]
    lib.tessarik_values_free_layout.restype = None
    lib.tessarik_values_free_layout.argtypes = [ctypes.c_void_p]
    lib.tessarik_values_free_bytes.restype = None
    lib.tessarik_values_free_bytes.argtypes = [ctypes.POINTER(_Bytes)]
    lib.tessarik_values_free_error.restype = None
    lib.tessarik_values_free_error.argtypes = [ctypes.POINTER(_Error)]
    return lib


def _array(ctype: Any, values: Sequence[int]) -> Any:
    return (ctype * len(values))(*values)


class ValuesWriter:
    """Writes the JSON array of the flat objects of a batch.

    `keys` are every object's keys in output order; each target
    (element id, value key, id key, multi-valued) names the key positions an
    element's value and attribute id fill (-1 for none); the VIN is echoed,
    as given, in key `vin_key`.
    """

    def __init__(self, keys: Sequence[str], targets: Sequence[Tuple[int, int, int, bool]],
                 vin_key: int) -> None:
        self._lib = _library()
        self._layout = ctypes.c_void_p()
        names = [k.encode("utf-8") for k in keys]
        texts = (_Text * len(names))(*[_Text(n, len(n)) for n in names])
        error = _Error()
        status = self._lib.tessarik_values_layout(
            texts, len(names), _array(ctypes.c_int32, [t[0] for t in targets]),
            _array(ctypes.c_int32, [t[1] for t in targets]), _array(ctypes.c_int32, [t[2] for t in targets]),
            _array(ctypes.c_uint8, [1 if t[3] else 0 for t in targets]), len(targets), vin_key,
            ctypes.byref(self._layout), ctypes.byref(error))
        self._check(status, error)

    def __del__(self) -> None:
        layout = getattr(self, "_layout", None)
        if layout:
            self._lib.tessarik_values_free_layout(layout)
            self._layout = ctypes.c_void_p()

    def results(self, vins: Sequence[str], years: Optional[Sequence[Optional[int]]] = None) -> bytes:
        """b"[{...},{...},...]": one object per VIN, in order; a year of None is no caller year."""
        encoded = [v.encode("utf-8") for v in vins]
        ends = _array(ctypes.c_uint64, list(itertools.accumulate(map(len, encoded))))
        year_array = None
        if years is not None and any(y is not None for y in years):
            if len(years) != len(vins):
                raise ValueError(f"{len(years)} years for {len(vins)} VINs")
            year_array = _array(ctypes.c_int64, [NO_YEAR if y is None else y for y in years])
        out = _Bytes()
        error = _Error()
        status = self._lib.tessarik_values_batch(self._layout, b"".join(encoded), ends, year_array, len(vins),
                                                 ctypes.byref(out), ctypes.byref(error))
        self._check(status, error)
        try:
            return ctypes.string_at(out.data, out.length)
        finally:
            self._lib.tessarik_values_free_bytes(ctypes.byref(out))

    def _check(self, status: int, error: _Error) -> None:
        if status == _OK:
            return
        message = take_message(error, self._lib.tessarik_values_free_error)
        raised = _RAISED.get(status)
        if raised is not None:
            raise raised(message)
        raise RuntimeError(f"tessarik's core library failed: {message}")


"""The ctypes structures the core and columnar libraries' C ABIs share
(TkText, TkError, TkBytes in src/runtime/c_abi.h), and the reading of
their error messages."""

from __future__ import annotations

import ctypes
from typing import Any, Callable


class Text(ctypes.Structure):
    _fields_ = [("data", ctypes.c_char_p), ("length", ctypes.c_size_t)]


class Error(ctypes.Structure):
    _fields_ = [("message", ctypes.c_void_p), ("length", ctypes.c_size_t)]


class Bytes(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("length", ctypes.c_size_t)]


def take_message(error: Error, free: Callable[[Any], Any]) -> str:
    """The text of a failure the library reported, its error then freed."""
    message = (ctypes.string_at(error.message, error.length).decode("utf-8", "replace")
               if error.message else "no message")
    free(ctypes.byref(error))
    return message

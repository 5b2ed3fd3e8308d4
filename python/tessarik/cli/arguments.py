"""Argument types of the command line: integers in range, instants."""

from __future__ import annotations

import argparse
import datetime
from typing import Callable

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT64_MAX = 2**64 - 1


def int_in(lo: int, hi: int, what: str) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be an integer, not {text!r}") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{what} must be between {lo} and {hi}, not {value}")
        return value

    return convert


year_arg = int_in(INT32_MIN, INT32_MAX, "a year")
int32_arg = int_in(INT32_MIN, INT32_MAX, "the value")
count_arg = int_in(0, UINT64_MAX, "the count")
seed_arg = int_in(0, UINT64_MAX, "the seed")
batch_size_arg = int_in(1, UINT64_MAX, "the batch size")


def instant_arg(text: str) -> datetime.datetime:
    try:
        return datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z") else text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a date-time such as 2025-06-01T12:00:00 (UTC unless an offset is given), not {text!r}"
        ) from None


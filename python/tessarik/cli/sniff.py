"""Finding the VIN and caller-year columns of a data set by their names and
content."""

from __future__ import annotations

import datetime
from typing import Callable, List

# Rows sampled when looking for the VIN and caller-year columns of a CSV file
# by their content (the Parquet reader samples as many).
SAMPLE_ROWS = 100
YEAR_COLUMN_NAMES = ("year", "model_year", "model_yr_num", "veh_mfg_yr", "sf_model_year")


def ascii_lower(name: str) -> bytes:
    return name.encode("utf-8", "surrogateescape").lower()


def vin_like(value: str) -> bool:
    return (len(value) == 17 and value.isascii() and value.isalnum()
            and not any(c in value for c in "IOQioq"))


def _mostly(values: list, test: Callable[[object], bool]) -> bool:
    return bool(values) and 10 * sum(1 for v in values if test(v)) >= 9 * len(values)


def sniff(pa, sample) -> "tuple[List[str], List[str]]":
    """Columns whose sampled values look like VINs, and like model years.

    The same tests the Parquet reader applies: at least 90 per cent of the
    non-null values of a text column are VIN-shaped, or of an integer column
    lie between 1980 and two years from now.
    """
    last_year = datetime.datetime.now(datetime.timezone.utc).year + 2
    vins, years = [], []
    for field, column in zip(sample.schema, sample.columns):
        values = [v for v in column.to_pylist() if v is not None]
        if pa.types.is_string(field.type) or pa.types.is_binary(field.type):
            texts = [v.decode("utf-8", "replace") if isinstance(v, bytes) else v for v in values]
            if _mostly(texts, vin_like):
                vins.append(field.name)
        elif pa.types.is_integer(field.type) and _mostly(values, lambda v: 1980 <= v <= last_year):
            years.append(field.name)
    return vins, years



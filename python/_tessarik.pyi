"""Types of the extension module _tessarik."""

import datetime
import os
from collections.abc import Sequence
from typing import Any, final

__version__: str

# A decode result: the attributes shape (`vin`, `wmi`, `descriptor`,
# `model_year`, `error_codes`, `check_digit_valid`, `corrected_vin`,
# `attributes`) or, with full=True, the same with `elements` in place of
# `attributes`.
_Result = dict[str, Any]

def decode(vin: str, *, year: int | None = None, full: bool = False) -> _Result: ...
def decode_json(vin: str, *, year: int | None = None, full: bool = False) -> str: ...
def decode_batch(
    vins: Sequence[str], *, years: Sequence[int | None] | None = None, full: bool = False
) -> list[_Result]: ...
def decode_batch_json(
    vins: Sequence[str], *, years: Sequence[int | None] | None = None, full: bool = False
) -> str: ...
def multi_valued() -> list[str]: ...
def elements() -> list[dict[str, Any]]: ...
def generate(
    n: int,
    *,
    seed: int = 0,
    wmi: str | None = None,
    make: str | None = None,
    year: int | None = None,
    min_year: int | None = None,
    max_year: int | None = None,
    vehicle_type: int | None = None,
    now: datetime.datetime | None = None,
) -> list[str]: ...
def sweep(dimensions: Sequence[str] | None = None) -> list[str]: ...
def cover_vins() -> list[str]: ...
def pairwise(*, limit: int = 0) -> list[str]: ...
def seeded(*, limit: int = 0) -> list[str]: ...
def decode_stream(
    source: str | os.PathLike[str] | object,
    *,
    vin_column: str | None = None,
    year_column: str | None = None,
    columns: Sequence[int | str] | None = None,
    column_names: str = "variable",
    batch_size: int = 65536,
    sample_rows: int = 100,
) -> DecodeStream: ...
@final
class DecodeStream:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
    # A pandas DataFrame; pandas is not a dependency, so it is not named here.
    def to_pandas(self) -> Any: ...
    def to_parquet(self, dst: str | os.PathLike[str]) -> int: ...

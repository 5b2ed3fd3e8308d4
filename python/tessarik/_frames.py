"""What the Spark and Dask integrations share: checking a request against the
input's columns on the driver, decoding one Arrow batch on a worker, and
sizing a worker's thread pool.

The driver runs decode_stream over an empty table with the input's column
names and types, so bad input fails there, before any job, with exactly
decode_stream's errors, and the decoded columns' names and types are known
from its output schema. Workers then decode each batch with decode_stream
over only the VIN and caller-year columns, with the projection pinned to the
element ids the driver resolved.
"""

from __future__ import annotations

import json
import os
from typing import Dict, List, Optional, Sequence

import pyarrow as pa

import _tessarik

DECODED_YEAR = "decoded_model_year"


def _quoted(name: str) -> str:
    return json.dumps(name, ensure_ascii=False)


class Plan:
    """A request resolved against the input's columns. Small and picklable:
    it travels to every worker with the task."""

    def __init__(self, schema: pa.Schema, vin_column: Optional[str], year_column: Optional[str],
                 columns: Optional[Sequence[object]], column_names: object) -> None:
        out = pa.schema(_tessarik.decode_stream(
            schema.empty_table(), vin_column=vin_column, year_column=year_column, columns=columns,
            column_names=column_names))
        first_decoded = out.get_field_index(DECODED_YEAR)
        self.vin_index = schema.names.index(out.field(0).name)
        self.year_index = schema.names.index(out.field(1).name) if first_decoded == 2 else None
        self.column_names = column_names
        self.element_ids = [int(f.metadata[b"element_id"]) for f in list(out)[first_decoded + 1:]]
        self.decoded = pa.schema(list(out)[first_decoded:])

    def check_collisions(self, input_names: Sequence[str], fold_case: bool, engine: str) -> None:
        """Refuses a decoded column whose name an input column already has
        (compared ignoring case when the engine resolves names that way)."""
        key = str.lower if fold_case else (lambda name: name)
        taken: Dict[str, str] = {}
        for name in input_names:
            taken.setdefault(key(name), name)
        for label in self.decoded.names:
            if key(label) in taken:
                how = " ignoring case" if fold_case else ""
                raise ValueError(
                    f"decoded column {_quoted(label)} collides with input column {_quoted(taken[key(label)])}"
                    f" ({engine} matches column names{how}); rename or drop the input column"
                    + ("" if label == DECODED_YEAR else ", or leave that element out of columns"))

    def decode(self, vins: pa.Array, years: Optional[pa.Array]) -> List[pa.Array]:
        """The decoded columns for one batch: the model year, then one per
        element, typed as in `self.decoded`."""
        names = ["vin"] if years is None else ["vin", "year"]
        arrays = [vins] if years is None else [vins, years]
        table = pa.table(_tessarik.decode_stream(
            pa.record_batch(arrays, names=names), vin_column="vin",
            year_column=None if years is None else "year", columns=self.element_ids,
            column_names=self.column_names))
        # One batch in gives one batch out: take its arrays without copying.
        columns = table.columns[len(arrays):]
        return [c.chunk(0) if c.num_chunks == 1 else c.combine_chunks() for c in columns]


def size_pool(threads: int) -> None:
    """Sizes this process's decoder pool to the cores the engine gave it,
    unless the user chose a size; the pool reads the setting once, when the
    process decodes its first batch, so this must run before that."""
    os.environ.setdefault("TESSARIK_NUM_THREADS", str(max(1, threads)))

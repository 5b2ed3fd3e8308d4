"""Decode the VIN column of a Spark DataFrame on the executors.

Needs pyspark (``pip install "tessarik[spark]"``) and tessarik installed
where the executors' Python workers run.
"""

from __future__ import annotations

import functools
from typing import Iterator, List, Optional, Sequence, Tuple

try:
    import pyarrow as pa
    from pyspark import TaskContext
    from pyspark.sql import DataFrame
    from pyspark.sql.pandas.types import to_arrow_type
    from pyspark.sql.types import DoubleType, IntegerType, LongType, StringType, StructField, StructType
except ImportError as e:
    from tessarik._install import extra_hint
    raise ImportError(f"tessarik.spark needs pyspark and pyarrow: {extra_hint('spark')} ({e})") from e

from tessarik._frames import Plan, size_pool

__all__ = ["decode"]

_SPARK_TYPES = {pa.string(): StringType(), pa.int32(): IntegerType(), pa.int64(): LongType(),
                pa.float64(): DoubleType()}


def _decoded_field(field: pa.Field) -> StructField:
    metadata = {}
    if field.metadata:
        metadata = {"element_id": int(field.metadata[b"element_id"]),
                    "variable": field.metadata[b"variable"].decode()}
    return StructField(field.name, _SPARK_TYPES[field.type], nullable=True, metadata=metadata)


def _decode_batches(batches: Iterator[pa.RecordBatch], plan: Plan,
                    names: List[str]) -> Iterator[pa.RecordBatch]:
    task = TaskContext.get()
    if task is not None:
        # Each Python worker runs one task at a time on the cores the task
        # was given (spark.task.cpus); a pool per CPU in every worker would
        # oversubscribe the executor.
        size_pool(task.cpus())
    for batch in batches:
        years = None if plan.year_index is None else batch.column(plan.year_index)
        decoded = plan.decode(batch.column(plan.vin_index), years)
        yield pa.RecordBatch.from_arrays(batch.columns + decoded, names=names)


def _plan(df: DataFrame, vin_column: Optional[str], year_column: Optional[str],
          columns: Optional[Sequence[object]], column_names: str) -> Tuple[Plan, StructType]:
    """The checked request and the output schema; runs no job."""
    if not isinstance(df, DataFrame):
        raise TypeError(f"tessarik.spark.decode() takes a pyspark.sql.DataFrame; got {type(df).__name__}")
    conf = df.sparkSession.conf
    # The Arrow types the executors will see (timestamps in the session's zone).
    timezone = conf.get("spark.sql.session.timeZone")
    input_schema = pa.schema([pa.field(f.name, to_arrow_type(f.dataType, timezone=timezone))
                              for f in df.schema.fields])
    plan = Plan(input_schema, vin_column, year_column, columns, column_names)
    case_sensitive = str(conf.get("spark.sql.caseSensitive", "false")).lower() == "true"
    plan.check_collisions(df.columns, fold_case=not case_sensitive, engine="Spark")
    return plan, StructType(list(df.schema.fields) + [_decoded_field(f) for f in plan.decoded])


def decode(df: DataFrame, vin_column: Optional[str] = None, year_column: Optional[str] = None,
           columns: Optional[Sequence[object]] = None, column_names: str = "variable") -> DataFrame:
    """Decode a Spark DataFrame's VIN column, returning a DataFrame.

    The result has every column of `df`, unchanged, followed by
    `decoded_model_year` and one typed column per requested element, as
    `tessarik.decode_stream` gives them for the same rows (options as there).
    Bad options raise here, before any job starts. Each element column keeps
    its `element_id` and `variable` in the Spark field metadata.
    """
    plan, schema = _plan(df, vin_column, year_column, columns, column_names)
    return df.mapInArrow(functools.partial(_decode_batches, plan=plan, names=schema.names), schema)

"""Decode the VIN column of a Dask DataFrame, partition by partition.

Needs dask (``pip install "tessarik[dask]"``) and tessarik installed where
the workers run.
"""

from __future__ import annotations

from typing import Optional, Sequence

try:
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
except ImportError as e:
    from tessarik._install import extra_hint
    raise ImportError(f"tessarik.dask needs dask, pandas and pyarrow: {extra_hint('dask')} ({e})") from e

from tessarik._frames import Plan, size_pool

__all__ = ["decode"]


def _arrow_type(column: pd.Series) -> pa.DataType:
    """The Arrow type the decoder will see for an (empty) meta column."""
    try:
        arrow_type = pa.array(column, from_pandas=True).type
    except (pa.ArrowException, TypeError, ValueError):
        return pa.null()
    # An empty object column converts to null; such columns hold strings
    # far more often than anything else.
    if pa.types.is_null(arrow_type):
        return pa.string()
    if pa.types.is_dictionary(arrow_type) and pa.types.is_null(arrow_type.value_type):
        return pa.dictionary(arrow_type.index_type, pa.string())
    return arrow_type


def _arrow(column: pd.Series, if_untyped: pa.DataType) -> pa.Array:
    array = pa.array(column, from_pandas=True)
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    # An object column of nothing but missing values has no type of its own.
    return array.cast(if_untyped) if pa.types.is_null(array.type) else array


def _size_pool_for_worker() -> None:
    # Under dask.distributed every task of a worker process shares that
    # process's pool, so it gets the worker's threads; the local schedulers
    # run in one process whose pool already spans every CPU.
    try:
        from distributed import get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return
    size_pool(worker.state.nthreads)


def _decode_partition(part: pd.DataFrame, plan: Plan) -> pd.DataFrame:
    _size_pool_for_worker()
    vins = _arrow(part.iloc[:, plan.vin_index], pa.string())
    years = None if plan.year_index is None else _arrow(part.iloc[:, plan.year_index], pa.int32())
    decoded = plan.decode(vins, years)
    frame = pd.DataFrame({name: pd.arrays.ArrowExtensionArray(array)
                          for name, array in zip(plan.decoded.names, decoded)}, index=part.index)
    return pd.concat([part, frame], axis=1)


def decode(ddf: dd.DataFrame, vin_column: Optional[str] = None, year_column: Optional[str] = None,
           columns: Optional[Sequence[object]] = None, column_names: str = "variable") -> dd.DataFrame:
    """Decode a Dask DataFrame's VIN column, returning a Dask DataFrame.

    The result has every column of `ddf`, unchanged, followed by
    `decoded_model_year` and one column per requested element, as
    `tessarik.decode_stream` gives them for the same rows (options as there),
    held in `pd.ArrowDtype` columns so a partition's dtypes never depend on
    its data. Bad options raise here, before anything is computed.
    """
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"tessarik.dask.decode() takes a dask.dataframe.DataFrame; got {type(ddf).__name__}")
    meta = ddf._meta
    names = [str(name) for name in meta.columns]
    input_schema = pa.schema([pa.field(name, _arrow_type(meta.iloc[:, i])) for i, name in enumerate(names)])
    plan = Plan(input_schema, vin_column, year_column, columns, column_names)
    plan.check_collisions(names, fold_case=False, engine="pandas")
    decoded_meta = pd.DataFrame({f.name: pd.Series([], dtype=pd.ArrowDtype(f.type), index=meta.index)
                                 for f in plan.decoded}, index=meta.index)
    return ddf.map_partitions(_decode_partition, plan, meta=pd.concat([meta, decoded_meta], axis=1),
                              align_dataframes=False)

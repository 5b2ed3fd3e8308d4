"""tessarik.dask.decode on the threaded scheduler and on a two-process
dask.distributed cluster: the workers' decode equals decode_stream's, input
columns ride along unchanged, the dtypes never depend on the data, and bad
requests fail before anything is computed."""

import os

import pytest

import _tessarik
from frame_cases import BAD_REQUESTS, assert_same_as_decode_stream, input_table, renamed

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
tdask = pytest.importorskip("tessarik.dask")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def source():
    return input_table()


def frame(table, partitions=3):
    return dd.from_pandas(table.to_pandas(types_mapper=pd.ArrowDtype), npartitions=partitions, sort=False)


def arrow(df):
    return pa.Table.from_pandas(df, preserve_index=False)


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
def test_full_decode_equals_decode_stream_and_keeps_the_input_columns(request, source, scheduler):
    if scheduler == "distributed":
        request.getfixturevalue("client")
    out = tdask.decode(frame(source))
    assert_same_as_decode_stream(arrow(out.compute(scheduler=None if scheduler == "distributed" else scheduler)),
                                 source)


def test_dtypes_do_not_depend_on_a_partitions_data(source):
    # The last partition holds only malformed VINs: every element column is
    # null there, and must still have the meta's dtype.
    table = source.slice(source.num_rows - 6)
    ddf = dd.from_pandas(pd.concat([source.slice(0, 6).to_pandas(), table.to_pandas()]), npartitions=2,
                         sort=False)
    out = tdask.decode(ddf)
    assert out.dtypes["Model Year"] == pd.ArrowDtype(pa.int64())
    assert out.dtypes["decoded_model_year"] == pd.ArrowDtype(pa.int32())
    assert out.dtypes["Make"] == pd.ArrowDtype(pa.string())
    for part in out.to_delayed():
        assert part.compute(scheduler="threads").dtypes.equals(out.dtypes)


def test_a_parquet_directory_in_and_a_parquet_dataset_out(client, source, tmp_path):
    src, dst = tmp_path / "fleet", tmp_path / "decoded"
    src.mkdir()
    for i, start in enumerate(range(0, source.num_rows, 1000)):
        pq.write_table(source.slice(start, 1000), src / f"part-{i}.parquet")
    options = {"columns": [26, "Model", 29, "Displacement (L)"], "column_names": "id"}
    tdask.decode(dd.read_parquet(src), **options).to_parquet(dst, write_index=False)
    assert_same_as_decode_stream(pq.read_table(dst), source, **options)


@pytest.mark.parametrize("renames, options", [
    ({"VIN": "chassis", "model_year": "my"}, {"vin_column": "chassis"}),          # no caller year
    ({"VIN": "chassis"}, {"vin_column": "chassis", "year_column": "model_year",
                          "columns": [29, "Make"], "column_names": "id"}),
    ({}, {"columns": []}),
])
def test_options_behave_as_in_decode_stream(client, source, renames, options):
    table = renamed(source, renames)
    assert_same_as_decode_stream(arrow(tdask.decode(frame(table, 2), **options).compute()), table, **options)


def test_pandas_columns_of_plain_python_objects(source):
    # Object columns (a VIN column of str and None, float years with NaN)
    # decode like their Arrow equivalents, including a partition whose VINs
    # are all missing.
    pdf = pd.DataFrame({"row": range(8), "vin": pd.Series(["1HGCM82633A004352", None, "", "5YJSA1E14FF087599"]
                                                           + [None] * 4, dtype=object),
                        "year": [2003.0, float("nan"), 2010.0, None, 2015.0, None, None, 1999.0]})
    out = tdask.decode(dd.from_pandas(pdf, npartitions=2, sort=False), columns=["Make", 29])
    assert_same_as_decode_stream(arrow(out.compute(scheduler="threads")), pa.Table.from_pandas(pdf),
                                 columns=["Make", 29])


def _never_computed(_):
    raise AssertionError("a partition was computed")


@pytest.mark.parametrize("renames, options", BAD_REQUESTS)
def test_bad_requests_fail_before_anything_is_computed(source, renames, options):
    table = renamed(source.slice(0, 50), renames)
    with pytest.raises((TypeError, ValueError)) as local:
        _tessarik.decode_stream(table, **options)
    meta = table.to_pandas(types_mapper=pd.ArrowDtype).iloc[:0]
    with pytest.raises(local.type) as remote:
        tdask.decode(dd.from_map(_never_computed, [0], meta=meta), **options)
    assert str(remote.value) == str(local.value)


def test_a_decoded_name_an_input_column_has_is_refused(source):
    pdf = renamed(source.slice(0, 10), {"fleet_ref": "Make"}).to_pandas()
    with pytest.raises(ValueError) as e:
        tdask.decode(dd.from_pandas(pdf, npartitions=1), columns=["Make"])
    assert str(e.value) == ('decoded column "Make" collides with input column "Make" (pandas matches column names); '
                            "rename or drop the input column, or leave that element out of columns")
    # pandas tells names apart by case, so another case is no collision.
    assert "Make" in tdask.decode(dd.from_pandas(pdf.rename(columns={"Make": "MAKE"}), npartitions=1),
                                  columns=["Make"]).columns


def test_workers_size_their_pools_to_their_threads(client, source):
    tdask.decode(frame(source.slice(0, 100), 2), columns=[26]).compute()
    expected = os.environ.get("TESSARIK_NUM_THREADS", "1")
    assert set(client.run(lambda: os.environ.get("TESSARIK_NUM_THREADS")).values()) == {expected}


def test_not_a_dask_data_frame():
    with pytest.raises(TypeError, match="takes a dask.dataframe.DataFrame; got DataFrame"):
        tdask.decode(pd.DataFrame({"vin": ["1HGCM82633A004352"]}))

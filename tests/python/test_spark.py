"""tessarik.spark.decode on a real local[2] Spark session: the executors'
decode equals decode_stream's, input columns ride along unchanged, and bad
requests fail on the driver before any job."""

import os
import sys

import pytest

import _tessarik
from frame_cases import BAD_REQUESTS, assert_same_as_decode_stream, input_table, renamed

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pyspark")
tspark = pytest.importorskip("tessarik.spark")


@pytest.fixture(scope="session")
def spark():
    from pyspark.sql import SparkSession

    # The Python workers must be this interpreter, which has tessarik; the
    # JVM stays on the loopback interface.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    session = (SparkSession.builder.master("local[2]").appName("tessarik-tests")
               .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="module")
def source():
    return input_table()


def frame(spark, table, partitions=3):
    return spark.createDataFrame(table).repartition(partitions)


def test_full_decode_equals_decode_stream_and_keeps_the_input_columns(spark, source):
    df = frame(spark, source)
    out = tspark.decode(df)
    expected = assert_same_as_decode_stream(out.toArrow(), source)
    # The Spark schema: input fields untouched, then the decoder's, with
    # element metadata on the element columns.
    assert out.schema.fields[:len(df.schema)] == df.schema.fields
    make = out.schema["Make"]
    assert make.metadata == {"element_id": 26, "variable": "Make"}
    spark_types = {f.name: f.dataType.simpleString() for f in out.schema.fields}
    assert spark_types["decoded_model_year"] == "int"
    assert spark_types["Model Year"] == "bigint"
    assert spark_types["Displacement (L)"] == "double"
    assert len(out.schema) == len(df.schema) + len(expected.schema) - 2


@pytest.mark.parametrize("renames, options", [
    ({"VIN": "chassis", "model_year": "my"}, {"vin_column": "chassis"}),          # no caller year
    ({"VIN": "chassis"}, {"vin_column": "chassis", "year_column": "model_year",
                          "columns": [29, "Make", "Displacement (L)"], "column_names": "id"}),
    ({}, {"columns": []}),
])
def test_options_behave_as_in_decode_stream(spark, source, renames, options):
    table = renamed(source, renames)
    out = tspark.decode(frame(spark, table, partitions=2), **options)
    assert_same_as_decode_stream(out.toArrow(), table, **options)


def test_columns_of_other_spark_types_ride_along_unchanged(spark):
    df = spark.sql("""
        SELECT * FROM VALUES
          ('1HGCM82633A004352', TIMESTAMP '2024-03-01 10:30:00', DATE '2024-03-01', 12.34BD,
           array('a', 'b'), named_struct('city', 'Ghent', 'zip', 9000), map('k', 1.5D), X'00ff'),
          (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
        AS t(vin, seen, day, premium, tags, address, scores, raw)""").repartition(2)
    out = tspark.decode(df, columns=[26])
    assert out.schema.fields[:len(df.schema)] == df.schema.fields
    rows = sorted(out.collect(), key=lambda r: r.vin or "")
    assert [r[:len(df.columns)] for r in rows] == sorted(df.collect(), key=lambda r: r.vin or "")
    assert [(r.decoded_model_year, r.Make) for r in rows] == [(None, None), (2003, "HONDA")]


def _jobs_run_by(spark, group, call):
    spark.sparkContext.setJobGroup(group, group)
    try:
        call()
    finally:
        spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
    return spark.sparkContext.statusTracker().getJobIdsForGroup(group)


@pytest.mark.parametrize("renames, options", BAD_REQUESTS)
def test_bad_requests_fail_on_the_driver_with_decode_stream_errors(spark, source, renames, options):
    table = renamed(source.slice(0, 50), renames)
    with pytest.raises((TypeError, ValueError)) as local:
        _tessarik.decode_stream(table, **options)
    df = spark.createDataFrame(table)

    def call():
        with pytest.raises(local.type) as remote:
            tspark.decode(df, **options)
        assert str(remote.value) == str(local.value)

    assert _jobs_run_by(spark, f"bad-{id(options)}", call) == []


@pytest.mark.parametrize("renames, options, message", [
    ({"fleet_ref": "MAKE"}, {"columns": ["Make"]},
     'decoded column "Make" collides with input column "MAKE" (Spark matches column names ignoring case); '
     "rename or drop the input column, or leave that element out of columns"),
    ({"fleet_ref": "Decoded_Model_Year"}, {"columns": []},
     'decoded column "decoded_model_year" collides with input column "Decoded_Model_Year" '
     "(Spark matches column names ignoring case); rename or drop the input column"),
])
def test_a_decoded_name_an_input_column_has_in_any_case_is_refused(spark, source, renames, options, message):
    df = spark.createDataFrame(renamed(source.slice(0, 10), renames))
    with pytest.raises(ValueError) as e:
        tspark.decode(df, **options)
    assert str(e.value) == message


def test_not_a_spark_data_frame():
    with pytest.raises(TypeError, match="takes a pyspark.sql.DataFrame; got Table"):
        tspark.decode(pa.table({"vin": ["1HGCM82633A004352"]}))


def test_each_python_worker_sizes_its_pool_to_its_task_cores(spark):
    # Runs the executor side of decode inside a task and reports what the
    # worker's pool will be sized to: local[2] gives each task one core.
    def report(batches):
        import os
        from pyspark import TaskContext
        from tessarik.spark import _decode_batches
        for _ in _decode_batches(batches, plan, names):
            pass
        yield pa.RecordBatch.from_arrays(
            [pa.array([TaskContext.get().cpus()], pa.int32()),
             pa.array([os.environ.get("TESSARIK_NUM_THREADS")], pa.string())], names=["cpus", "threads"])

    df = frame(spark, pa.table({"vin": _tessarik.generate(200, seed=1)}), partitions=2)
    plan = tspark.Plan(pa.schema([("vin", pa.string())]), None, None, [26], "variable")
    names = ["vin", "decoded_model_year", "Make"]
    rows = df.mapInArrow(report, "cpus int, threads string").collect()
    assert [(r.cpus, r.threads) for r in rows] == [(1, os.environ.get("TESSARIK_NUM_THREADS", "1"))] * 2

"""decode_stream: Arrow and Parquet sources, the output schema, and the
single-use DecodeStream with its three ways out (C stream, pandas, Parquet)."""

import datetime
import inspect
import math
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import _tessarik
from sample_vins import BASE, generated_corpus

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

MULTI = "JB3HK7047JF631868"  # decodes two "Other Engine Info" values: "2 BBL", then "2BBL,HD"
VINS = BASE[:10] + [MULTI, BASE[0], "", "1hgcm82633a004352", "NOT A VIN"]
EM = "\u2014"
NOT_AUTODETECTED = f"could not autodetect a VIN-like column {EM} pass the column name explicitly"

INT_TEXT = re.compile(r"[+-]?[0-9]+\Z")
DECIMAL_TEXT = re.compile(r"[+-]?(inf|infinity|nan|([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)\Z",
                          re.IGNORECASE)


def cell(value, arrow_type):
    """A decoded text as its output cell: the first of several values, empty
    and unparseable texts as null."""
    if isinstance(value, list):
        value = value[0]
    if not value:
        return None
    if arrow_type == pa.int64():
        return int(value) if INT_TEXT.match(value) and -2**63 <= int(value) < 2**63 else None
    if arrow_type == pa.float64():
        return float(value) if DECIMAL_TEXT.match(value) else None
    return value


def expected_columns(schema, vins, years=None):
    """The decoded columns of `schema` for these VINs, from decode_batch."""
    results = _tessarik.decode_batch(vins, years=years)
    columns = {"decoded_model_year": [r["model_year"] for r in results]}
    for field in schema:
        if field.metadata:
            variable = field.metadata[b"variable"].decode()
            columns[field.name] = [cell(r["attributes"].get(variable), field.type) for r in results]
    return columns


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def assert_decoded(table, vins, years=None):
    expected = expected_columns(table.schema, vins, years)
    for name, values in expected.items():
        got = table.column(name).to_pylist()
        bad = [i for i, (g, e) in enumerate(zip(got, values)) if not same(g, e)]
        assert not bad, f"{name}: row {bad[0]} is {got[bad[0]]!r}, decode_batch says {values[bad[0]]!r}"


def decoded(source, **kwargs):
    return pa.table(_tessarik.decode_stream(source, **kwargs))


class ArrayOnly:
    """Exposes one Arrow array or record batch through __arrow_c_array__ only."""

    def __init__(self, data):
        self._data = data

    def __arrow_c_array__(self, requested_schema=None):
        return self._data.__arrow_c_array__()


# --- schema -----------------------------------------------------------------


def test_default_projection_is_every_public_element_typed_by_its_data_type():
    elements = _tessarik.elements()
    schema = pa.schema(_tessarik.decode_stream(pa.table({"VIN": VINS})))
    assert len(schema) == len(elements) + 2
    assert schema.names[:2] == ["VIN", "decoded_model_year"]
    assert schema.types[:2] == [pa.string(), pa.int32()]
    kinds = {"int": pa.int64(), "decimal": pa.float64()}
    for field, element in zip(list(schema)[2:], elements):
        assert field.name == element["variable"]
        assert field.type == kinds.get(element["data_type"], pa.string())
        assert field.nullable
        assert field.metadata == {b"element_id": str(element["element_id"]).encode(),
                                  b"variable": element["variable"].encode()}
    assert not schema.metadata


def test_id_labels_and_a_caller_year_column():
    table = pa.table({"VIN": VINS[:2], "Model_Year": pa.array([2015, 2016], pa.int16())})
    schema = pa.schema(_tessarik.decode_stream(table, columns=["Make", 29], column_names="id"))
    assert schema.names == ["VIN", "Model_Year", "decoded_model_year", "attr_26", "attr_29"]
    assert schema.types == [pa.string(), pa.int32(), pa.int32(), pa.string(), pa.int64()]
    assert schema.field("attr_26").metadata == {b"element_id": b"26", b"variable": b"Make"}


def test_empty_projection_still_decodes_the_model_year():
    out = decoded(pa.table({"vin": VINS}), columns=[])
    assert out.column_names == ["vin", "decoded_model_year"]
    assert_decoded(out, VINS)


@pytest.mark.parametrize("table, kwargs, message", [
    ({"VIN": VINS, "vin": VINS}, {}, "ambiguous VIN column: VIN, vin all match by name"),
    ({"vin_number": VINS}, {}, NOT_AUTODETECTED),
    ({"VIN": VINS}, {"vin_column": "vin"}, 'no column named "vin"'),
    ({"VIN": [1, 2]}, {}, 'VIN column "VIN" holds int64, not text'),
    ({"VIN": pa.array([b"x" * 17], pa.binary(17))}, {}, 'VIN column "VIN" holds fixed_size_binary[17], not text'),
    ({"vin": VINS, "Year": VINS, "MODEL_YEAR": VINS}, {}, "ambiguous caller-year column: Year, MODEL_YEAR"),
    ({"vin": VINS, "year": VINS}, {},
     'caller-year column "year" holds string, not a number; cast it to an integer or float column first'),
    ({"vin": VINS}, {"year_column": "vin"}, 'column "vin" was named as both the VIN and the caller-year column'),
    ({"decoded_model_year": VINS}, {"vin_column": "decoded_model_year"},
     "input already has a column named decoded_model_year; remove or rename it"),
    ({"Make": VINS}, {"vin_column": "Make"},
     'projected column "Make" collides with a passthrough column of the same name; rename the input '
     "column or drop that element from the projection"),
    ({"attr_26": VINS}, {"vin_column": "attr_26", "column_names": "id", "columns": [26]},
     'projected column "attr_26" collides with a passthrough column of the same name; rename the input '
     "column or drop that element from the projection"),
    ({"vin": VINS}, {"columns": ["make"]},
     'unknown column "make"; valid names are in tessarik.ELEMENTS (matched exactly, case-sensitively)'),
    ({"vin": VINS}, {"columns": [100000]},
     "unknown element_id 100000; valid ids are in tessarik.ELEMENTS (pin element_id, not variable name)"),
    ({"vin": VINS}, {"columns": ["Make", 26]}, "element_id 26 (Make) requested more than once"),
    ({"vin": VINS}, {"columns": [186]}, "element_id 186 (NCSA Note) never appears in decode output"),
])
def test_requests_that_cannot_be_satisfied(table, kwargs, message):
    with pytest.raises(ValueError) as e:
        _tessarik.decode_stream(pa.table(table), **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("source, kwargs, error, message", [
    (VINS, {}, TypeError, f"decode_stream() takes a dataset, not a list of VINs {EM} use decode_batch(vins) for that"),
    (tuple(VINS), {}, TypeError,
     "decode_stream() takes a parquet file or directory path (str | os.PathLike), or an object implementing "
     "the Arrow C data interface (__arrow_c_stream__ / __arrow_c_array__); got tuple"),
    ("x.parquet", {"columns": [True]}, TypeError,
     "columns entries are element ids (int) or variable names (str); got bool"),
    ("x.parquet", {"columns": [2**40]}, TypeError,
     "columns entries are element ids (int) or variable names (str); got int"),
    ("x.parquet", {"columns": "Make"}, TypeError, None),
    ("x.parquet", {"column_names": "ID"}, ValueError, 'column_names must be "variable" or "id"; got "ID"'),
    ("x.parquet", {"batch_size": -1}, OverflowError, None),
])
def test_argument_errors(source, kwargs, error, message):
    with pytest.raises(error) as e:
        _tessarik.decode_stream(source, **kwargs)
    if message is not None:
        assert str(e.value) == message


def test_the_class_is_not_constructible_and_has_only_its_methods():
    with pytest.raises(TypeError):
        _tessarik.DecodeStream()
    stream = _tessarik.decode_stream(pa.table({"vin": VINS}))
    assert [n for n in dir(stream) if n not in dir(object) + ["__module__"]] == [
        "__arrow_c_schema__", "__arrow_c_stream__", "to_pandas", "to_parquet"]
    with pytest.raises(AttributeError):
        stream.batches = 1
    assert _tessarik.DecodeStream.to_pandas.__doc__ == (
        "The decode as a pandas `DataFrame`, via pyarrow.\n\n"
        "pyarrow is imported lazily and is not an tessarik dependency: everything\n"
        "else here reads and writes Arrow without it.")
    assert str(inspect.signature(_tessarik.decode_stream)) == (
        "(source, *, vin_column=None, year_column=None, columns=None, column_names='variable', "
        "batch_size=65536, sample_rows=100)")


# --- Arrow sources ------------------------------------------------------------


def polars_frame():
    pl = pytest.importorskip("polars")
    return pl.DataFrame({"vin": VINS})


def duckdb_result():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE cars (id INTEGER, vin VARCHAR)")
    con.executemany("INSERT INTO cars VALUES (?, ?)", list(enumerate(VINS)))
    return con.sql("SELECT vin FROM cars ORDER BY id")


SOURCES = {
    "table": lambda: pa.table({"vin": VINS}),
    "reader": lambda: pa.RecordBatchReader.from_batches(
        pa.schema([("vin", pa.string())]), pa.table({"vin": VINS}).to_batches(max_chunksize=4)),
    "struct array": lambda: ArrayOnly(pa.record_batch({"vin": VINS})),
    "plain array": lambda: ArrayOnly(pa.array(VINS)),
    "polars": polars_frame,
    "duckdb": duckdb_result,
}


@pytest.mark.parametrize("name", SOURCES)
def test_every_source_decodes_like_decode_batch(name):
    out = decoded(SOURCES[name]())
    assert out.column("vin").to_pylist() == VINS
    assert_decoded(out, VINS)


# A selection without the correction elements skips judging a lone pass and
# writing the chosen pass's correction texts; with them, it takes the whole
# decode. Either way its cells are those of the whole decode.
@pytest.mark.parametrize("columns", [
    ["Make"],
    ["Make", "Model"],
    ["Model Year", "Body Class", "Manufacturer Name", "Engine Model", "Displacement (L)"],
    ["Error Code", "Make", "Suggested VIN"],
])
def test_column_selections_decode_like_decode_batch(columns):
    vins, years = generated_corpus(1500)
    out = decoded(pa.table({"vin": vins}), columns=columns)
    assert out.column_names == ["vin", "decoded_model_year"] + columns
    assert_decoded(out, vins)
    usable = [y if y is not None and y > 0 else None for y in years]
    with_years = pa.table({"vin": vins, "year": pa.array(usable, pa.int32())})
    assert_decoded(decoded(with_years, columns=columns, year_column="year"), vins, usable)


def test_repeated_vins_decode_alike_and_a_multi_valued_element_keeps_its_first_value():
    out = decoded(pa.table({"vin": [MULTI, BASE[1], MULTI]}))
    rows = out.to_pylist()
    assert rows[0] == rows[2]
    assert rows[0]["Other Engine Info"] == "2 BBL"


def test_zero_rows_give_an_empty_table_with_the_full_schema():
    out = decoded(pa.table({"vin": pa.array([], pa.string())}))
    assert out.num_rows == 0
    assert out.schema == pa.schema(_tessarik.decode_stream(pa.table({"vin": VINS})))


@pytest.mark.parametrize("array", [
    pa.array(VINS).dictionary_encode(),
    pa.array(VINS, pa.large_string()),
    pa.array(VINS, pa.string_view()),
    pa.array([v.encode() for v in VINS], pa.binary()),
], ids=["dictionary", "large_string", "string_view", "binary"])
def test_text_like_vin_columns_come_out_as_plain_strings(array):
    out = decoded(pa.table({"vin": array}))
    assert out.schema.field("vin").type == pa.string()
    assert out.column("vin").to_pylist() == VINS
    assert_decoded(out, VINS)


def test_binary_vin_that_is_not_utf8_is_null_and_decodes_as_empty_text():
    out = decoded(pa.table({"vin": pa.array([b"\xff\xfe" + b"A" * 15, MULTI.encode()], pa.binary())}))
    assert out.column("vin").to_pylist() == [None, MULTI]
    assert_decoded(out, ["", MULTI])


def test_caller_years_are_cast_to_int32_and_unusable_ones_are_null():
    vins = [MULTI] * 5
    table = pa.table({"vin": vins, "model_year": pa.array([2015.0, None, 1e12, float("nan"), 1999.9])})
    out = decoded(table)
    years = [2015, None, None, None, 1999]
    assert out.column("model_year").to_pylist() == years
    assert out.schema.field("model_year").type == pa.int32()
    assert_decoded(out, vins, years)

    out = decoded(pa.table({"vin": vins[:2], "year": pa.array([2**40, 2016], pa.int64())}))
    assert out.column("year").to_pylist() == [None, 2016]
    assert_decoded(out, vins[:2], [None, 2016])


class Exposes:
    """An object whose Arrow PyCapsule method returns whatever it is given."""

    def __init__(self, method, result):
        setattr(self, method, lambda requested_schema=None: result)


@pytest.mark.parametrize("source, error", [
    (Exposes("__arrow_c_stream__", 42), TypeError),
    (Exposes("__arrow_c_stream__", pa.schema([]).__arrow_c_schema__()), ValueError),  # wrong capsule name
    (Exposes("__arrow_c_array__", [1, 2]), TypeError),
    (Exposes("__arrow_c_array__", (1, 2, 3)), ValueError),
    (Exposes("__arrow_c_array__", (1, 2)), TypeError),
    (Exposes("__arrow_c_array__", pa.array(VINS).__arrow_c_array__()[::-1]), ValueError),
])
def test_sources_that_break_the_capsule_protocol(source, error):
    with pytest.raises(error):
        _tessarik.decode_stream(source)


def test_a_plain_array_source_is_one_batch_under_the_name_vin():
    reader = pa.RecordBatchReader.from_stream(_tessarik.decode_stream(ArrayOnly(pa.array(VINS))))
    batches = list(reader)
    assert len(batches) == 1 and batches[0].schema.names[0] == "vin"


# --- Parquet sources ----------------------------------------------------------


def write(path, columns, **kwargs):
    pq.write_table(pa.table(columns), path, **kwargs)
    return str(path)


def test_a_directory_reads_its_parquet_files_in_name_order(tmp_path):
    write(tmp_path / "b.parquet", {"vin": VINS[5:]})
    write(tmp_path / "a.parquet", {"vin": VINS[:5]})
    (tmp_path / "notes.txt").write_text("not data")
    (tmp_path / "A.PARQUET").write_text("not parquet either")
    (tmp_path / ".parquet").write_text("hidden, no extension")
    out = decoded(tmp_path)
    assert out.column("vin").to_pylist() == VINS
    assert_decoded(out, VINS)


def test_a_file_of_any_extension_and_the_missing_paths(tmp_path):
    data = write(tmp_path / "data.bin", {"vin": VINS})
    assert decoded(data).column("vin").to_pylist() == VINS
    missing = str(tmp_path / "missing.parquet")
    with pytest.raises(OSError) as e:
        _tessarik.decode_stream(missing)
    assert str(e.value) == f"{missing}: not found"
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(ValueError) as e:
        _tessarik.decode_stream(empty)
    assert str(e.value) == f"{empty} contains no .parquet files"
    (tmp_path / "notes.bin").write_text("not parquet")
    with pytest.raises(OSError, match=f"^{re.escape(str(tmp_path / 'notes.bin'))}: reading parquet footer: "):
        _tessarik.decode_stream(tmp_path / "notes.bin")


def test_empty_files_need_a_named_vin_column(tmp_path):
    named = write(tmp_path / "named.parquet", {"vin": pa.array([], pa.string())})
    assert decoded(named).num_rows == 0
    other = write(tmp_path / "other.parquet", {"serial": pa.array([], pa.string())})
    with pytest.raises(ValueError) as e:
        _tessarik.decode_stream(other)
    assert str(e.value) == f"{other}: cannot autodetect the VIN column from an empty file {EM} name the column explicitly"
    assert decoded(other, vin_column="serial").column_names[0] == "serial"


PARTS = ["1HGCM82633A0O4352", "5YJSA1E14FF08O599"] * 5  # VIN-shaped but holding the letter O
THIS_YEAR = datetime.datetime.now(datetime.timezone.utc).year


@pytest.mark.parametrize("columns, kwargs, passthrough, error", [
    ({"vin_number": VINS[:10], "note": ["x"] * 10}, {}, ["vin_number"], None),
    ({"vin_number": VINS[:9] + ["junk"]}, {}, ["vin_number"], None),
    ({"part": PARTS}, {}, None, NOT_AUTODETECTED),
    ({"current": BASE[:10], "previous": BASE[10:20]}, {}, None,
     "ambiguous VIN-like column candidates: current, previous"),
    ({"current": BASE[:10], "previous": BASE[10:20]}, {"vin_column": "current"}, ["current"], None),
    ({"serial": BASE[:10], "built": [THIS_YEAR + 2] * 10, "price": [2015.0] * 10}, {}, ["serial", "built"], None),
    ({"serial": BASE[:10], "built": pa.array([1979] * 10, pa.uint16())}, {}, ["serial"], None),
    ({"serial": BASE[:10], "price": [2015.0] * 10}, {"year_column": "price"}, ["serial", "price"], None),
    ({"serial": BASE[:10], "a": [2015] * 10, "b": [2016] * 10}, {}, None, "ambiguous caller-year column: a, b"),
])
def test_column_sniffing(tmp_path, columns, kwargs, passthrough, error):
    path = write(tmp_path / "f.parquet", columns)
    if error is not None:
        with pytest.raises(ValueError) as e:
            _tessarik.decode_stream(path, **kwargs)
        assert str(e.value) == error
    else:
        schema = pa.schema(_tessarik.decode_stream(path, **kwargs))
        assert schema.names[:len(passthrough) + 1] == passthrough + ["decoded_model_year"]


def test_sample_rows_limits_what_sniffing_sees(tmp_path):
    path = write(tmp_path / "f.parquet", {"serial": [BASE[0]] + ["junk"] * 9})
    with pytest.raises(ValueError, match="could not autodetect"):
        _tessarik.decode_stream(path)
    assert pa.schema(_tessarik.decode_stream(path, sample_rows=0)).names[0] == "serial"


def test_files_must_resolve_the_same_passthrough_columns(tmp_path):
    write(tmp_path / "a.parquet", {"VIN": VINS[:3]})
    second = write(tmp_path / "b.parquet", {"vin": VINS[3:]})
    reader = pa.RecordBatchReader.from_stream(_tessarik.decode_stream(tmp_path))
    assert reader.read_next_batch().num_rows == 3
    with pytest.raises(pa.ArrowInvalid, match="passes through"):
        reader.read_next_batch()
    with pytest.raises(ValueError) as e:
        _tessarik.decode_stream(tmp_path).to_parquet(tmp_path.parent / "out.parquet")
    assert str(e.value) == (f"{second}: passes through [vin], but the first file passes through [VIN] {EM} every "
                            "file in a directory must resolve the same columns; name the VIN/year columns explicitly")


def test_a_later_unreadable_file_fails_the_stream_after_the_earlier_batches(tmp_path):
    write(tmp_path / "a.parquet", {"vin": VINS})
    (tmp_path / "b.parquet").write_bytes(b"junk")
    footer = f"{tmp_path / 'b.parquet'}: reading parquet footer: "
    reader = pa.RecordBatchReader.from_stream(_tessarik.decode_stream(tmp_path))
    assert reader.read_next_batch().num_rows == len(VINS)
    with pytest.raises(OSError, match=re.escape(footer)):
        reader.read_next_batch()
    with pytest.raises(OSError) as e:
        _tessarik.decode_stream(tmp_path).to_parquet(tmp_path.parent / "partial.parquet")
    assert str(e.value).startswith(footer)


def test_batch_size_sets_read_batches_and_row_groups(tmp_path):
    path = write(tmp_path / "f.parquet", {"vin": VINS})
    reader = pa.RecordBatchReader.from_stream(_tessarik.decode_stream(path, batch_size=0))
    assert [b.num_rows for b in reader] == [1] * len(VINS)
    dst = tmp_path.parent / "groups.parquet"
    assert _tessarik.decode_stream(path, batch_size=4).to_parquet(dst) == len(VINS)
    meta = pq.ParquetFile(dst).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [4, 4, 4, 3]


# --- the stream ---------------------------------------------------------------

CONSUMED = "this DecodeStream has already been consumed; call decode_stream() again to re-read the source"


def test_a_stream_is_consumed_once_and_keeps_its_schema(tmp_path):
    stream = _tessarik.decode_stream(pa.table({"vin": VINS}))
    schema = pa.schema(stream)
    assert stream.to_parquet(tmp_path / "out.parquet") == len(VINS)
    for consume in (stream.to_pandas, lambda: stream.to_parquet(tmp_path / "again.parquet"),
                    stream.__arrow_c_stream__):
        with pytest.raises(RuntimeError) as e:
            consume()
        assert str(e.value) == CONSUMED
    assert pa.schema(stream) == schema
    assert not (tmp_path / "again.parquet").exists()


def test_two_threads_consuming_one_stream_get_one_reader(tmp_path):
    stream = _tessarik.decode_stream(pa.table({"vin": VINS}))
    outcomes = []

    def consume(name):
        try:
            outcomes.append(stream.to_parquet(tmp_path / name))
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=consume, args=(f"{i}.parquet",)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes, key=str) == [len(VINS), CONSUMED]


def test_to_parquet_writes_the_decode_with_its_schema(tmp_path):
    src = write(tmp_path / "src.parquet", {"vin": VINS, "other": list(range(len(VINS)))})
    dst = tmp_path.parent / "decoded.parquet"
    assert _tessarik.decode_stream(src).to_parquet(dst) == len(VINS)
    back = pq.read_table(dst)
    assert back.equals(decoded(src), check_metadata=True)
    assert b"ARROW:schema" in pq.ParquetFile(dst).metadata.metadata
    assert_decoded(back, VINS)


def test_to_parquet_refuses_to_write_into_its_source_and_the_stream_survives(tmp_path):
    src = write(tmp_path / "a.parquet", {"vin": VINS})
    for source, dst, message in [
        (tmp_path, tmp_path / "out.parquet",
         f"destination {tmp_path / 'out.parquet'} is inside the source directory {tmp_path} {EM} write it elsewhere"),
        (src, src, f"destination {src} is the source being decoded {EM} write it elsewhere"),
    ]:
        stream = _tessarik.decode_stream(source)
        with pytest.raises(ValueError) as e:
            stream.to_parquet(dst)
        assert str(e.value) == message
        assert stream.to_parquet(tmp_path.parent / "elsewhere.parquet") == len(VINS)
    with pytest.raises(OSError) as e:
        _tessarik.decode_stream(src).to_parquet(tmp_path / "no" / "such" / "dir.parquet")
    assert str(e.value).startswith(f"{tmp_path / 'no' / 'such' / 'dir.parquet'}: No such file")


def test_to_pandas_and_the_c_stream_give_the_same_decode():
    table = pa.table({"vin": VINS})
    frame = _tessarik.decode_stream(table).to_pandas()
    assert frame.equals(decoded(table).to_pandas())
    stream = _tessarik.decode_stream(table)
    capsule = stream.__arrow_c_stream__(requested_schema=pa.schema([]).__arrow_c_schema__())
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all().equals(decoded(table))
    # Capsules nobody imports release what they hold.
    _tessarik.decode_stream(table).__arrow_c_stream__()
    stream.__arrow_c_schema__()


def test_without_pyarrow_only_to_pandas_needs_it(tmp_path):
    src, dst = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pq.write_table(pa.table({"vin": VINS}), src)
    script = textwrap.dedent(f"""
        import sys
        class NoPyarrow:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "pyarrow":
                    raise ImportError("no pyarrow here")
        sys.meta_path.insert(0, NoPyarrow())
        import _tessarik
        assert _tessarik.decode({MULTI!r})["vin"] == {MULTI!r}
        print(any("libarrow" in line for line in open("/proc/self/maps")))
        print(_tessarik.decode_stream({str(src)!r}).to_parquet({str(dst)!r}))
        try:
            _tessarik.decode_stream({str(src)!r}).to_pandas()
        except ImportError as e:
            print(e)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "False", str(len(VINS)), "to_pandas() requires pyarrow: pip install pyarrow"]
    assert_decoded(pq.read_table(dst), VINS)


# --- hostile input and failing writes --------------------------------------

def run_child(script, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **(env or {})})


def test_columns_are_read_from_a_snapshot_the_entries_cannot_change():
    # The first entry's __index__ empties the caller's list: reading the
    # list itself afterwards would touch freed memory.
    proc = run_child(f"""
        import pyarrow as pa, _tessarik
        class Shrinks:
            def __index__(self):
                columns.clear()
                return 26
        columns = [Shrinks(), 29, "Model"]
        stream = _tessarik.decode_stream(pa.table({{"vin": [{MULTI!r}]}}), columns=columns)
        print([f.metadata[b"element_id"].decode() for f in pa.schema(stream) if f.metadata])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[0] == "['26', '29', '28']"


def test_paths_with_a_nul_are_refused_as_python_refuses_them(tmp_path):
    src = write(tmp_path / "in.parquet", {"vin": VINS})
    with pytest.raises(ValueError, match=r"\Aembedded null byte\Z"):
        _tessarik.decode_stream(f"{src}\0junk")
    stream = _tessarik.decode_stream(src)
    with pytest.raises(ValueError, match=r"\Aembedded null byte\Z"):
        stream.to_parquet(f"{tmp_path / 'out.parquet'}\0.csv")
    assert not (tmp_path / "out.parquet").exists()
    assert stream.to_parquet(tmp_path / "out.csv") == len(VINS)


def test_to_parquet_refuses_a_hard_link_of_a_source_file(tmp_path):
    source_dir = tmp_path / "src"
    source_dir.mkdir()
    src = source_dir / "a.parquet"
    write(src, {"vin": VINS})
    before = src.read_bytes()
    link = tmp_path / "link.parquet"
    os.link(src, link)
    for source in (src, source_dir):
        stream = _tessarik.decode_stream(source)
        with pytest.raises(ValueError) as e:
            stream.to_parquet(link)
        assert str(e.value) == f"destination {link} is the source being decoded {EM} write it elsewhere"
    assert src.read_bytes() == before


def failing_python_source():
    schema = pa.schema([("vin", pa.string())])

    def batches():
        yield pa.record_batch({"vin": VINS}, schema=schema)
        raise RuntimeError("the source broke")

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("case", ["mixed schemas", "corrupt later file", "python source raises"])
def test_a_failed_to_parquet_leaves_the_old_destination_as_it_was(tmp_path, case):
    source_dir = tmp_path / "src"
    source_dir.mkdir()
    write(source_dir / "a.parquet", {"VIN": VINS})
    if case == "mixed schemas":
        write(source_dir / "b.parquet", {"vin": VINS})
        source, error = source_dir, ValueError
    elif case == "corrupt later file":
        (source_dir / "b.parquet").write_bytes(b"PAR1 not really")
        source, error = source_dir, OSError
    else:
        source, error = failing_python_source(), Exception
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    dst = out_dir / "decoded.parquet"
    dst.write_bytes(b"the previous output")
    with pytest.raises(error):
        _tessarik.decode_stream(source).to_parquet(dst)
    assert dst.read_bytes() == b"the previous output"
    assert [p.name for p in out_dir.iterdir()] == ["decoded.parquet"]

    # With no earlier file there is nothing at all afterwards.
    dst.unlink()
    source = failing_python_source() if case == "python source raises" else source
    with pytest.raises(error):
        _tessarik.decode_stream(source).to_parquet(dst)
    assert list(out_dir.iterdir()) == []


def test_a_write_that_runs_out_of_space_leaves_the_old_destination(tmp_path):
    # A file-size limit fails the writes as a full disk would.
    dst = tmp_path / "decoded.parquet"
    dst.write_bytes(b"the previous output")
    proc = run_child("""
        import resource, signal, sys
        import pyarrow as pa, _tessarik
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        table = pa.table({"vin": _tessarik.cover_vins() * 200})
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, resource.RLIM_INFINITY))
        try:
            _tessarik.decode_stream(table).to_parquet(sys.argv[1])
        except OSError as e:
            print("OSError", e)
    """, dst)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("OSError "), proc.stdout
    assert dst.read_bytes() == b"the previous output"
    assert [p.name for p in tmp_path.iterdir()] == ["decoded.parquet"]


def test_a_broken_invariant_is_a_stream_error_for_arrow_and_fatal_for_our_consumers(tmp_path):
    # TESSARIK_TEST_PANIC makes every batch decode fail as a broken invariant
    # does. pyarrow sees the stream error; to_parquet and to_pandas raise the
    # fatal-error exception with the same text, past `except Exception`.
    src = write(tmp_path / "in.parquet", {"vin": VINS})
    proc = run_child("""
        import os, sys
        import pyarrow as pa, _tessarik
        src, dst = sys.argv[1], sys.argv[2]
        consumers = {"to_parquet": lambda s: s.to_parquet(dst), "to_pandas": lambda s: s.to_pandas(),
                     "pyarrow": pa.table}
        for source in ("arrow", "parquet"):
            for name, consume in consumers.items():
                stream = _tessarik.decode_stream(pa.table({"vin": ["1HGCM82633A004352"]})
                                                 if source == "arrow" else src)
                try:
                    try:
                        consume(stream)
                        print(source, name, "no error")
                    except Exception as e:
                        print(source, name, "Exception", str(e))
                except BaseException as e:
                    print(source, name, type(e).__name__, str(e))
        print(os.path.exists(dst), _tessarik.decode("1HGCM82633A004352")["model_year"])
    """, src, tmp_path / "out.parquet", env={"TESSARIK_TEST_PANIC": "a broken invariant"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    panic = "panic while decoding: a broken invariant"
    for source in ("arrow", "parquet"):
        assert f"{source} to_parquet PanicException {panic}" in lines
        assert f"{source} to_pandas PanicException {panic}" in lines
        assert any(line.startswith(f"{source} pyarrow Exception ") and line.endswith(panic) for line in lines), lines
    # Nothing written, and the module goes on decoding.
    assert lines[-1] == "False 2003"


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_to_parquet_replaces_a_symlinks_target_and_keeps_the_link(tmp_path):
    target = tmp_path / "real.parquet"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.parquet"
    link.symlink_to("real.parquet")
    table = pa.table({"vin": VINS})
    assert _tessarik.decode_stream(table).to_parquet(link) == len(VINS)
    assert link.is_symlink() and os.readlink(link) == "real.parquet"
    assert pq.read_table(target).equals(decoded(table))
    # The replaced file has the mode of a new file.
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.parquet", "real.parquet"]


def test_to_parquet_writes_a_fifo_directly(tmp_path):
    fifo = tmp_path / "pipe.parquet"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    table = pa.table({"vin": VINS})
    assert _tessarik.decode_stream(table).to_parquet(fifo) == len(VINS)
    reader.join(timeout=60)
    assert pq.read_table(pa.BufferReader(received[0])).equals(decoded(table))
    assert fifo.is_fifo()
    assert [p.name for p in tmp_path.iterdir()] == ["pipe.parquet"]


READDIR_FAILS = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* In a directory whose path names "unlistable", the listing fails with EIO
   right after its first entry other than "." and "..". */
static int failing(DIR *d) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(d));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return strstr(path, "unlistable") != NULL;
}

static int shown;

#define SHIM(NAME, TYPE)                                                   \
TYPE *NAME(DIR *d) {                                                       \
    static TYPE *(*real)(DIR *);                                           \
    if (!real) real = (TYPE *(*)(DIR *))dlsym(RTLD_NEXT, #NAME);           \
    if (failing(d) && shown > 0) { errno = EIO; return NULL; }             \
    TYPE *e = real(d);                                                     \
    if (e && failing(d) && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) shown++; \
    return e;                                                              \
}
SHIM(readdir, struct dirent)
SHIM(readdir64, struct dirent64)
"""


def test_a_directory_listing_error_is_reported(tmp_path):
    import shutil
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the readdir shim")
    (tmp_path / "shim.c").write_text(READDIR_FAILS)
    shim = tmp_path / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", shim, tmp_path / "shim.c", "-ldl"], check=True)
    source = tmp_path / "unlistable"
    source.mkdir()
    for name in ("a.parquet", "b.parquet", "c.parquet"):
        write(source / name, {"vin": VINS})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, _tessarik
            try:
                _tessarik.decode_stream(sys.argv[1])
            except OSError as e:
                print("OSError", e)
        """), str(source)],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "LD_PRELOAD": str(shim)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"OSError {source}: Input/output error\n"


@pytest.mark.parametrize("binary_type, text_type", [
    (pa.binary(), pa.string()), (pa.large_binary(), pa.large_string()),
    (pa.binary_view(), pa.string_view()),
], ids=["string", "large_string", "string_view"])
def test_invalid_utf8_in_a_string_vin_column_is_null_as_in_binary(binary_type, text_type):
    # Arrow does not check the bytes of imported string data.
    array = pa.array([b"\xff\xfe" + b"A" * 15, MULTI.encode()], binary_type).view(text_type)
    sources = [array]
    if text_type != pa.string_view():  # Arrow cannot cast a dictionary of string views
        sources.append(pa.DictionaryArray.from_arrays(pa.array([0, 1, 0]), array))
    for vins in sources:
        out = decoded(pa.table({"vin": vins}))
        out.validate(full=True)
        expected = [None, MULTI, None][:len(vins)]
        assert out.column("vin").to_pylist() == expected
        assert_decoded(out, [v or "" for v in expected])

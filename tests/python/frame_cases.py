"""The data set and the checks shared by the Spark and Dask tests: what an
engine gives must be what decode_stream gives for the same rows, with every
input column carried through unchanged."""

import pyarrow as pa

import _tessarik
from sample_vins import BASE

MALFORMED = ["", None, "1HGCM82633A0043521", "1hgcm82633a004352", "5yjsa1e14ff087599", "NOT A VIN"]


def input_table(rows=3000):
    """Generated VINs, real ones and malformed ones, with a caller year (some
    missing) and two columns that only ride along."""
    vins = _tessarik.generate(rows - len(BASE) - len(MALFORMED), seed=16) + BASE + MALFORMED
    n = len(vins)
    return pa.table({
        "row": pa.array(range(n), pa.int64()),
        "VIN": pa.array(vins, pa.string()),
        "model_year": pa.array([None if i % 7 == 0 else 1995 + i % 30 for i in range(n)], pa.int32()),
        "fleet_ref": pa.array([f"n{i}" if i % 5 else None for i in range(n)], pa.string()),
        "premium": pa.array([i * 0.5 if i % 3 else None for i in range(n)], pa.float64()),
    })


def assert_same_as_decode_stream(out, source, **options):
    """`out` (any row order, a "row" column numbering the rows of `source`)
    holds `source`'s columns unchanged, then exactly decode_stream's decoded
    columns."""
    expected = pa.table(_tessarik.decode_stream(source, **options))
    decoded = expected.column_names[expected.column_names.index("decoded_model_year"):]
    assert out.column_names == source.column_names + decoded
    out = out.sort_by("row")
    assert out.num_rows == source.num_rows
    for name in source.column_names:
        assert out.column(name).to_pylist() == source.column(name).to_pylist(), name
    for name in decoded:
        got = out.column(name)
        want = expected.column(name)
        assert got.type == want.type, name
        mismatch = [i for i, (g, w) in enumerate(zip(got.to_pylist(), want.to_pylist())) if g != w]
        assert not mismatch, f"{name}: row {mismatch[0]} is {got[mismatch[0]]}, decode_stream gives {want[mismatch[0]]}"
    return expected


# Requests that decode_stream refuses, on the columns of input_table() (with
# the columns renamed or replaced as given).
BAD_REQUESTS = [
    ({"VIN": "chassis"}, {}),                                   # no VIN column
    ({}, {"vin_column": "vin"}),                                # no column of that exact name
    ({"VIN": "vin", "row": "VIN"}, {}),                         # VIN and vin: ambiguous
    ({"fleet_ref": "year"}, {}),                                     # year and model_year: ambiguous
    ({"VIN": "chassis"}, {"vin_column": "row"}),                # not text
    ({}, {"year_column": "fleet_ref"}),                              # not a number
    ({}, {"columns": ["make"]}),                                # unknown element
    ({}, {"columns": [26, "Make"]}),                            # one element twice
    ({}, {"column_names": "ID"}),
    ({}, {"columns": "Make"}),
    ({}, {"vin_column": 3}),
]


def renamed(table, renames):
    return table.rename_columns([renames.get(name, name) for name in table.column_names])

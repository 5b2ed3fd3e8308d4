"""decode_stream with polars and duckdb, which need no pyarrow: CI also runs
this file in an environment where pyarrow is not installed at all."""

import pytest

import _tessarik
from sample_vins import BASE

VINS = BASE[:20] + ["", "1hgcm82633a004352", "NOT A VIN"]
COLUMNS = ["Make", "Model", 29]  # 29: Model Year, an int64 column


def expected(vins):
    """Make, Model and Model Year per VIN as decode_batch has them, empty as None."""
    rows = []
    for r in _tessarik.decode_batch(vins):
        a = r["attributes"]
        rows.append((r["model_year"], a.get("Make") or None, a.get("Model") or None,
                     int(a["Model Year"]) if a.get("Model Year") else None))
    return rows


def test_polars_in_and_out(tmp_path):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"id": range(len(VINS)), "vin": VINS})
    out = pl.DataFrame(_tessarik.decode_stream(frame, columns=COLUMNS))
    assert out.columns == ["vin", "decoded_model_year", "Make", "Model", "Model Year"]
    assert out["vin"].to_list() == VINS
    assert list(zip(*(out[c].to_list() for c in out.columns[1:]))) == expected(VINS)

    # Row order is kept, so the decode joins back to the input by position.
    joined = pl.concat([frame, out.drop("vin")], how="horizontal")
    assert joined["id"].to_list() == list(range(len(VINS)))

    # The Parquet path both ways: polars writes, to_parquet writes, polars reads.
    src, dst = tmp_path / "in.parquet", tmp_path / "out.parquet"
    frame.write_parquet(src)
    assert _tessarik.decode_stream(str(src), columns=COLUMNS).to_parquet(str(dst)) == len(VINS)
    assert pl.read_parquet(dst).equals(out)


def test_duckdb_in_and_out():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE cars (id INTEGER, vin VARCHAR)")
    con.executemany("INSERT INTO cars VALUES (?, ?)", list(enumerate(VINS)))
    stream = _tessarik.decode_stream(con.sql("SELECT vin FROM cars ORDER BY id"), columns=COLUMNS)
    # The input relation holds `con` busy while the stream is read.
    rows = duckdb.connect().sql(
        'SELECT vin, decoded_model_year, "Make", "Model", "Model Year" FROM stream').fetchall()
    assert [r[0] for r in rows] == VINS
    assert [tuple(r[1:]) for r in rows] == expected(VINS)

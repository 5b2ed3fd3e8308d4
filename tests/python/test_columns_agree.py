"""Every cell of a decode stream agrees with the full record it comes from.

The columnar path writes each decoded value straight into sparse typed
cells, and to_parquet hands text columns to the writer as indices into
dictionaries kept for the whole stream. This decodes a large generated
corpus both ways and checks each Arrow cell against the one derived, in
Python, from the full records, then checks that a Parquet file written by
to_parquet (several batches, and a batch decoded in several chunks) reads
back as exactly the stream.
"""

import math
import random
import re

import pytest

import _tessarik
import tessarik
from sample_vins import generated_corpus

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

INT = re.compile(r"[+-]?[0-9]+")
DECIMAL = re.compile(r"[+-]?(?:(?:inf|infinity|nan)|(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)",
                     re.IGNORECASE)


CORPUS = generated_corpus(12_000)


def _cell(kind, value):
    if value == "":
        return None
    if kind == "int":
        return int(value) if INT.fullmatch(value) and -2**63 <= int(value) < 2**63 else None
    if kind == "decimal":
        return float(value) if DECIMAL.fullmatch(value) else None
    return value


def _same(got, want):
    if isinstance(want, float) and isinstance(got, float) and math.isnan(want):
        return math.isnan(got)
    return got == want and type(got) is type(want)


@pytest.fixture(scope="module", params=["no years", "caller years"])
def source(request):
    vins, years = CORPUS
    columns = {"vin": pa.array(vins, pa.string())}
    if request.param == "caller years":
        columns["year"] = pa.array(years, pa.int32())
    else:
        years = None
    return pa.table(columns), vins, years


def test_arrow_cells_agree_with_full_records(source):
    table, vins, years = source
    out = pa.table(_tessarik.decode_stream(table))
    full = tessarik.decode_batch(vins, years=years, full=True)
    assert out.column("decoded_model_year").to_pylist() == [r["model_year"] for r in full]
    kinds = {e["element_id"]: e["data_type"] for e in _tessarik.elements()}
    # The first value of an element wins.
    firsts = []
    for record in full:
        first = {}
        for e in record["elements"]:
            first.setdefault(e["element_id"], e["value"])
        firsts.append(first)
    for field in out.schema:
        if not field.metadata:
            continue
        element_id = int(field.metadata[b"element_id"])
        kind = kinds[element_id]
        got = out.column(field.name).to_pylist()
        for row, first in enumerate(firsts):
            want = _cell(kind, first.get(element_id, ""))
            assert _same(got[row], want), (vins[row], field.name, got[row], want)


@pytest.mark.parametrize("columns", [["Make"], ["Model", "Make", "Model Year", "Body Class"],
                                     ["Error Code", "Make"], ["Suggested VIN"],
                                     ["Displacement (L)", "Displacement (CI)"]])
def test_a_few_columns_read_as_in_the_whole_stream(source, columns):
    # Without a correction column a VIN of one pass is not judged, and keeps
    # only the items of the columns asked for and of what they derive from
    # (the make from the model, converted displacements from each other):
    # what the columns hold must not change for it.
    table, _, _ = source
    whole = pa.table(_tessarik.decode_stream(table))
    few = pa.table(_tessarik.decode_stream(table, columns=columns))
    for name in columns:
        assert few.column(name).equals(whole.column(name)), name


def test_parquet_file_reads_back_as_the_stream(source, tmp_path):
    table, _, _ = source
    want = pa.table(_tessarik.decode_stream(table))
    src = tmp_path / "src.parquet"
    pq.write_table(table, src)
    # Several batches share each column's dictionary; a value first seen in
    # a later batch extends it.
    dst = tmp_path / "batches.parquet"
    assert _tessarik.decode_stream(src, batch_size=5_000).to_parquet(dst) == len(table)
    back = pq.read_table(dst)
    assert back.schema.equals(want.schema, check_metadata=True)
    assert back.equals(want)
    # One batch larger than a decode chunk: its chunks are joined.
    big = pa.concat_tables([table, table]).combine_chunks()
    dst = tmp_path / "chunks.parquet"
    assert _tessarik.decode_stream(big).to_parquet(dst) == len(big)
    assert pq.read_table(dst).equals(pa.concat_tables([want, want]))


def test_a_column_of_ever_new_texts_outgrows_its_dictionary(tmp_path):
    # Each VIN has its own descriptor: the column's dictionary fills up a few
    # batches in, and the rest of the file holds it as plain text.
    rng = random.Random(5)
    alphabet = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789"
    vins = ["".join(rng.choice(alphabet) for _ in range(17)) for _ in range(60_000)]
    src, dst = tmp_path / "src.parquet", tmp_path / "dst.parquet"
    pq.write_table(pa.table({"vin": vins}), src)
    columns = ["Vehicle Descriptor", "Suggested VIN", "Error Code"]
    want = pa.table(_tessarik.decode_stream(src, columns=columns))
    assert len(set(want.column("Vehicle Descriptor").to_pylist())) > 40_000
    assert _tessarik.decode_stream(src, columns=columns, batch_size=8_000).to_parquet(dst) == len(vins)
    # Every row group's dictionary page holds the stream's dictionary so far,
    # until the writer builds its own, one row group's worth.
    meta = pq.ParquetFile(dst).metadata
    sizes = [meta.row_group(g).column(2).total_uncompressed_size for g in range(meta.num_row_groups)]
    assert max(sizes) > 2 * sizes[-1], sizes
    assert pq.read_table(dst).equals(want)

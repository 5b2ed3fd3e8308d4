"""tessarik: offline VIN decoding with NHTSA's vPIC reference data compiled in.

The decoder itself is the extension module ``_tessarik``; this package
re-exports it and adds the names its messages and docstrings refer to.

One VIN, or many
    decode(vin, *, year=None, full=False) -> dict
    decode_json(vin, *, year=None, full=False) -> str
    decode_batch(vins, *, years=None, full=False) -> list of dict
    decode_batch_json(vins, *, years=None, full=False) -> str (a JSON array)

Whole data sets: decode_stream(source, *, vin_column=None, year_column=None,
columns=None, column_names="variable", batch_size=65536, sample_rows=100)
    source        a Parquet file, a directory of Parquet files (read in name
                  order), or any object with ``__arrow_c_stream__`` or
                  ``__arrow_c_array__``: a pyarrow Table or RecordBatchReader,
                  a polars DataFrame, a duckdb result, ...
    vin_column    the VIN column's name; by default the column named "vin"
                  (any case), else the one whose sampled values look like VINs
    year_column   a column of caller-supplied model years; by default one
                  named year, model_year, ... or holding plausible years
    columns       the attributes to output, as element ids (int) or variable
                  names (str); default: every public element (see ELEMENTS)
    column_names  "variable" labels columns by variable name, "id" as
                  attr_<element_id>
    batch_size    rows per batch read from Parquet and per row group written
    sample_rows   rows sampled per file when looking for the columns by content

    Only the VIN column and the caller-year column of the input are kept,
    followed by decoded_model_year and one typed column per attribute. Rows
    keep their input order, so the result joins back to the input by
    position.

    The returned DecodeStream is read once, in one of three ways:
      - as an Arrow C stream: pyarrow.table(stream), polars.DataFrame(stream),
        duckdb.sql("SELECT * FROM stream"), or stream.__arrow_c_stream__();
      - stream.to_pandas(), which needs pyarrow;
      - stream.to_parquet(path), which decodes straight to a Parquet file in
        native code and returns the number of rows written.
    stream.__arrow_c_schema__() gives the output schema at any time. Reading
    the stream needs no pyarrow: the module carries its own Arrow libraries
    and meets yours only through the Arrow C data interface.

Catalogues and test corpora
    elements(), multi_valued(), cover_vins(), generate(n, ...), sweep(...),
    pairwise(...), seeded(...)

The ``tessarik`` command (``python -m tessarik``) decodes VINs and files
without writing Python: ``tessarik --help``.
"""

import _tessarik
from _tessarik import *  # noqa: F401,F403

__version__ = _tessarik.__version__

# The most VINs one generate() call returns; larger requests raise ValueError.
GENERATE_MAX = 10_000_000


def __getattr__(name: str):
    # ELEMENTS, the public element catalogue as elements() returns it: pin
    # columns to these element ids rather than to variable names, which
    # NHTSA renames. Read on first use, not at import, because the archive
    # may be a file (TESSARIK_ARCHIVE) that `tessarik data` must be able to
    # describe or replace even when it is unusable.
    if name == "ELEMENTS":
        global ELEMENTS
        ELEMENTS = _tessarik.elements()
        return ELEMENTS
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

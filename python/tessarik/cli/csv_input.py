"""CSV input through pyarrow's reader: only the VIN and caller-year columns
are converted."""

from __future__ import annotations

import argparse

from .exit_status import CliError
from .sniff import SAMPLE_ROWS, YEAR_COLUMN_NAMES, ascii_lower, sniff


def csv_source(pa, path: str, args: argparse.Namespace):
    """A RecordBatchReader over a CSV file, with its VIN and year column names
    and the YearCells that read the year column (None without one).

    Only the VIN and caller-year columns are converted: the VIN as binary, so
    that a stray non-UTF-8 byte spoils one row rather than the run, and the
    year as text, which YearCells turns into numbers. Unconverted columns
    cannot fail the run either. The columns are found as the Parquet reader
    finds them: by the names the decoder knows, else by their content. When
    that is ambiguous or finds nothing, every column goes to the decoder,
    which reports the problem in its own words.
    """
    csv = pa.csv
    parse = csv.ParseOptions(newlines_in_values=True)
    try:
        probe = csv.open_csv(path, parse_options=parse)
        names = probe.schema.names
        try:
            sample = probe.read_next_batch().slice(0, SAMPLE_ROWS)
        except StopIteration:
            sample = None
        probe.close()
    except (OSError, ValueError, pa.ArrowException) as e:
        raise CliError(f"{path}: {e}") from None
    sniffed = sniff(pa, sample) if sample is not None and sample.num_rows else ([], [])

    vin, year = args.vin_column, args.year_column
    resolved = vin is None or vin in names
    if vin is None:
        by_name = [n for n in names if ascii_lower(n) == b"vin"]
        if len(by_name) > 1:
            resolved = False
        elif len(sniffed[0]) > 1 and not by_name:
            raise CliError(f"ambiguous VIN-like column candidates: {', '.join(sniffed[0])}")
        else:
            vin = (by_name or sniffed[0] or [None])[0]
            resolved = vin is not None
    if year is None:
        by_name = [n for cand in YEAR_COLUMN_NAMES for n in names if ascii_lower(n) == cand.encode()]
        candidates = by_name or [n for n in sniffed[1] if n != vin]
        if len(by_name) > 1:
            resolved = False
        elif len(candidates) > 1:
            raise CliError(f"ambiguous caller-year column: {', '.join(candidates)}")
        elif candidates:
            year = candidates[0]
    elif year not in names or year == vin:
        resolved = False

    read = csv.ReadOptions()
    if sample is not None and sample.num_rows:
        # Blocks sized to hold about --batch-size rows.
        row_bytes = max(1, sample.nbytes // sample.num_rows)
        read.block_size = min(max(args.batch_size * row_bytes, 1 << 20), 256 << 20)
    if not resolved:
        return csv.open_csv(path, read_options=read, parse_options=parse), args.vin_column, args.year_column, None
    types = {vin: pa.binary()}
    if year is not None:
        types[year] = pa.string()
    convert = csv.ConvertOptions(include_columns=list(types), column_types=types)
    reader = csv.open_csv(path, read_options=read, parse_options=parse, convert_options=convert)
    if year is None:
        return reader, vin, year, None
    cells = YearCells(pa, year)
    return cells.wrap(reader), vin, year, cells


class YearCells:
    """The caller-year column of a CSV file as float64 (which reads 2015 and
    2015.0 alike). Blanks and the usual NA spellings mean no year; so does a
    cell that is no number at all (`abc`), which is counted instead of
    failing the whole run."""

    NUMBER = r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$"

    def __init__(self, pa, name: str) -> None:
        self.pa = pa
        self.name = name
        self.absent = pa.array([""] + list(pa.csv.ConvertOptions().null_values), pa.string())
        self.unreadable = 0

    def convert(self, column):
        pc = self.pa.compute
        text = pc.utf8_trim_whitespace(column)
        number = pc.match_substring_regex(text, self.NUMBER)
        absent = pc.is_in(text, value_set=self.absent)
        bad = pc.and_(pc.invert(number), pc.invert(absent))
        self.unreadable += pc.sum(pc.cast(bad, self.pa.int64())).as_py() or 0
        kept = pc.if_else(number, text, self.pa.scalar(None, self.pa.string()))
        return pc.cast(kept, self.pa.float64())

    def wrap(self, reader):
        pa = self.pa
        index = reader.schema.get_field_index(self.name)
        schema = reader.schema.set(index, pa.field(self.name, pa.float64()))

        def batches():
            for batch in reader:
                columns = batch.columns
                columns[index] = self.convert(columns[index])
                yield pa.RecordBatch.from_arrays(columns, schema=schema)

        return pa.RecordBatchReader.from_batches(schema, batches())



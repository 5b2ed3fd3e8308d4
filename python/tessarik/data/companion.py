"""The companion file OUT.vpic: the vPIC tables behind the lookup endpoints
of `tessarik serve` (makes, models, manufacturers, WMIs, variables), which
the decoding archive has no place for, with their indexes computed here so
that a request costs a dictionary look-up, not a scan.

`data build` writes it beside the archive; it names the archive it belongs
to by the archive's SHA-256, and a reader refuses a file that belongs to
another archive.

Layout, little-endian throughout:

    header (96 bytes)
      0  magic b"TSKVPIC\\0"
      8  u32 format (1)
     12  u32 number of tables
     16  32 bytes: SHA-256 of the archive file this companion belongs to
     48  32 bytes: SHA-256 of everything after the header
     80  u64 file size
     88  8 zero bytes
    directory: per table, 16 bytes of ASCII name (NUL-padded), u32 rows,
      u32 columns, u64 offset of its data from the start of the file
    tables: columns of i32, one after the other (column-major), 4-aligned
    strings: the table "strings" holds N+1 i32 offsets into the table
      "text", the UTF-8 bytes of all N texts (listed with 0 columns and its
      byte length as its rows)

Texts are referenced by their index in the string table. Optional integers
use -2**31 for absent, as the archive does.

Standard library only: the build runs this before any module exists.
"""

from __future__ import annotations

import hashlib
import operator
import struct
import sys
from array import array
from typing import Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from .archive import (ABSENT_I32, LOOKUP_TABLES, ArchiveData, Column, TableSpec,
                      _col, _int, _text, _timestamp, _write_atomic)

MAGIC = b"TSKVPIC\x00"
FORMAT = 1
HEADER = struct.Struct("<8sII32s32sQ8x")
DIR_ENTRY = struct.Struct("<16sIIQ")
SUFFIX = ".vpic"
OPEN_END = 2**31 - 1          # year_to of a range with no end year
DAY_MICROS = 86_400_000_000
MODEL_ELEMENT = 28
# Make, manufacturer and vehicle type come from the WMI itself.
WMI_ELEMENTS = frozenset((26, 27, 39))

# Columns of each table, in file order. Texts are string indexes.
TABLES: Dict[str, Tuple[str, ...]] = {
    "makes": ("id", "name"),
    "models": ("id", "name"),
    "manufacturers": ("id", "name"),
    "vehicle_types": ("id", "name"),
    "countries": ("id", "name"),
    "make_models": ("make_id", "model_id"),
    "mfr_makes": ("mfr_id", "make_id"),
    # Dates are days since 1970-01-01.
    "wmis": ("id", "code", "mfr_id", "make_id", "vtype_id", "country_id",
             "created_day", "updated_day", "public_day"),
    "wmi_makes": ("wmi_id", "make_id"),
    # lookup: the element's lookup table by name ("" for none); lookup_rows:
    # its number of rows in the source, -1 when the source lacks the table.
    # has_data: whether any row of the archive can give the variable a value.
    "elements": ("id", "name", "description", "group_name", "data_type", "is_private",
                 "lookup", "lookup_rows", "has_data"),
    "element_values": ("element_id", "value_id", "name"),
    # Which models belong to which make, vehicle type and model years: the
    # models whose patterns occur in the VIN schemas linked to the make's
    # WMIs, over the year ranges of those links, merged.
    "model_years": ("make_id", "model_id", "vtype_id", "year_from", "year_to"),
    # Makes per manufacturer and model year, by the same rule: the WMIs of
    # the manufacturer that name the make, over their schemas' year ranges.
    "mfr_make_years": ("mfr_id", "make_id", "year_from", "year_to"),
    "make_vtypes": ("make_id", "vtype_id"),
    # The vPIC tables the source held (lower-case names), so that an
    # endpoint can tell "no such table" from "no rows match".
    "source_tables": ("name",),
}
STRINGS = "strings"
TEXT = "text"

# Columns the companion reads beyond what the archive keeps from a table.
EXTRA_COLUMNS: Dict[str, Tuple[Column, ...]] = {
    "Wmi": (Column("CountryId", _int("CountryId", optional=True), ABSENT_I32),
            _col("CreatedOn", _timestamp), _col("UpdatedOn", _timestamp)),
    "Element": (Column("LookupTable", _text("LookupTable", null_as_empty=True), ""),
                Column("Description", _text("Description", null_as_empty=True), "")),
}
# Tables only the companion reads.
EXTRA_SPECS = (TableSpec("Manufacturer_Make", (_col("ManufacturerId", _int), _col("MakeId", _int))),)


class _Both(NamedTuple):
    archive: tuple
    extra: tuple


def _merged(spec: TableSpec, extra: Tuple[Column, ...]) -> TableSpec:
    """`spec` reading `extra` too: its rows become (archive row, extra values)."""
    have = {c.name.lower(): i for i, c in enumerate(spec.columns)}
    added = [c for c in extra if c.name.lower() not in have]
    columns = spec.columns + tuple(added)
    n = len(spec.columns)
    where = [have.get(c.name.lower(), -1) for c in extra]
    where = [i if i >= 0 else n + added.index(c) for i, c in zip(where, extra)]
    shape = spec.make_row or (lambda *vals: tuple(vals))

    def make_row(*vals):
        return _Both(shape(*vals[:n]), tuple(vals[i] for i in where))
    return TableSpec(spec.name, columns, make_row, spec.required)


class Collector:
    """Wraps a source for `read_archive_data`: reads the companion's tables
    and columns in the same single pass, hands the archive its own rows and
    keeps the rest in `rows`."""

    def __init__(self, src) -> None:
        self._src = src
        self.rows: Dict[str, List[tuple]] = {}
        self.present: set = set()

    def __getattr__(self, name):
        return getattr(self._src, name)

    def read_tables(self, specs: Sequence[TableSpec]) -> Dict[str, List[tuple]]:
        wanted = [(_merged(s, EXTRA_COLUMNS[s.name]) if s.name in EXTRA_COLUMNS else s) for s in specs]
        got = self._src.read_tables(list(wanted) + list(EXTRA_SPECS))
        self.present |= {name.lower() for name in got}
        out: Dict[str, List[tuple]] = {}
        for spec in specs:
            if spec.name not in got:
                continue
            rows = got[spec.name]
            if spec.name in EXTRA_COLUMNS:
                self.rows[spec.name] = [(r.archive[0],) + r.extra for r in rows]
                rows = [r.archive for r in rows]
            out[spec.name] = rows
        for spec in EXTRA_SPECS:
            if spec.name in got:
                self.rows[spec.name] = got[spec.name]
        return out


# ---------------------------------------------------------------------------
# Building the tables


def _day(micros: Optional[int]) -> int:
    return ABSENT_I32 if micros is None else micros // DAY_MICROS


def _merge_ranges(spans: Iterable[Tuple[tuple, int, int]]) -> List[tuple]:
    """(key, from, to) spans -> key + (from, to) rows, overlapping or
    adjacent spans of one key merged, sorted."""
    out: List[tuple] = []
    for key, lo, hi in sorted(spans):
        if out and out[-1][:-2] == key and lo <= out[-1][-1] + 1:
            if hi > out[-1][-1]:
                out[-1] = key + (out[-1][-2], hi)
        else:
            out.append(key + (lo, hi))
    return out


class _Pool:
    def __init__(self) -> None:
        self.ids: Dict[str, int] = {}
        self.texts: List[str] = []

    def sid(self, text: str) -> int:
        n = self.ids.get(text)
        if n is None:
            n = self.ids[text] = len(self.texts)
            self.texts.append(text)
        return n


def build_tables(data: ArchiveData, extra: Dict[str, List[tuple]], present: Iterable[str]
                 ) -> Tuple[Dict[str, List[tuple]], List[str]]:
    """The companion's tables (rows of ints, texts as string indexes) and
    its string list, from the archive's rows and the collector's."""
    pool = _Pool()
    s = pool.sid
    s("")
    lookup_rows: Dict[str, List[Tuple[int, str]]] = {}
    for table, id_, name in data.lookups:
        lookup_rows.setdefault(LOOKUP_TABLES[table], []).append((id_, name))

    def names(table: str) -> List[tuple]:
        return sorted((id_, s(name)) for id_, name in lookup_rows.get(table, []))

    t: Dict[str, List[tuple]] = {
        "makes": names("make"), "models": names("model"), "manufacturers": names("manufacturer"),
        "vehicle_types": names("vehicletype"), "countries": names("country"),
    }
    makes = {r[0] for r in t["makes"]}
    models = {r[0] for r in t["models"]}
    mfrs = {r[0] for r in t["manufacturers"]}
    # Link rows whose ends are not in the data link nothing a client could ask for.
    t["make_models"] = sorted({(a, b) for a, b in data.make_models if a in makes and b in models})
    t["mfr_makes"] = sorted({(a, b) for a, b in extra.get("Manufacturer_Make", [])
                             if a in mfrs and b in makes})

    wmi_extra = {r[0]: r[1:] for r in extra.get("Wmi", [])}
    wmis = []
    for id_, code, mfr, make, vtype, _truck, pub, _created in data.wmis:
        country, cre, upd = wmi_extra.get(id_, (ABSENT_I32, None, None))
        wmis.append((id_, s(code), mfr, make, vtype, country, _day(cre), _day(upd),
                     ABSENT_I32 if pub == -(2**63) else pub // DAY_MICROS))
    t["wmis"] = sorted(wmis)
    wmi_ids = {r[0] for r in wmis}
    t["wmi_makes"] = sorted({(w, m) for w, m in data.wmi_makes if w in wmi_ids and m in makes})

    element_extra = {r[0]: r[1:] for r in extra.get("Element", [])}
    filled = ({r[4] for r in data.patterns} | {r[2] for r in data.engine_patterns}
              | {r[3] for r in data.vspec_patterns} | {r[1] for r in data.defaults}
              | {r[2] for r in data.conversions} | WMI_ELEMENTS)
    elements, values = [], []
    for id_, name, _code, private, group, dtype, decode, *_rest in data.elements:
        lookup, description = element_extra.get(id_, ("", ""))
        rows = -1
        if lookup:
            part = lookup_rows.get(lookup.lower())
            if lookup.lower() in LOOKUP_TABLES and part is not None:
                rows = len(part)
                values += [(id_, vid, s(vname)) for vid, vname in part]
        # Variables the decoder computes itself (error codes, suggested VIN,
        # descriptor, model year) are not decoded from a pattern.
        has = id_ in filled or decode not in ("Pattern", "")
        elements.append((id_, s(name), s(description), s(group), s(dtype), private,
                         s(lookup), rows if lookup else 0, int(has)))
    t["elements"] = sorted(elements)
    t["element_values"] = sorted(values)

    # Model years: patterns of the Model element name a model id per schema.
    schema_models: Dict[int, set] = {}
    for _id, schema, _keys, _regex, element, attribute, *_rest in data.patterns:
        if element == MODEL_ELEMENT and attribute.strip().lstrip("-").isdigit():
            schema_models.setdefault(schema, set()).add(int(attribute))
    make_models: Dict[int, set] = {}
    for a, b in t["make_models"]:
        make_models.setdefault(a, set()).add(b)
    wmi_by_id = {r[0]: r for r in data.wmis}
    makes_of_wmi: Dict[int, set] = {}
    for w, m in t["wmi_makes"]:
        makes_of_wmi.setdefault(w, set()).add(m)
    for id_, _code, _mfr, make, *_rest in data.wmis:
        if make in makes:
            makes_of_wmi.setdefault(id_, set()).add(make)
    model_spans, mfr_spans = set(), set()
    for _id, wmi, schema, year_from, year_to in data.wmi_schemas:
        w = wmi_by_id.get(wmi)
        if w is None:
            continue
        hi = OPEN_END if year_to == ABSENT_I32 else year_to
        if hi < year_from:
            continue
        mfr, vtype = w[2], w[4]
        for make in makes_of_wmi.get(wmi, ()):
            if mfr in mfrs:
                mfr_spans.add(((mfr, make), year_from, hi))
            for model in schema_models.get(schema, set()) & make_models.get(make, set()):
                model_spans.add(((make, model, vtype), year_from, hi))
    t["model_years"] = _merge_ranges(model_spans)
    t["mfr_make_years"] = _merge_ranges(mfr_spans)
    vtypes = {r[0] for r in t["vehicle_types"]}
    t["make_vtypes"] = sorted({(m, wmi_by_id[w][4]) for w, ms in makes_of_wmi.items() for m in ms
                               if wmi_by_id[w][4] in vtypes})
    t["source_tables"] = sorted((s(name),) for name in sorted(present))
    return t, pool.texts


def image(archive_sha256: str, tables: Dict[str, List[tuple]], texts: List[str]) -> bytes:
    """The companion file's bytes."""
    blobs: List[Tuple[str, int, int, bytes]] = []
    for name, columns in TABLES.items():
        rows = tables[name]
        cols = array("i")
        for c in range(len(columns)):
            cols.extend(r[c] for r in rows)
        blobs.append((name, len(rows), len(columns), _le(cols)))
    encoded = [t.encode("utf-8") for t in texts]
    offsets = array("i", [0])
    for b in encoded:
        offsets.append(offsets[-1] + len(b))
    blobs.append((STRINGS, len(offsets), 1, _le(offsets)))
    text = b"".join(encoded)
    blobs.append((TEXT, len(text), 0, text))

    start = HEADER.size + DIR_ENTRY.size * len(blobs)
    directory, body, at = [], [], start
    for name, rows, ncols, blob in blobs:
        directory.append(DIR_ENTRY.pack(name.encode("ascii"), rows, ncols, at))
        pad = -len(blob) % 4
        body.append(blob + b"\0" * pad)
        at += len(blob) + pad
    rest = b"".join(directory) + b"".join(body)
    return HEADER.pack(MAGIC, FORMAT, len(blobs), bytes.fromhex(archive_sha256),
                       hashlib.sha256(rest).digest(), HEADER.size + len(rest)) + rest


def _le(a: array) -> bytes:
    if sys.byteorder != "little":
        a = array(a.typecode, a)
        a.byteswap()
    return a.tobytes()


def write(out: str, archive_image: bytes, data: ArchiveData, collector: Collector) -> None:
    """OUT.vpic beside a freshly built archive OUT."""
    tables, texts = build_tables(data, collector.rows, collector.present)
    _write_atomic(out + SUFFIX, image(hashlib.sha256(archive_image).hexdigest(), tables, texts))


# ---------------------------------------------------------------------------
# Reading


class Companion:
    """The tables of a companion file, checked: `tables[name]` is a list of
    row tuples (texts resolved), `archive_sha256` names its archive."""

    def __init__(self, tables: Dict[str, List[tuple]], archive_sha256: str, path: str) -> None:
        self.tables = tables
        self.archive_sha256 = archive_sha256
        self.path = path


def _corrupt(path: str, why: str) -> ValueError:
    return ValueError(f"{path}: corrupt vPIC companion file: {why}")


def read(path: str, archive_sha256: Optional[str] = None) -> Companion:
    """Opens and checks a companion file. ValueError when it is damaged or
    belongs to another archive than `archive_sha256`; OSError when it
    cannot be read."""
    with open(path, "rb") as f:
        buf = f.read()
    return parse(buf, path, archive_sha256)


def parse(buf: bytes, path: str, archive_sha256: Optional[str] = None) -> Companion:
    if len(buf) < HEADER.size:
        raise _corrupt(path, f"{len(buf)} bytes, shorter than its header")
    magic, fmt, count, archive_digest, body_digest, size = HEADER.unpack_from(buf)
    if magic != MAGIC:
        raise _corrupt(path, "not a companion file (wrong magic)")
    if fmt != FORMAT:
        raise ValueError(f"{path}: vPIC companion format {fmt}; this tessarik reads format {FORMAT}")
    if size != len(buf):
        raise _corrupt(path, f"the header says {size} bytes, the file has {len(buf)}")
    if hashlib.sha256(memoryview(buf)[HEADER.size:]).digest() != body_digest:
        raise _corrupt(path, "its contents do not match their SHA-256")
    if archive_sha256 is not None and archive_digest.hex() != archive_sha256:
        raise ValueError(f"{path}: this vPIC companion file belongs to the archive with SHA-256 "
                         f"{archive_digest.hex()}, not to the one in use ({archive_sha256}); "
                         f"rebuild both with `tessarik data build`")
    if count != len(TABLES) + 2 or HEADER.size + count * DIR_ENTRY.size > size:
        raise _corrupt(path, f"{count} tables")
    raw: Dict[str, Tuple[int, int, int]] = {}
    for k in range(count):
        name, rows, ncols, offset = DIR_ENTRY.unpack_from(buf, HEADER.size + k * DIR_ENTRY.size)
        raw[name.rstrip(b"\0").decode("ascii", "replace")] = (rows, ncols, offset)
    for name, columns in list(TABLES.items()) + [(STRINGS, ("offset",))]:
        entry = raw.get(name)
        if entry is None or entry[1] != len(columns):
            raise _corrupt(path, f"table {name} missing or of the wrong width")
    text_entry = raw.get(TEXT)
    if text_entry is None or text_entry[1] != 0:
        raise _corrupt(path, "table text missing")

    def span(name: str, nbytes: int) -> memoryview:
        offset = raw[name][2]
        if offset % 4 or offset < HEADER.size or offset + nbytes > size:
            raise _corrupt(path, f"table {name} lies outside the file")
        return memoryview(buf)[offset:offset + nbytes]

    def ints(name: str) -> List[array]:
        rows, ncols, _ = raw[name]
        a = array("i")
        a.frombytes(span(name, rows * ncols * 4))
        if sys.byteorder != "little":
            a.byteswap()
        return [a[c * rows:(c + 1) * rows] for c in range(ncols)]

    (offsets,) = ints(STRINGS)
    text = bytes(span(TEXT, text_entry[0]))
    if not offsets or offsets[0] != 0 or offsets[-1] != len(text) or any(
            a > b for a, b in zip(offsets, offsets[1:])):
        raise _corrupt(path, "string offsets out of order or out of bounds")
    try:
        texts = [text[offsets[i]:offsets[i + 1]].decode("utf-8") for i in range(len(offsets) - 1)]
    except UnicodeDecodeError:
        raise _corrupt(path, "a string is not valid UTF-8") from None

    tables: Dict[str, List[tuple]] = {}
    for name, columns in TABLES.items():
        cols: List[Sequence] = ints(name)
        rows = list(zip(*cols))
        if not all(map(operator.le, rows, rows[1:])):
            raise _corrupt(path, f"table {name}: rows out of order")
        for c, col in enumerate(columns):
            if col in _TEXT_COLUMNS and cols[c]:
                if not 0 <= min(cols[c]) <= max(cols[c]) < len(texts):
                    raise _corrupt(path, f"table {name}, column {col}: a string index out of range")
                cols[c] = [texts[i] for i in cols[c]]
        tables[name] = list(zip(*cols))
    _check_links(tables, path)
    return Companion(tables, archive_digest.hex(), path)


_TEXT_COLUMNS = {"name", "code", "description", "group_name", "data_type", "lookup"}
# (table, column) -> the table whose id it names; a dangling id is damage.
_LINKS = {
    ("make_models", 0): "makes", ("make_models", 1): "models",
    ("mfr_makes", 0): "manufacturers", ("mfr_makes", 1): "makes",
    ("wmi_makes", 0): "wmis", ("wmi_makes", 1): "makes",
    ("element_values", 0): "elements",
    ("model_years", 0): "makes", ("model_years", 1): "models",
    ("mfr_make_years", 0): "manufacturers", ("mfr_make_years", 1): "makes",
    ("make_vtypes", 0): "makes", ("make_vtypes", 1): "vehicle_types",
}


def _check_links(tables: Dict[str, List[tuple]], path: str) -> None:
    ids = {}
    for name in ("makes", "models", "manufacturers", "vehicle_types", "countries", "wmis", "elements"):
        column = [r[0] for r in tables[name]]
        if len(set(column)) != len(column):
            raise _corrupt(path, f"table {name}: an id occurs twice")
        ids[name] = set(column)
    for (name, c), target in _LINKS.items():
        if any(r[c] not in ids[target] for r in tables[name]):
            raise _corrupt(path, f"table {name}: an id that {target} does not hold")
    for name in ("model_years", "mfr_make_years"):
        if any(r[-2] > r[-1] for r in tables[name]):
            raise _corrupt(path, f"table {name}: a year range that ends before it starts")


def path_beside(archive: str) -> str:
    """Where the companion of an archive file lies."""
    return archive + SUFFIX

#!/usr/bin/env python3
"""Build the tessarik reference archive from a vPIC SQLite export.

    build_archive.py SOURCE -o OUT [--cover-tool PATH]
    build_archive.py SCRIPT.sql [SCRIPT.sql ...] -o OUT
    build_archive.py --placeholder -o OUT

SOURCE is a SQLite database, optionally gzip-compressed (recognised by its
magic bytes). Paths ending in ".sql" are SQL scripts run in order into one
in-memory database; test fixtures are made that way.

With --cover-tool, the builder also fills the archive's cover-VIN list: it
runs that program (the tessarik_cover binary of a C++ build) on the image
at a fixed instant derived from the data, and writes the image again with
the list in it. The instant is recorded in header bytes 48-55 (i64 Unix
seconds) so that anyone can recompute the list from the archive.

The output is the read-only image that the module embeds: a 64-byte header,
the row vectors, and a 22-vector root record at the very end. Every row is a
fixed-size little-endian record read in place by the C++ side, so the byte
layouts below must match src/db.h exactly. The same input always gives a
byte-identical image.

Standard library only.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import gzip
import hashlib
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field, fields
from typing import Callable, Iterable, Iterator, Sequence

MAGIC = b"TESSARIK"
FORMAT = 1
HEADER_SIZE = 64
ROOT_FIELDS = 22
ROOT_SIZE = ROOT_FIELDS * 8

ABSENT_I32 = -(2**31)
ABSENT_I64 = -(2**63)
I32_MAX = 2**31 - 1
U32_MAX = 2**32 - 1

# Archived strings: texts up to 8 bytes sit inline, longer ones out of line
# with a length word whose first byte is 0b10xxxxxx; the length keeps 30 bits.
ARCHIVED_STRING_MAX = 2**30 - 1

# Position in this list is the table number stored in each lookup row;
# readers number the tables the same way, so the order is fixed.
LOOKUP_TABLES = (
    "batterytype", "bedtype", "bodycab", "bodystyle", "destinationmarket",
    "drivetype", "entertainmentsystem", "fueltype", "grossvehicleweightrating",
    "make", "manufacturer", "model", "steering", "transmission", "vehicletype",
    "brakesystem", "airbaglocations", "wheelbasetype", "valvetraindesign",
    "engineconfiguration", "airbaglocfront", "fueldeliverytype",
    "airbaglocknee", "evdriveunit", "country", "pretensioner", "seatbeltsall",
    "adaptivecruisecontrol", "abs", "autobrake", "blindspotmonitoring", "ecs",
    "tractioncontrol", "forwardcollisionwarning", "lanedeparturewarning",
    "lanekeepsystem", "rearvisibilitycamera", "parkassist", "trailertype",
    "trailerbodytype", "coolingtype", "electrificationlevel", "chargerlevel",
    "turbo", "errorcode", "axleconfiguration", "busfloorconfigtype", "bustype",
    "custommotorcycletype", "motorcyclesuspensiontype",
    "motorcyclechassistype", "tpms", "dynamicbrakesupport",
    "pedestrianautomaticemergencybraking", "autoreversesystem",
    "automaticpedestrainalertingsound", "can_aacn", "edr", "keylessignition",
    "daytimerunninglight", "lowerbeamheadlamplightsource",
    "semiautomaticheadlampbeamswitching", "adaptivedrivingbeam",
    "rearcrosstrafficalert", "rearautomaticemergencybraking",
    "blindspotintervention", "lanecenteringassistance", "nonlanduse",
    "fueltanktype", "fueltankmaterial", "combinedbrakingsystem",
    "wheeliemitigation",
)
assert len(LOOKUP_TABLES) == 72
ERRORCODE_TABLE = LOOKUP_TABLES.index("errorcode")

# The vPIC error vocabulary, stored untrimmed as vPIC has it. Used when the
# export carries no ErrorCode table, which the lite exports never do.
BUILTIN_ERROR_CODES = (
    (0, "0 - VIN decoded clean. Check Digit (9th position) is correct"),
    (1, "1 - Check Digit (9th position) does not calculate properly"),
    (2, "2 - VIN corrected, error in one position "),
    (3, "3 - VIN corrected, error in one position (assuming Check Digit is correct)"),
    (4, "4 - VIN corrected, error in one position only (indicated by ! in Suggested VIN), multiple matches found"),
    (5, "5 - VIN has errors in few positions"),
    (6, "6 - Incomplete VIN"),
    (7, "7 - Manufacturer is not registered with NHTSA for sale or importation in the U.S. for use on U.S roads; Please contact the manufacturer directly for more information"),
    (8, "8 - No detailed data available currently"),
    (9, '9 - Glider Warning - A "Glider" is not a "motor vehicle", as defined in 49 U.S.C. 30102(a)(6), and cannot be assigned a VIN that meets 49 CFR Part 565 requirements'),
    (10, "10 - Off-Road Vehicle Warning \u2013 This is not a Vehicle Identification Number (VIN) for a motor vehicle. This indicates that the manufacturer did not certify this product as complying with the Federal Motor Vehicle Safety Standards that are applicable to motor vehicles as defined in 49 U.S.C. 30102. "),
    (11, "11 - Incorrect Model Year - Position 10 does not match valid model year codes (I, O, Q, U, Z, 0). Decoded data may not be accurate."),
    (12, "12 - Model Year Warning - Model Year entered for decoding with VIN does not match the model year based on the 10th position in VIN."),
    (14, "14 - Unable to provide information for some of the characters in the VIN, based on the manufacturer submission."),
    (400, "400 - Invalid Characters Present"),
)


class BuildError(Exception):
    """A problem with the input or a layout limit; reported as one line."""


class _FieldError(Exception):
    """A bad value in one column; the row loop adds which row it was."""


# ---------------------------------------------------------------------------
# Archive content: one list of rows per root vector, in archive field order.
# Texts are str here; string ids are assigned while the image is written.


@dataclass
class ArchiveData:
    # (id, code, manufacturer_id, make_id, vehicle_type_id, truck_type_id,
    #  published_on, created_on)
    wmis: list = field(default_factory=list)
    # (id, wmi_id, vin_schema_id, year_from, year_to)
    wmi_schemas: list = field(default_factory=list)
    # (id, to_be_qced)
    vin_schemas: list = field(default_factory=list)
    # (id, vin_schema_id, keys, regex, element_id, attribute_id, created_on,
    #  specificity, has_class)
    patterns: list = field(default_factory=list)
    # (id, name, code, is_private, group_name, data_type, decode, decoded,
    #  weight)
    elements: list = field(default_factory=list)
    make_models: list = field(default_factory=list)      # (make_id, model_id)
    wmi_makes: list = field(default_factory=list)        # (wmi_id, make_id)
    engine_models: list = field(default_factory=list)    # (id, name)
    # (id, engine_model_id, element_id, attribute_id, created_on)
    engine_patterns: list = field(default_factory=list)
    # (id, element_id, vehicle_type_id, default_value, active, created_on)
    defaults: list = field(default_factory=list)
    vin_exceptions: list = field(default_factory=list)   # (vin, check_digit)
    # (id, from_element_id, to_element_id, formula)
    conversions: list = field(default_factory=list)
    lookups: list = field(default_factory=list)          # (table, id, name)
    # (id, make_id, vehicle_type_id, to_be_qced)
    vspec_schemas: list = field(default_factory=list)
    # (id, vspec_schema_id)
    vspec_schema_patterns: list = field(default_factory=list)
    # (id, vspec_schema_pattern_id, is_key, element_id, attribute_id,
    #  created_on)
    vspec_patterns: list = field(default_factory=list)
    vspec_schema_models: list = field(default_factory=list)  # (schema, model)
    vspec_schema_years: list = field(default_factory=list)   # (schema, year)


# Row encodings: (struct format, positions of string fields in the row tuple,
# alignment). '<' keeps struct from inserting padding; padding is explicit.
ROW_LAYOUTS: dict[str, tuple[str, tuple[int, ...], int]] = {
    "wmis": ("<iIiiiiqq", (1,), 8),
    "wmi_schemas": ("<iiiii", (), 4),
    "vin_schemas": ("<iB3x", (), 4),
    "patterns": ("<iiIIiIqBB6x", (2, 3, 5), 8),
    "elements": ("<iIIB3xIIIB3xi", (1, 2, 4, 5, 6), 4),
    "make_models": ("<ii", (), 4),
    "wmi_makes": ("<ii", (), 4),
    "engine_models": ("<iI", (1,), 4),
    "engine_patterns": ("<iiiIq", (3,), 8),
    "defaults": ("<iiiIB7xq", (3,), 8),
    "vin_exceptions": ("<IB3x", (0,), 4),
    "conversions": ("<iiiI", (3,), 4),
    "lookups": ("<H2xiI", (2,), 4),
    "vspec_schemas": ("<iiiB3x", (), 4),
    "vspec_schema_patterns": ("<ii", (), 4),
    "vspec_patterns": ("<iiB3xiI4xq", (4,), 8),
    "vspec_schema_models": ("<ii", (), 4),
    "vspec_schema_years": ("<ii", (), 4),
}

ROOT_ORDER = (
    "string_bytes", "string_offsets", "wmis", "wmi_schemas", "vin_schemas",
    "patterns", "elements", "make_models", "wmi_makes", "engine_models",
    "engine_patterns", "defaults", "vin_exceptions", "conversions", "lookups",
    "cover_vins", "vspec_schemas", "vspec_schema_patterns", "vspec_patterns",
    "vspec_schema_models", "vspec_schema_years", "reserved",
)
assert len(ROOT_ORDER) == ROOT_FIELDS
assert [f.name for f in fields(ArchiveData)] == [
    n for n in ROOT_ORDER if n in ROW_LAYOUTS]


# ---------------------------------------------------------------------------
# Pattern keys


def key_regex(key: str) -> str:
    """Regular-expression form of a pattern key that has character classes.

    '*' matches any one character, '|' is a literal bar, a bracket class is
    kept as written; the trailing ".*" lets the key match a longer VIN key.
    A class that is never closed is copied to the end of the key: its form
    does not compile, so the decoder never matches that key.
    """
    out = ["^"]
    i, n = 0, len(key)
    while i < n:
        ch = key[i]
        if ch == "[":
            close = key.find("]", i + 1)
            end = n if close < 0 else close + 1
            out.append(key[i:end])
            i = end
            continue
        out.append("." if ch == "*" else "\\|" if ch == "|" else ch)
        i += 1
    out.append(".*")
    return "".join(out)


def key_specificity(key: str) -> int:
    """Characters of the key that are not '*'; capped at 255 to fit a u8
    (real keys are at most a few dozen characters, and nothing reads it)."""
    return min(len(key) - key.count("*"), 255)


# ---------------------------------------------------------------------------
# Timestamps

_TIMESTAMP = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{0,6}))?Z?",
    re.ASCII)
_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()
_day_cache: dict[str, int] = {}


def parse_timestamp(text: str) -> int:
    """UTC microseconds since the epoch of an export timestamp.

    Exports write "2015-03-04 10:33:34.057000", "2015-03-10 15:25:30" and
    "2026-03-12T04:06:32.407Z", all UTC; raises ValueError for anything else.
    """
    m = _TIMESTAMP.fullmatch(text)
    if m is None:
        raise ValueError(text)
    day_key = text[:10]
    days = _day_cache.get(day_key)
    if days is None:
        days = datetime.date(int(m[1]), int(m[2]), int(m[3])).toordinal() \
            - _EPOCH_ORDINAL
        _day_cache[day_key] = days
    hh, mm, ss = int(m[4]), int(m[5]), int(m[6])
    if hh > 23 or mm > 59 or ss > 59:
        raise ValueError(text)
    frac = m[7] or ""
    micros = int(frac.ljust(6, "0")) if frac else 0
    return ((days * 86400 + hh * 3600 + mm * 60 + ss) * 1_000_000) + micros


# ---------------------------------------------------------------------------
# Column converters. Each returns the archive value or raises _FieldError.

Conv = Callable[[object], object]


def _int(col: str, *, optional: bool = False) -> Conv:
    def conv(v):
        if type(v) is int and ABSENT_I32 < v <= I32_MAX:
            return v
        if v is None:
            if optional:
                return ABSENT_I32
            raise _FieldError(f"column {col} is NULL")
        if type(v) is int:
            if v == ABSENT_I32 and not optional:
                return v
            raise _FieldError(
                f"layout limit: {col} value {v} does not fit a signed 32-bit "
                "integer" + (" (its minimum marks an absent value)"
                             if v == ABSENT_I32 else ""))
        raise _FieldError(f"column {col} holds {v!r}, expected an integer")
    return conv


def _bool(col: str) -> Conv:
    # vPIC flags are 0/1 with NULL meaning not set.
    def conv(v):
        if v is None:
            return 0
        if type(v) is int:
            return 1 if v else 0
        raise _FieldError(f"column {col} holds {v!r}, expected 0 or 1")
    return conv


def _text(col: str, *, null_as_empty: bool = False) -> Conv:
    def conv(v):
        if type(v) is str:
            return v
        if v is None:
            if null_as_empty:
                return ""
            raise _FieldError(f"column {col} is NULL")
        if type(v) is int:  # e.g. attribute ids exported as numbers
            return str(v)
        if type(v) is bytes:
            try:
                return v.decode("utf-8")
            except UnicodeDecodeError:
                raise _FieldError(f"column {col} is not valid UTF-8") from None
        raise _FieldError(f"column {col} holds {v!r}, expected text")
    return conv


def _timestamp(col: str) -> Conv:
    """Optional timestamp: None when NULL or empty."""
    def conv(v):
        if v is None or v == "":
            return None
        if type(v) is str:
            try:
                return parse_timestamp(v)
            except ValueError:
                pass
        raise _FieldError(f"column {col} holds {v!r}, not a timestamp "
                          "like '2015-03-04 10:33:34.057000'")
    return conv


def _first_present(first, second, what: str):
    """`first` when present, else `second`; a row needs one of them."""
    if first is not None:
        return first
    if second is not None:
        return second
    raise _FieldError(f"both CreatedOn and UpdatedOn are empty; the row "
                      f"needs its {what}")


def _latest(upd, cre):
    """The row's last change: UpdatedOn when present, else CreatedOn."""
    return _first_present(upd, cre, "last change")


def _creation(cre, upd):
    """A WMI's creation instant: CreatedOn, else UpdatedOn."""
    return _first_present(cre, upd, "creation instant")


# ---------------------------------------------------------------------------
# Reading the source


class Source:
    """Tables of one SQLite database, matched by name ignoring case."""

    def __init__(self, conn: sqlite3.Connection, label: str):
        self.conn = conn
        self.label = label
        try:
            names = [r[0] for r in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' "
                "ORDER BY name")]
        except sqlite3.DatabaseError as e:
            raise BuildError(f"{label}: not a readable SQLite database "
                             f"({e})") from None
        self.tables: dict[str, str] = {}
        for name in names:
            self.tables.setdefault(name.lower(), name)

    def find(self, name: str) -> str | None:
        return self.tables.get(name.lower())

    def read(self, table: str, specs: Sequence[tuple[str, Conv]],
             make_row: Callable[..., tuple] | None = None) -> list[tuple]:
        """Rows of `table` in stored (rowid) order, each column converted,
        then shaped by `make_row`. Errors name the table, row and column."""
        try:
            cols = {r[1].lower(): r[1] for r in self.conn.execute(
                f"PRAGMA table_info({_quote(table)})")}
        except sqlite3.Error as e:
            raise BuildError(f"{self.label}: table {table}: {e}") from None
        actual = []
        for col, _ in specs:
            if col.lower() not in cols:
                raise BuildError(f"{self.label}: table {table} has no "
                                 f"column {col}")
            actual.append(cols[col.lower()])
        id_pos = next((i for i, (c, _) in enumerate(specs)
                       if c.lower() == "id"), None)
        convs = [conv for _, conv in specs]
        sql = (f"SELECT rowid, {', '.join(_quote(c) for c in actual)} "
               f"FROM {_quote(table)} ORDER BY rowid")
        out = []
        raw = None
        try:
            for raw in self.conn.execute(sql):
                vals = [c(v) for c, v in zip(convs, raw[1:])]
                out.append(make_row(*vals) if make_row else tuple(vals))
        except _FieldError as e:
            where = (f"Id={raw[1 + id_pos]!r}" if id_pos is not None
                     else f"rowid {raw[0]}")
            raise BuildError(f"{self.label}: table {table}, row {where}: "
                             f"{e}") from None
        except sqlite3.Error as e:
            raise BuildError(f"{self.label}: table {table}: {e}") from None
        return out


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _stable_sort(rows: list, pos: int) -> list:
    rows.sort(key=lambda r: r[pos])
    return rows


def read_archive_data(src: Source) -> ArchiveData:
    """Everything the archive holds, read and sorted in archive order."""
    d = ArchiveData()

    def table(name: str, required: bool = False) -> str | None:
        t = src.find(name)
        if t is None and required:
            raise BuildError(f"{src.label}: required table {name} is missing")
        return t

    # Required tables are checked first so a wrong file fails on the most
    # telling problem rather than on some later column.
    t_wmi, t_ws, t_vs, t_pat, t_el = (
        table(n, required=True)
        for n in ("Wmi", "Wmi_VinSchema", "VinSchema", "Pattern", "Element"))

    def wmi_row(id_, code, man, make, vtype, truck, pub, cre, upd):
        created = _creation(cre, upd)
        return (id_, code, man, make, vtype, truck,
                ABSENT_I64 if pub is None else pub, created)

    d.wmis = src.read(t_wmi, [
        ("Id", _int("Id")), ("Wmi", _text("Wmi")),
        ("ManufacturerId", _int("ManufacturerId", optional=True)),
        ("MakeId", _int("MakeId", optional=True)),
        ("VehicleTypeId", _int("VehicleTypeId", optional=True)),
        ("TruckTypeId", _int("TruckTypeId", optional=True)),
        ("PublicAvailabilityDate", _timestamp("PublicAvailabilityDate")),
        ("CreatedOn", _timestamp("CreatedOn")),
        ("UpdatedOn", _timestamp("UpdatedOn")),
    ], wmi_row)
    d.wmis.sort(key=lambda r: r[1].encode("utf-8"))
    for a, b in zip(d.wmis, d.wmis[1:]):
        if a[1] == b[1]:
            raise BuildError(
                f"layout limit: WMI code {a[1]!r} occurs more than once "
                f"(Wmi rows Id={a[0]} and Id={b[0]}); the archive needs each "
                "code once, since string ids 0..W-1 are the WMI codes")

    d.wmi_schemas = _stable_sort(src.read(t_ws, [
        ("Id", _int("Id")), ("WmiId", _int("WmiId")),
        ("VinSchemaId", _int("VinSchemaId")), ("YearFrom", _int("YearFrom")),
        ("YearTo", _int("YearTo", optional=True)),
    ]), 1)

    d.vin_schemas = _stable_sort(src.read(t_vs, [
        ("Id", _int("Id")), ("TobeQCed", _bool("TobeQCed")),
    ]), 0)

    def pattern_row(id_, schema, keys, element, attribute, cre, upd):
        has_class = "[" in keys
        return (id_, schema, keys, key_regex(keys) if has_class else None,
                element, attribute, _latest(upd, cre),
                key_specificity(keys), 1 if has_class else 0)

    d.patterns = _stable_sort(src.read(t_pat, [
        ("Id", _int("Id")), ("VinSchemaId", _int("VinSchemaId")),
        ("Keys", _text("Keys")), ("ElementId", _int("ElementId")),
        ("AttributeId", _text("AttributeId")),
        ("CreatedOn", _timestamp("CreatedOn")),
        ("UpdatedOn", _timestamp("UpdatedOn")),
    ], pattern_row), 1)

    def element_row(id_, name, code, private, group, dtype, decode, weight):
        return (id_, name, code, private, group, dtype, decode,
                1 if decode else 0, weight)

    d.elements = _stable_sort(src.read(t_el, [
        ("Id", _int("Id")), ("Name", _text("Name")), ("Code", _text("Code")),
        ("IsPrivate", _bool("IsPrivate")),
        ("GroupName", _text("GroupName", null_as_empty=True)),
        ("DataType", _text("DataType")),
        ("Decode", _text("Decode", null_as_empty=True)),
        ("weight", _int("weight", optional=True)),
    ], element_row), 0)

    def optional(name: str, specs, sort_pos: int | None, make_row=None):
        t = table(name)
        if t is None:
            return []
        rows = src.read(t, specs, make_row)
        if sort_pos is not None:
            rows.sort(key=lambda r: r[sort_pos])
        return rows

    d.make_models = optional("Make_Model", [
        ("MakeId", _int("MakeId")), ("ModelId", _int("ModelId"))], 1)
    d.wmi_makes = optional("Wmi_Make", [
        ("WmiId", _int("WmiId")), ("MakeId", _int("MakeId"))], 0)
    d.engine_models = optional("EngineModel", [
        ("Id", _int("Id")), ("Name", _text("Name"))], 0)

    def changed_row(*vals):
        *head, cre, upd = vals
        return (*head, _latest(upd, cre))

    d.engine_patterns = optional("EngineModelPattern", [
        ("Id", _int("Id")), ("EngineModelId", _int("EngineModelId")),
        ("ElementId", _int("ElementId")),
        ("AttributeId", _text("AttributeId")),
        ("CreatedOn", _timestamp("CreatedOn")),
        ("UpdatedOn", _timestamp("UpdatedOn")),
    ], 1, changed_row)
    d.defaults = optional("DefaultValue", [
        ("Id", _int("Id")), ("ElementId", _int("ElementId")),
        ("VehicleTypeId", _int("VehicleTypeId")),
        ("DefaultValue", _text("DefaultValue")),
        ("IsActive", _bool("IsActive")),
        ("CreatedOn", _timestamp("CreatedOn")),
        ("UpdatedOn", _timestamp("UpdatedOn")),
    ], 2, changed_row)
    d.vin_exceptions = optional("VinException", [
        ("VIN", _text("VIN")), ("CheckDigit", _bool("CheckDigit"))], None)
    d.vin_exceptions.sort(key=lambda r: r[0].encode("utf-8"))
    d.conversions = optional("Conversion", [
        ("Id", _int("Id")), ("FromElementId", _int("FromElementId")),
        ("ToElementId", _int("ToElementId")),
        ("Formula", _text("Formula"))], 0)

    d.lookups = read_lookups(src)

    d.vspec_schemas = optional("VehicleSpecSchema", [
        ("Id", _int("Id")), ("MakeId", _int("MakeId")),
        ("VehicleTypeId", _int("VehicleTypeId")),
        ("TobeQCed", _bool("TobeQCed"))], 1)
    d.vspec_schema_patterns = optional("VSpecSchemaPattern", [
        ("Id", _int("Id")), ("SchemaId", _int("SchemaId"))], 1)
    d.vspec_patterns = optional("VehicleSpecPattern", [
        ("Id", _int("Id")),
        ("VSpecSchemaPatternId", _int("VSpecSchemaPatternId")),
        ("IsKey", _bool("IsKey")), ("ElementId", _int("ElementId")),
        ("AttributeId", _text("AttributeId")),
        ("CreatedOn", _timestamp("CreatedOn")),
        ("UpdatedOn", _timestamp("UpdatedOn")),
    ], 1, changed_row)
    d.vspec_schema_models = optional("VehicleSpecSchema_Model", [
        ("VehicleSpecSchemaId", _int("VehicleSpecSchemaId")),
        ("ModelId", _int("ModelId"))], 0)
    d.vspec_schema_years = optional("VehicleSpecSchema_Year", [
        ("VehicleSpecSchemaId", _int("VehicleSpecSchemaId")),
        ("Year", _int("Year"))], 0)
    return d


def read_lookups(src: Source) -> list[tuple[int, int, str]]:
    rows: list[tuple[int, int, str]] = []
    for number, name in enumerate(LOOKUP_TABLES):
        t = src.find(name)
        if t is None:
            if number == ERRORCODE_TABLE:
                rows.extend((number, code, text)
                            for code, text in BUILTIN_ERROR_CODES)
            continue
        part = src.read(t, [("Id", _int("Id")), ("Name", _text("Name"))])
        part.sort(key=lambda r: r[0])
        for a, b in zip(part, part[1:]):
            if a[0] == b[0]:
                raise BuildError(f"{src.label}: table {t}: Id {a[0]} occurs "
                                 "more than once; lookup ids must be unique")
        rows.extend((number, id_, text) for id_, text in part)
    return rows


# ---------------------------------------------------------------------------
# Opening sources

SQLITE_MAGIC = b"SQLite format 3\x00"
GZIP_MAGIC = b"\x1f\x8b"


def is_sql_script(path: str) -> bool:
    return path.lower().endswith(".sql")


@contextlib.contextmanager
def open_source(paths: Sequence[str]) -> Iterator[Source]:
    """A Source over one database file (gzip or not) or over SQL scripts
    run in order into a fresh in-memory database."""
    with contextlib.ExitStack() as stack:
        if all(is_sql_script(p) for p in paths):
            conn = sqlite3.connect(":memory:")
            stack.callback(conn.close)
            for p in paths:
                try:
                    with open(p, encoding="utf-8") as f:
                        script = f.read()
                except FileNotFoundError:
                    raise BuildError(f"{p}: no such file") from None
                except (OSError, UnicodeDecodeError) as e:
                    raise BuildError(f"{p}: cannot read script ({e})") from None
                try:
                    conn.executescript(script)
                except sqlite3.Error as e:
                    raise BuildError(f"{p}: SQL error: {e}") from None
            yield Source(conn, " + ".join(paths))
            return

        (path,) = paths
        head = _read_head(path)
        db_path = path
        if head.startswith(GZIP_MAGIC):
            db_path = stack.enter_context(_gunzipped(path))
            head = _read_head(db_path)
        if not head.startswith(SQLITE_MAGIC):
            raise BuildError(f"{path}: not a SQLite database"
                             + (" (after gzip decompression)"
                                if db_path != path else ""))
        uri = "file:" + _uri_path(os.path.abspath(db_path)) + "?mode=ro"
        if db_path != path:
            # Our private copy: no other writer, so no locks and no WAL
            # side files (-shm, -wal) left behind next to it.
            uri += "&immutable=1"
        try:
            conn = sqlite3.connect(uri, uri=True)
        except sqlite3.Error as e:
            raise BuildError(f"{path}: cannot open database ({e})") from None
        stack.callback(conn.close)
        yield Source(conn, path)


def _uri_path(path: str) -> str:
    from urllib.parse import quote
    return quote(path.replace(os.sep, "/"), safe="/")


def _read_head(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read(len(SQLITE_MAGIC))
    except FileNotFoundError:
        raise BuildError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise BuildError(f"{path}: is a directory, not a database") from None
    except OSError as e:
        raise BuildError(f"{path}: cannot read ({e.strerror})") from None


@contextlib.contextmanager
def _gunzipped(path: str) -> Iterator[str]:
    fd, tmp = tempfile.mkstemp(prefix="build_archive-", suffix=".sqlite")
    try:
        try:
            with gzip.open(path, "rb") as src, os.fdopen(fd, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
        except (EOFError, gzip.BadGzipFile, zlib.error) as e:
            raise BuildError(f"{path}: broken gzip data ({e or 'truncated'})"
                             ) from None
        except OSError as e:
            raise BuildError(f"{path}: cannot decompress ({e})") from None
        yield tmp
    finally:
        for leftover in (tmp, tmp + "-wal", tmp + "-shm", tmp + "-journal"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(leftover)


# ---------------------------------------------------------------------------
# Writing the image


class _Pool:
    """The deduplicated string pool; ids follow first use."""

    def __init__(self) -> None:
        self.ids: dict[str, int] = {}
        self.data = bytearray()
        self._ends: list[int] = []

    def sid(self, text: str) -> int:
        i = self.ids.get(text)
        if i is None:
            try:
                b = text.encode("utf-8")
            except UnicodeEncodeError:
                raise BuildError(f"text {text!r} is not valid UTF-8") from None
            i = len(self._ends)
            self.ids[text] = i
            self.data += b
            self._ends.append(len(self.data))
        return i

    def offsets_bytes(self) -> bytes:
        if not self._ends:
            return b""
        if len(self.data) > U32_MAX or len(self._ends) >= U32_MAX:
            raise BuildError("layout limit: the string pool exceeds 4 GiB or "
                             "2^32 strings")
        return struct.pack(f"<{len(self._ends) + 1}I", 0, *self._ends)


def _pack_rows(name: str, rows: list, pool: _Pool) -> bytes:
    fmt, text_pos, _ = ROW_LAYOUTS[name]
    pack = struct.Struct(fmt).pack
    sid = pool.sid
    ids = pool.ids
    if len(rows) > U32_MAX:
        raise BuildError(f"layout limit: {name} has more than 2^32 rows")
    out = []
    try:
        if not text_pos:
            for r in rows:
                out.append(pack(*r))
        else:
            for r in rows:
                r = list(r)
                for p in text_pos:
                    t = r[p]
                    if t is None:      # pattern regex of a plain key
                        r[p] = 0
                    else:
                        i = ids.get(t)
                        r[p] = sid(t) if i is None else i
                out.append(pack(*r))
    except struct.error as e:
        raise BuildError(f"layout limit: {name} row {len(out)} "
                         f"{rows[len(out)]!r} does not fit its layout ({e})"
                         ) from None
    return b"".join(out)


def _archived_strings(texts: Sequence[str], text_start: int
                      ) -> tuple[bytes, bytes]:
    """(out-of-line text bytes, 8-byte records) for archived strings whose
    text bytes start at image position `text_start`, records right after
    them at the next multiple of 4."""
    encoded = []
    for t in texts:
        try:
            b = t.encode("utf-8")
        except (UnicodeEncodeError, AttributeError):
            raise BuildError(f"cover VIN {t!r} is not UTF-8 text") from None
        if len(b) > ARCHIVED_STRING_MAX:
            raise BuildError("layout limit: an archived string is longer "
                             "than 2^30 bytes")
        encoded.append(b)
    heap = bytearray()
    places = []
    for b in encoded:
        if len(b) > 8:
            places.append(len(heap))
            heap += b
        else:
            places.append(None)
    records_start = _align(text_start + len(heap), 4)
    records = bytearray()
    for k, (b, place) in enumerate(zip(encoded, places)):
        if place is None:
            records += b.ljust(8, b"\xff")
            continue
        n = len(b)
        word = 0x80 | (n & 0x3F) | ((n >> 6) << 8)
        rel = text_start + place - (records_start + 8 * k)
        if rel < -(2**31):
            raise BuildError("layout limit: archived string offset does not "
                             "fit 32 bits")
        records += struct.pack("<Ii", word, rel)
    return bytes(heap), bytes(records)


def _align(n: int, a: int) -> int:
    return (n + a - 1) // a * a


def build_image(data: ArchiveData | None = None,
                cover_vins: Sequence[str] = (),
                cover_instant: int | None = None) -> bytes:
    """The archive image of `data` (all tables empty when None); the
    instant the cover list was computed at goes into header bytes 48-55."""
    data = data or ArchiveData()
    pool = _Pool()
    # String ids 0..W-1 must be the WMI codes in row order, which is code
    # byte order: readers binary-search the WMI table through them.
    for i, row in enumerate(data.wmis):
        if pool.sid(row[1]) != i:
            raise BuildError(f"layout limit: WMI code {row[1]!r} is not "
                             "unique or the WMI rows are not in code order")

    packed = {name: _pack_rows(name, getattr(data, name), pool)
              for name in ROW_LAYOUTS}
    counts = {name: len(getattr(data, name)) for name in ROW_LAYOUTS}

    img = bytearray(HEADER_SIZE)
    placed: list[tuple[int, int]] = []   # (position, count) per root field

    def put(blob: bytes, count: int, align: int) -> None:
        if count == 0:
            placed.append((0, 0))
            return
        img.extend(bytes(_align(len(img), align) - len(img)))
        placed.append((len(img), count))
        img.extend(blob)

    for name in ROOT_ORDER:
        if name == "string_bytes":
            put(bytes(pool.data), len(pool.data), 1)
        elif name == "string_offsets":
            blob = pool.offsets_bytes()
            put(blob, len(blob) // 4, 4)
        elif name == "cover_vins":
            # Out-of-line cover texts go just before their records.
            heap, records = _archived_strings(cover_vins, len(img))
            if records:
                img.extend(heap)
            put(records, len(cover_vins), 4)
        elif name == "reserved":
            put(b"", 0, 4)
        else:
            put(packed[name], counts[name], ROW_LAYOUTS[name][2])

    img.extend(bytes(_align(len(img), 8) - len(img)))
    root_pos = len(img)
    if root_pos + ROOT_SIZE > I32_MAX:
        raise BuildError(f"layout limit: image of {root_pos + ROOT_SIZE} "
                         "bytes is too large for 32-bit relative offsets")
    for k, (pos, count) in enumerate(placed):
        rel = pos - (root_pos + 8 * k) if count else 0
        img.extend(struct.pack("<iI", rel, count))

    struct.pack_into("<8sI", img, 0, MAGIC, FORMAT)
    img[14:46] = hashlib.sha256(img[HEADER_SIZE:]).digest()
    struct.pack_into("<H", img, 46, HEADER_SIZE)
    if cover_instant is not None:
        struct.pack_into("<q", img, 48, cover_instant)
    return bytes(img)


def _check_output_path(out_path: str) -> None:
    if os.path.isdir(out_path):
        raise BuildError(f"{out_path}: is a directory")
    directory = os.path.dirname(os.path.abspath(out_path))
    if not os.path.isdir(directory):
        raise BuildError(f"{out_path}: directory {directory} does not exist")


def _temp_beside(out_path: str, suffix: str) -> tuple[int, str]:
    """A new hidden temporary file in the directory of `out_path`."""
    try:
        return tempfile.mkstemp(
            dir=os.path.dirname(os.path.abspath(out_path)),
            prefix="." + os.path.basename(out_path) + ".", suffix=suffix)
    except OSError as e:
        raise BuildError(f"{out_path}: cannot write ({e.strerror})") from None


def _write_atomic(out_path: str, image: bytes) -> None:
    """Write through a temporary file beside the target, so a failed or
    interrupted build never leaves a partial archive under the real name."""
    _check_output_path(out_path)
    fd, tmp = _temp_beside(out_path, ".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
        # mkstemp creates 0600; give the archive the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, out_path)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError):
            raise BuildError(f"{out_path}: cannot write ({e.strerror})"
                             ) from None
        raise


def write_archive(out_path: str, data: ArchiveData | None = None, *,
                  cover_vins: Sequence[str] = (),
                  cover_instant: int | None = None) -> bytes:
    """Build the image of `data` with the given cover-VIN list, write it to
    `out_path` atomically and return it."""
    image = build_image(data, cover_vins, cover_instant)
    _write_atomic(out_path, image)
    return image


DAY_SECONDS = 86_400


def cover_instant(data: ArchiveData) -> int:
    """The instant (Unix seconds) the cover list is computed at: the UTC
    midnight after the latest creation or publication time in the data, so
    that the same export always gives the same list, whatever the wall
    clock says when it is built."""
    stamps = [(data.wmis, (6, 7)), (data.patterns, (6,)),
              (data.engine_patterns, (4,)), (data.defaults, (5,)),
              (data.vspec_patterns, (5,))]
    latest = max((row[i] for rows, cols in stamps for row in rows
                  for i in cols if row[i] != ABSENT_I64), default=0)
    return (latest // 1_000_000 // DAY_SECONDS + 1) * DAY_SECONDS


def compute_cover(tool: str, data: ArchiveData, instant: int,
                  out_path: str) -> tuple[list[str], str]:
    """Run the cover tool on the image of `data` (written to a temporary
    file beside `out_path`, removed afterwards); return its VINs and its
    report. The tool also checks that the VINs cover everything the corpus
    exercises, so an incomplete list fails the build."""
    image = build_image(data, (), instant)
    fd, tmp = _temp_beside(out_path, ".cover.tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
        try:
            r = subprocess.run([tool, tmp, str(instant), "--check"],
                               capture_output=True, text=True)
        except OSError as e:
            raise BuildError(f"{tool}: cannot run the cover tool "
                             f"({e.strerror})") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
    if r.returncode != 0:
        detail = r.stderr.strip() or f"exit status {r.returncode}"
        raise BuildError(f"{tool}: the cover tool failed: {detail}")
    vins = r.stdout.splitlines()
    for vin in vins:
        if not vin or not vin.isascii() or not vin.isalnum():
            raise BuildError(f"{tool}: the cover tool printed {vin!r}, "
                             "which is not a VIN")
    return vins, r.stderr.strip()


def root_counts(image: bytes) -> list[tuple[str, int]]:
    base = len(image) - ROOT_SIZE
    return [(name, struct.unpack_from("<I", image, base + 8 * k + 4)[0])
            for k, name in enumerate(ROOT_ORDER)]


# ---------------------------------------------------------------------------
# Command line


def _fail(message: str) -> int:
    # One line, whatever the underlying error text holds.
    print("build_archive: error: " + " ".join(message.splitlines()),
          file=sys.stderr)
    return 1


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="build_archive.py",
        description="Build the tessarik reference archive from a vPIC SQLite "
                    "export (optionally gzip-compressed) or from SQL scripts.")
    parser.add_argument(
        "sources", nargs="*", metavar="SOURCE",
        help="a SQLite database (.gz allowed), or one or more .sql scripts "
             "run in order into an in-memory database")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="archive file to write")
    parser.add_argument("--placeholder", action="store_true",
                        help="write the empty placeholder archive instead")
    parser.add_argument("--cover-tool", metavar="PATH",
                        help="fill the cover-VIN list with this "
                             "tessarik_cover program")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no statistics (errors are still reported)")
    args = parser.parse_args(argv)

    if args.placeholder and args.sources:
        parser.error("--placeholder takes no SOURCE")
    if args.placeholder and args.cover_tool:
        parser.error("--placeholder takes no --cover-tool")
    if not args.placeholder and not args.sources:
        parser.error("a SOURCE (or --placeholder) is required")
    if len(args.sources) > 1 and not all(map(is_sql_script, args.sources)):
        parser.error("several sources are allowed only as .sql scripts")

    started = time.monotonic()
    try:
        _check_output_path(args.output)  # fail before a long read, not after
        if args.placeholder:
            image = write_archive(args.output)
        else:
            with open_source(args.sources) as src:
                data = read_archive_data(src)
            if args.cover_tool:
                instant = cover_instant(data)
                cover, report = compute_cover(args.cover_tool, data,
                                              instant, args.output)
                image = write_archive(args.output, data, cover_vins=cover,
                                      cover_instant=instant)
            else:
                image = write_archive(args.output, data)
    except sqlite3.Error as e:
        # Damage the reader only meets mid-query (e.g. a truncated file).
        return _fail(f"{', '.join(args.sources)}: database error: {e}")
    except BuildError as e:
        return _fail(str(e))

    if args.quiet:
        return 0
    for name, count in root_counts(image):
        print(f"{name:24}{count:>12,}")
    if args.cover_tool:
        when = datetime.datetime.fromtimestamp(instant, datetime.timezone.utc)
        print(f"{'cover instant':24}{instant:>12}  ({when:%Y-%m-%d %H:%M} UTC)")
        for line in report.splitlines():
            print(f"{'cover tool':24}{line}")
    print(f"{'image bytes':24}{len(image):>12,}  -> {args.output} "
          f"({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The tessarik archive: its byte layout, the vPIC tables it is read from,
and the writer.

The output is the read-only image that the module embeds or maps: a 64-byte
header, the row vectors, and a 22-vector root record at the very end. Every
row is a fixed-size little-endian record read in place by the C++ side, so
the byte layouts below must match src/db.h exactly. The same input always
gives a byte-identical image.

The cover-VIN list is computed by the tessarik_cover program on the image at
a fixed instant derived from the data; the instant is recorded in header
bytes 48-55 (i64 Unix seconds) so that anyone can recompute the list.

Standard library only, and nothing here imports the extension module: the
C++ build runs this code before the module exists.
"""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import os
import re
import sqlite3
import stat
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field, fields
from typing import Callable, NamedTuple, Sequence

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


def key_class_faults(key: str) -> list[str]:
    """The classes of a key that cannot compile, each as written.

    Reads the classes as key_regex copies them: a class never closed, a
    range written high to low ("[C-A]") or a lone backslash before the
    closing bracket (which it escapes) makes the stored form fail to
    compile, and the decoder then never matches the key.
    """
    faults = []
    i, n = 0, len(key)
    while i < n:
        if key[i] != "[":
            i += 1
            continue
        close = key.find("]", i + 1)
        if close < 0:
            faults.append(key[i:])
            break
        body = key[i + 1:close]
        j, bad = 0, False
        while j < len(body) and not bad:
            if body[j] == "\\":
                bad = j + 1 == len(body)
                j += 2
            elif j + 2 < len(body) and body[j + 1] == "-":
                bad = body[j] > body[j + 2]
                j += 3
            else:
                j += 1
        if bad:
            faults.append(key[i:close + 1])
        i = close + 1
    return faults


# The decoder hands a form to its regular-expression engine only when it is
# at most this long, holds no group and repeats nothing but once (the
# trailing ".*"); forms of plain classes it matches itself, whatever their
# length.
REGEX_BYTES = 64


def _strict_class(body: bytes) -> bool:
    if body.startswith(b"^"):
        return False
    j = 0
    while j < len(body):
        if body[j] in b"[\\" or body[j] >= 0x80:
            return False
        if j + 2 < len(body) and body[j + 1] == ord("-"):
            if body[j] > body[j + 2] or body[j + 2] in b"[\\" or body[j + 2] >= 0x80:
                return False
            j += 3
        else:
            j += 1
    return True


def _form_is_byte_sets(form: bytes) -> bool:
    if len(form) < 3 or not form.startswith(b"^") or not form.endswith(b".*") or not form.isascii():
        return False
    body, i = form[1:-2], 0
    while i < len(body):
        if body[i] == ord("\\"):
            if i + 1 >= len(body):
                return False
            i += 2
        elif body[i] == ord("["):
            close = body.find(b"]", i + 1)
            if close < 0 or not _strict_class(body[i + 1:close]):
                return False
            i = close + 1
        elif body[i] in b"()*+$?]^{|}":
            return False
        else:
            i += 1
    return True


def _regex_within_bounds(form: bytes) -> bool:
    if len(form) > REGEX_BYTES or b"(" in form:
        return False
    repetitions, in_class, i = 0, False, 0
    while i < len(form):
        c = form[i:i + 1]
        if c == b"\\":
            i += 1
        elif in_class:
            in_class = c != b"]"
        elif c == b"[":
            in_class = True
        elif c in (b"*", b"+", b"?", b"{"):
            repetitions += 1
            if repetitions > 1:
                return False
        i += 1
    return True


def key_form_refused(key: str) -> bool:
    """Whether the decoder refuses to compile the key's form at all (too
    long, a group, more than one repetition): the key then matches nothing."""
    form = key_regex(key).encode()
    return not _form_is_byte_sets(form) and not _regex_within_bounds(form)


def keys_that_never_match(data: ArchiveData) -> list[str]:
    """The distinct pattern keys holding a class that cannot compile, or
    whose form the decoder refuses to compile, in table order: data faults
    worth a warning, since such keys match no VIN."""
    seen: dict[str, None] = {}
    for row in data.patterns:
        key = row[2]
        if "[" in key and key not in seen and (key_class_faults(key) or key_form_refused(key)):
            seen[key] = None
    return list(seen)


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
# SQLite hands over typed values; a PostgreSQL dump hands over text (None for
# NULL), which each converter's `from_text` turns into the typed value first.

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

    def from_text(v):
        try:
            n = int(v)
        except (TypeError, ValueError):
            return conv(v)
        return n if ABSENT_I32 < n <= I32_MAX else conv(n)
    conv.from_text = from_text
    return conv


# PostgreSQL's boolean output, and 0/1 for flags kept as integers.
_TEXT_FLAGS = {"t": 1, "f": 0, "true": 1, "false": 0, "1": 1, "0": 0}


def _bool(col: str) -> Conv:
    # vPIC flags are 0/1 with NULL meaning not set.
    def conv(v):
        if v is None:
            return 0
        if type(v) is int:
            return 1 if v else 0
        raise _FieldError(f"column {col} holds {v!r}, expected 0 or 1")

    def from_text(v):
        if v is None:
            return 0
        flag = _TEXT_FLAGS.get(v)
        if flag is None:
            raise _FieldError(f"column {col} holds {v!r}, expected a boolean "
                              "(t or f)")
        return flag
    conv.from_text = from_text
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

    def from_text(v):
        return v if v is not None else conv(v)
    conv.from_text = from_text
    return conv


# Readers index an array by element id; the archive reader refuses ids
# outside this range.
MAX_ELEMENT_ID = 65535


def _checked(plain: Conv, check: Callable[[object], object]) -> Conv:
    """`plain`, with its value (from either source) passed through `check`."""
    def conv(v):
        return check(plain(v))
    conv.from_text = lambda v: check(plain.from_text(v))
    return conv


def _element_id(col: str) -> Conv:
    def check(n):
        if not 0 <= n <= MAX_ELEMENT_ID:
            raise _FieldError(f"layout limit: element {col} {n} is outside "
                              f"0-{MAX_ELEMENT_ID}, the ids readers index")
        return n

    return _checked(_int(col), check)


def _wmi_code(col: str) -> Conv:
    # A VIN is ASCII letters and digits: a code with anything else matches
    # no VIN, and the cover tool cannot make one that starts with it.
    def check(code):
        if not (code.isascii() and code.isalnum()):
            raise _FieldError(f"column {col} holds {code!r}: a WMI code is "
                              "ASCII letters and digits, as VINs are")
        return code

    return _checked(_text(col), check)


def _timestamp(col: str) -> Conv:
    """Optional timestamp: None when NULL or empty."""
    def conv(v):
        if v is None or v == "":
            return None
        if type(v) is str:
            micros = _stamp_cache.get(v)
            if micros is not None:
                return micros
            try:
                micros = parse_timestamp(v)
            except ValueError:
                pass
            else:
                if len(_stamp_cache) >= _STAMP_CACHE_MAX:
                    _stamp_cache.clear()
                _stamp_cache[v] = micros
                return micros
        raise _FieldError(f"column {col} holds {v!r}, not a timestamp "
                          "like '2015-03-04 10:33:34.057000'")
    conv.from_text = conv
    return conv


# Rows loaded together share their timestamps; a bounded memo of the parsed
# texts saves most of the parsing.
_STAMP_CACHE_MAX = 1 << 16
_stamp_cache: dict[str, int] = {}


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
# What the archive reads from a vPIC export: tables and columns by name.


class Column(NamedTuple):
    name: str
    conv: Conv
    # The value a row gets when the source has no such column; NO_DEFAULT
    # makes the column required.
    default: object = None


NO_DEFAULT = object()


def _col(name: str, conv_factory, **opts) -> Column:
    return Column(name, conv_factory(name, **opts), NO_DEFAULT)


class TableSpec(NamedTuple):
    name: str                       # vPIC's name; sources match it ignoring case
    columns: tuple[Column, ...]
    make_row: Callable[..., tuple] | None = None
    required: bool = False
    # Readers index the table by its Id, so a repeated Id is refused.
    unique_id: bool = False


def _changed_row(*vals):
    *head, cre, upd = vals
    return (*head, _latest(upd, cre))


def _wmi_row(id_, code, man, make, vtype, truck, pub, cre, upd):
    return (id_, code, man, make, vtype, truck,
            ABSENT_I64 if pub is None else pub, _creation(cre, upd))


def _pattern_row(id_, schema, keys, element, attribute, cre, upd):
    has_class = "[" in keys
    return (id_, schema, keys, key_regex(keys) if has_class else None,
            element, attribute, _latest(upd, cre),
            key_specificity(keys), 1 if has_class else 0)


def _element_row(id_, name, code, private, group, dtype, decode, weight):
    return (id_, name, code, private, group, dtype, decode,
            1 if decode else 0, weight)


def _stamps() -> tuple[Column, Column]:
    return (_col("CreatedOn", _timestamp), _col("UpdatedOn", _timestamp))


# Archive table -> where its rows come from. The first five are required:
# without them no VIN decodes.
TABLE_SPECS: dict[str, TableSpec] = {
    "wmis": TableSpec("Wmi", (
        _col("Id", _int), _col("Wmi", _wmi_code),
        _col("ManufacturerId", _int, optional=True),
        _col("MakeId", _int, optional=True),
        _col("VehicleTypeId", _int, optional=True),
        _col("TruckTypeId", _int, optional=True),
        _col("PublicAvailabilityDate", _timestamp), *_stamps()),
        _wmi_row, True),
    "wmi_schemas": TableSpec("Wmi_VinSchema", (
        _col("Id", _int), _col("WmiId", _int), _col("VinSchemaId", _int),
        _col("YearFrom", _int), _col("YearTo", _int, optional=True)),
        None, True),
    "vin_schemas": TableSpec("VinSchema", (
        _col("Id", _int), _col("TobeQCed", _bool)), None, True),
    "patterns": TableSpec("Pattern", (
        _col("Id", _int), _col("VinSchemaId", _int), _col("Keys", _text),
        _col("ElementId", _int), _col("AttributeId", _text), *_stamps()),
        _pattern_row, True),
    "elements": TableSpec("Element", (
        _col("Id", _element_id), _col("Name", _text), _col("Code", _text),
        _col("IsPrivate", _bool),
        _col("GroupName", _text, null_as_empty=True),
        _col("DataType", _text),
        _col("Decode", _text, null_as_empty=True),
        _col("weight", _int, optional=True)), _element_row, True, True),
    "make_models": TableSpec("Make_Model", (
        _col("MakeId", _int), _col("ModelId", _int))),
    "wmi_makes": TableSpec("Wmi_Make", (
        _col("WmiId", _int), _col("MakeId", _int))),
    "engine_models": TableSpec("EngineModel", (
        _col("Id", _int), _col("Name", _text))),
    "engine_patterns": TableSpec("EngineModelPattern", (
        _col("Id", _int), _col("EngineModelId", _int),
        _col("ElementId", _int), _col("AttributeId", _text), *_stamps()),
        _changed_row),
    # NHTSA's own DefaultValue has no IsActive column: every row it ships
    # is in force.
    "defaults": TableSpec("DefaultValue", (
        _col("Id", _int), _col("ElementId", _int),
        _col("VehicleTypeId", _int), _col("DefaultValue", _text),
        Column("IsActive", _bool("IsActive"), 1), *_stamps()),
        _changed_row),
    "vin_exceptions": TableSpec("VinException", (
        _col("VIN", _text), _col("CheckDigit", _bool))),
    "conversions": TableSpec("Conversion", (
        _col("Id", _int), _col("FromElementId", _int),
        _col("ToElementId", _int), _col("Formula", _text))),
    "vspec_schemas": TableSpec("VehicleSpecSchema", (
        _col("Id", _int), _col("MakeId", _int), _col("VehicleTypeId", _int),
        _col("TobeQCed", _bool))),
    "vspec_schema_patterns": TableSpec("VSpecSchemaPattern", (
        _col("Id", _int), _col("SchemaId", _int))),
    "vspec_patterns": TableSpec("VehicleSpecPattern", (
        _col("Id", _int), _col("VSpecSchemaPatternId", _int),
        _col("IsKey", _bool), _col("ElementId", _int),
        _col("AttributeId", _text), *_stamps()), _changed_row),
    "vspec_schema_models": TableSpec("VehicleSpecSchema_Model", (
        _col("VehicleSpecSchemaId", _int), _col("ModelId", _int))),
    "vspec_schema_years": TableSpec("VehicleSpecSchema_Year", (
        _col("VehicleSpecSchemaId", _int), _col("Year", _int))),
}
# The lookup tables, by their number in the archive.
LOOKUP_SPECS = tuple(TableSpec(name, (_col("Id", _int), _col("Name", _text)),
                               unique_id=True)
                     for name in LOOKUP_TABLES)
ALL_SPECS = (*TABLE_SPECS.values(), *LOOKUP_SPECS)

# Sort column of each table that readers search by (stable: ties keep the
# export's order); vin_exceptions sort by VIN bytes, wmis by code bytes.
SORT_POSITION = {
    "wmi_schemas": 1, "vin_schemas": 0, "patterns": 1, "elements": 0,
    "make_models": 1, "wmi_makes": 0, "engine_models": 0,
    "engine_patterns": 1, "defaults": 2, "conversions": 0,
    "vspec_schemas": 1, "vspec_schema_patterns": 1, "vspec_patterns": 1,
    "vspec_schema_models": 0, "vspec_schema_years": 0,
}


class Source:
    """Tables of one SQLite database, matched by name ignoring case."""

    def __init__(self, conn: sqlite3.Connection, label: str):
        self.conn = conn
        self.label = label
        try:
            names = [r[0] for r in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' "
                "ORDER BY name")]
        except (sqlite3.DatabaseError, UnicodeDecodeError) as e:
            # A name that is not UTF-8 fails in Python, not in SQLite.
            raise BuildError(f"{label}: not a readable SQLite database "
                             f"({e})") from None
        self.tables: dict[str, str] = {}
        for name in names:
            self.tables.setdefault(name.lower(), name)
        # What the export holds that the archive has no place for.
        self.skipped_tables: list[str] = []
        self.skipped_columns: list[str] = []

    def read_tables(self, specs: Sequence[TableSpec]
                    ) -> dict[str, list[tuple]]:
        """Rows of every table of `specs` the database has, by spec name.
        Required tables are checked first, so that a wrong file fails on
        the most telling problem rather than on some later column."""
        for spec in specs:
            if spec.required and spec.name.lower() not in self.tables:
                raise BuildError(f"{self.label}: required table {spec.name} "
                                 "is missing")
        wanted = {spec.name.lower() for spec in specs}
        self.skipped_tables = [t for low, t in self.tables.items()
                               if low not in wanted
                               and not low.startswith("sqlite_")]
        return {spec.name: self.read(self.tables[spec.name.lower()], spec)
                for spec in specs if spec.name.lower() in self.tables}

    def read(self, table: str, spec: TableSpec) -> list[tuple]:
        """Rows of `table` in stored (rowid) order, each column converted,
        then shaped by `make_row`. Errors name the table, row and column."""
        try:
            cols = {r[1].lower(): r[1] for r in self.conn.execute(
                f"PRAGMA table_info({_quote(table)})")}
        except (sqlite3.Error, UnicodeDecodeError) as e:
            raise BuildError(f"{self.label}: table {table}: {e}") from None
        present, defaults = [], []
        for c in spec.columns:
            if c.name.lower() in cols:
                present.append(c)
            elif c.default is NO_DEFAULT:
                raise BuildError(f"{self.label}: table {table} has no "
                                 f"column {c.name}")
            else:
                defaults.append(c)
        wanted = {c.name.lower() for c in spec.columns}
        self.skipped_columns += [f"{table}.{c}" for low, c in cols.items()
                                 if low not in wanted]
        if defaults:
            # Columns the table lacks keep their place with a fixed value.
            spec = _with_defaults(spec, present)
        id_pos = next((i for i, c in enumerate(present)
                       if c.name.lower() == "id"), None)
        convs = [c.conv for c in present]
        make_row = spec.make_row
        sql = (f"SELECT rowid, "
               f"{', '.join(_quote(cols[c.name.lower()]) for c in present)} "
               f"FROM {_quote(table)} ORDER BY rowid")
        out = []
        raw = None
        seen: dict | None = {} if spec.unique_id and id_pos is not None \
            else None
        try:
            for raw in self.conn.execute(sql):
                vals = [c(v) for c, v in zip(convs, raw[1:])]
                out.append(make_row(*vals) if make_row else tuple(vals))
                if seen is not None:
                    first = seen.setdefault(vals[id_pos], raw[0])
                    if first != raw[0]:
                        raise BuildError(
                            f"{self.label}: table {table}, rowid {raw[0]}: "
                            f"Id {vals[id_pos]} occurs more than once (also "
                            f"at rowid {first}); its ids must be unique")
        except _FieldError as e:
            where = (f"Id={raw[1 + id_pos]!r}" if id_pos is not None
                     else f"rowid {raw[0]}")
            raise BuildError(f"{self.label}: table {table}, row {where}: "
                             f"{e}") from None
        except sqlite3.Error as e:
            raise BuildError(f"{self.label}: table {table}: {e}") from None
        return out


def _with_defaults(spec: TableSpec, present: Sequence[Column]) -> TableSpec:
    """`spec` reading only the `present` columns; the others take their
    defaults, in their place, before the row is shaped."""
    have = {c.name for c in present}
    slots = [(c.name in have, c.default) for c in spec.columns]
    shape = spec.make_row or (lambda *vals: tuple(vals))

    def make_row(*vals):
        it = iter(vals)
        return shape(*(next(it) if given else default
                       for given, default in slots))
    return spec._replace(columns=tuple(present), make_row=make_row)


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def read_archive_data(src) -> ArchiveData:
    """Everything the archive holds, read and sorted in archive order.
    `src` is a SQLite Source or a PostgreSQL dump (pgdump.DumpSource)."""
    rows = src.read_tables(ALL_SPECS)
    d = ArchiveData()
    for name, spec in TABLE_SPECS.items():
        setattr(d, name, rows.get(spec.name, []))

    d.wmis.sort(key=lambda r: r[1].encode("utf-8"))
    for a, b in zip(d.wmis, d.wmis[1:]):
        if a[1] == b[1]:
            raise BuildError(
                f"layout limit: WMI code {a[1]!r} occurs more than once "
                f"(Wmi rows Id={a[0]} and Id={b[0]}); the archive needs each "
                "code once, since string ids 0..W-1 are the WMI codes")
    for name, pos in SORT_POSITION.items():
        getattr(d, name).sort(key=lambda r: r[pos])
    d.vin_exceptions.sort(key=lambda r: r[0].encode("utf-8"))
    _check_element_names(src.label, d.elements)
    d.lookups = _lookup_rows(src.label, rows)
    return d


def _check_element_names(label: str, elements: list[tuple]) -> None:
    # Element names are the column names of decoded tables (decode_stream,
    # tessarik file): two elements of one name cannot both be columns.
    first: dict[str, int] = {}
    for row in elements:
        other = first.setdefault(row[1], row[0])
        if other != row[0]:
            raise BuildError(f"{label}: table Element: Name {row[1]!r} is given "
                             f"to Id {other} and Id {row[0]}; element names "
                             "must be unique, since decoded columns bear them")


def _lookup_rows(label: str, rows: dict[str, list[tuple]]
                 ) -> list[tuple[int, int, str]]:
    out: list[tuple[int, int, str]] = []
    for number, name in enumerate(LOOKUP_TABLES):
        part = rows.get(name)
        if part is None:
            if number == ERRORCODE_TABLE:
                out.extend((number, code, text)
                           for code, text in BUILTIN_ERROR_CODES)
            continue
        part.sort(key=lambda r: r[0])
        for a, b in zip(part, part[1:]):
            if a[0] == b[0]:
                raise BuildError(f"{label}: table {name}: Id {a[0]} occurs "
                                 "more than once; lookup ids must be unique")
        out.extend((number, id_, text) for id_, text in part)
    return out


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
    try:
        mode = os.stat(out_path).st_mode
    except (OSError, ValueError):
        return      # absent (or a dangling link): the rename makes it
    if not stat.S_ISREG(mode):
        # Renaming over it would replace a device or FIFO (as root even
        # /dev/null) with a regular file.
        raise BuildError(f"{out_path}: exists and is {_kind(mode)}, not a "
                         "regular file; name a file to write the archive to")


def _kind(mode: int) -> str:
    for test, kind in ((stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"),
                       (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "a special file"


def _temp_beside(out_path: str, suffix: str) -> tuple[int, str]:
    """A new hidden temporary file in the directory of `out_path`."""
    try:
        return tempfile.mkstemp(
            dir=os.path.dirname(os.path.abspath(out_path)),
            prefix="." + os.path.basename(out_path) + ".", suffix=suffix)
    except OSError as e:
        raise BuildError(f"{out_path}: cannot write ({e.strerror})") from None


def _fill_temp(fd: int, tmp: str, data: bytes) -> None:
    """Writes `data` into the new temporary file `fd` (named `tmp`) and
    gives it the usual permissions, where mkstemp creates it 0600."""
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)


def _write_atomic(out_path: str, image: bytes) -> None:
    """Write through a temporary file beside the target, so a failed or
    interrupted build never leaves a partial archive under the real name."""
    _check_output_path(out_path)
    fd, tmp = _temp_beside(out_path, ".tmp")
    try:
        _fill_temp(fd, tmp, image)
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
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(image)
        except OSError as e:
            raise BuildError(f"{out_path}: cannot write the cover tool's "
                             f"input {tmp} ({e.strerror})") from None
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

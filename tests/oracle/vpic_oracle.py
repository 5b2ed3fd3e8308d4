"""A second, deliberately plain VIN decoder, used to cross-check the engine.

It reads a vPIC SQLite export directly (not the compiled archive, so the
archive builder is checked along the way) and decodes one VIN at a time into
the same full-shape dict that ``_tessarik.decode(vin, full=True)`` returns.
Nothing here is tuned beyond caching the work per schema; clarity over speed.

Command line (the module must be importable, e.g. PYTHONPATH=build-xyz):

    python tests/oracle/vpic_oracle.py --compare 0 --mutate
    python tests/oracle/vpic_oracle.py --decode 1HGCM82633A004352 --year 2003
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gzip
import json
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Optional

# ---------------------------------------------------------------------------
# Fixed vocabulary

VIN_ALPHABET = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789"
YEAR_CHARS = "ABCDEFGHJKLMNPRSTVWXY123456789"  # position 10, 2010..2039 in order

TRANSLIT = {c: v for c, v in zip("ABCDEFGH", range(1, 9))}
TRANSLIT.update({"J": 1, "K": 2, "L": 3, "M": 4, "N": 5, "P": 7, "R": 9})
TRANSLIT.update({c: v for c, v in zip("STUVWXYZ", range(2, 10))})
TRANSLIT.update({str(d): d for d in range(10)})
WEIGHTS = (8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2)

LOOKUP_TABLES = (
    "batterytype bedtype bodycab bodystyle destinationmarket drivetype "
    "entertainmentsystem fueltype grossvehicleweightrating make manufacturer "
    "model steering transmission vehicletype brakesystem airbaglocations "
    "wheelbasetype valvetraindesign engineconfiguration airbaglocfront "
    "fueldeliverytype airbaglocknee evdriveunit country pretensioner "
    "seatbeltsall adaptivecruisecontrol abs autobrake blindspotmonitoring ecs "
    "tractioncontrol forwardcollisionwarning lanedeparturewarning "
    "lanekeepsystem rearvisibilitycamera parkassist trailertype "
    "trailerbodytype coolingtype electrificationlevel chargerlevel turbo "
    "errorcode axleconfiguration busfloorconfigtype bustype "
    "custommotorcycletype motorcyclesuspensiontype motorcyclechassistype tpms "
    "dynamicbrakesupport pedestrianautomaticemergencybraking autoreversesystem "
    "automaticpedestrainalertingsound can_aacn edr keylessignition "
    "daytimerunninglight lowerbeamheadlamplightsource "
    "semiautomaticheadlampbeamswitching adaptivedrivingbeam "
    "rearcrosstrafficalert rearautomaticemergencybraking blindspotintervention "
    "lanecenteringassistance nonlanduse fueltanktype fueltankmaterial "
    "combinedbrakingsystem wheeliemitigation"
).split()
assert len(LOOKUP_TABLES) == 72

ELEMENT_LOOKUP = {
    2: "batterytype", 3: "bedtype", 4: "bodycab", 5: "bodystyle",
    10: "destinationmarket", 15: "drivetype", 23: "entertainmentsystem",
    24: "fueltype", 25: "grossvehicleweightrating", 26: "make",
    27: "manufacturer", 28: "model", 36: "steering", 37: "transmission",
    39: "vehicletype", 42: "brakesystem", 55: "airbaglocations",
    56: "airbaglocations", 60: "wheelbasetype", 62: "valvetraindesign",
    64: "engineconfiguration", 65: "airbaglocfront", 66: "fueltype",
    67: "fueldeliverytype", 69: "airbaglocknee", 72: "evdriveunit",
    75: "country", 78: "pretensioner", 79: "seatbeltsall",
    81: "adaptivecruisecontrol", 86: "abs", 87: "autobrake",
    88: "blindspotmonitoring", 99: "ecs", 100: "tractioncontrol",
    101: "forwardcollisionwarning", 102: "lanedeparturewarning",
    103: "lanekeepsystem", 104: "rearvisibilitycamera", 105: "parkassist",
    107: "airbaglocations", 116: "trailertype", 117: "trailerbodytype",
    122: "coolingtype", 126: "electrificationlevel", 127: "chargerlevel",
    135: "turbo", 143: "errorcode", 145: "axleconfiguration",
    148: "busfloorconfigtype", 149: "bustype", 151: "custommotorcycletype",
    152: "motorcyclesuspensiontype", 153: "motorcyclechassistype",
    168: "tpms", 170: "dynamicbrakesupport",
    171: "pedestrianautomaticemergencybraking", 172: "autoreversesystem",
    173: "automaticpedestrainalertingsound", 174: "can_aacn", 175: "edr",
    176: "keylessignition", 177: "daytimerunninglight",
    178: "lowerbeamheadlamplightsource",
    179: "semiautomaticheadlampbeamswitching", 180: "adaptivedrivingbeam",
    183: "rearcrosstrafficalert", 184: "grossvehicleweightrating",
    185: "grossvehicleweightrating", 190: "grossvehicleweightrating",
    192: "rearautomaticemergencybraking", 193: "blindspotintervention",
    194: "lanecenteringassistance", 195: "nonlanduse", 200: "fueltanktype",
    201: "fueltankmaterial", 202: "combinedbrakingsystem",
    203: "wheeliemitigation",
}

GROUP_RANK = {
    "": 0, "General": 1, "Exterior / Body": 2, "Exterior / Dimension": 3,
    "Exterior / Truck": 4, "Exterior / Trailer": 5,
    "Exterior / Wheel tire": 6, "Exterior / Motorcycle": 7,
    "Exterior / Bus": 8, "Interior": 9, "Interior / Seat": 10,
    "Mechanical / Transmission": 11, "Mechanical / Drivetrain": 12,
    "Mechanical / Brake": 13, "Mechanical / Battery": 14,
    "Mechanical / Battery / Charger": 15, "Engine": 16,
    "Passive Safety System": 17,
    "Passive Safety System / Air Bag Location": 18,
    "Active Safety System": 19,
    "Active Safety System / Maintaining Safe Distance": 20,
    "Active Safety System / Forward Collision Prevention": 21,
    "Active Safety System / Lane and Side Assist": 22,
    "Active Safety System / Backing Up and Parking": 23,
    "Active Safety System / 911 Notification": 24,
    "Active Safety System / Lighting Technologies": 25, "Internal": 26,
}

MULTI_VALUED = frozenset((114, 121, 129, 150, 154, 155, 169, 186))
NOTE_LIKE = MULTI_VALUED | {1}
NOT_FROM_PATTERNS = frozenset((26, 27, 29, 39))

# Used only when the export has no ErrorCode table; stored exactly as vPIC
# ships them (several carry trailing blanks, trimmed before use).
BUILTIN_ERROR_TEXTS = {
    0: "0 - VIN decoded clean. Check Digit (9th position) is correct",
    1: "1 - Check Digit (9th position) does not calculate properly",
    2: "2 - VIN corrected, error in one position ",
    3: "3 - VIN corrected, error in one position (assuming Check Digit is correct)",
    4: "4 - VIN corrected, error in one position only (indicated by ! in Suggested VIN), multiple matches found",
    5: "5 - VIN has errors in few positions",
    6: "6 - Incomplete VIN",
    7: "7 - Manufacturer is not registered with NHTSA for sale or importation in the U.S. for use on U.S roads; Please contact the manufacturer directly for more information",
    8: "8 - No detailed data available currently",
    9: '9 - Glider Warning - A "Glider" is not a "motor vehicle", as defined in 49 U.S.C. 30102(a)(6), and cannot be assigned a VIN that meets 49 CFR Part 565 requirements',
    10: "10 - Off-Road Vehicle Warning \u2013 This is not a Vehicle Identification Number (VIN) for a motor vehicle. This indicates that the manufacturer did not certify this product as complying with the Federal Motor Vehicle Safety Standards that are applicable to motor vehicles as defined in 49 U.S.C. 30102. ",
    11: "11 - Incorrect Model Year - Position 10 does not match valid model year codes (I, O, Q, U, Z, 0). Decoded data may not be accurate.",
    12: "12 - Model Year Warning - Model Year entered for decoding with VIN does not match the model year based on the 10th position in VIN.",
    14: "14 - Unable to provide information for some of the characters in the VIN, based on the manufacturer submission.",
    400: "400 - Invalid Characters Present",
}

PENALTY = {1: -5, 2: -100, 3: -100, 4: -200, 5: -300, 6: -10, 7: -10000,
           8: -1000, 11: -20, 12: -20, 14: -30, 400: -40}

MODEL_YEAR_NOTE = (" The Model Year decoded for this VIN may be incorrect. If you know the "
                   "Model year, please enter it and decode again to get more accurate "
                   "information. ")
INCOMPLETE_NOTE = (" Incomplete Vehicle Warning - Please be advised that the vehicle may "
                   "have been altered and may not be an accurate representation of the "
                   "vehicle in its current condition. ")
OFF_ROAD_NOTE = (" NOTE: Disregard if this is an off-road vehicle PIN, as check digit "
                 "calculation may not be accurate.")
EXCEPTION_NOTE = (" NOTE: Check Digit Exception - The check digit was given an exception "
                  "based on data from the OEM indicating an error on production.")
ONE_POSITION_TEXT = ("In the Possible values section, the Numeric value before the : indicates "
                     "the position in error and the values after the : indicate the possible "
                     "values that are allowed in this position.")
MANY_POSITIONS_TEXT = ("The error positions are indicated by ! in Suggested VIN. In the Possible "
                       "values section, each pair of parenthesis indicate information about "
                       "each error position in VIN . The Numeric value before the : indicates "
                       "the position in error and the values after the : indicate the possible "
                       "values that are allowed in this position")

GLIDER_BODY = "64"
OFF_ROAD_BODIES = frozenset("105 113 124 126 127 69 84 86 88 97".split())
INCOMPLETE_BODIES = frozenset("107 112 116 62 63 64 65 67 70 71 72 74 75 76 77 78".split())

I32_MIN, I32_MAX = -(2 ** 31), 2 ** 31 - 1

# The Unicode White_Space property (str.strip() would also take 0x1C..0x1F).
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
               "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")
ASCII_WHITE_SPACE = "\t\n\x0b\x0c\r "

_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_I32_TEXT = re.compile(r"[+-]?[0-9]+")
_TIMESTAMP = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?Z?")
_EPOCH_ORDINAL = _dt.date(1970, 1, 1).toordinal()


def ascii_upper(s: str) -> str:
    return s.translate(_UPPER)


def ascii_lower(s: str) -> str:
    return s.translate(_LOWER)


def ws_trim(s: str) -> str:
    return s.strip(WHITE_SPACE)


def parse_i32(text: str) -> Optional[int]:
    if not _I32_TEXT.fullmatch(text):
        return None
    value = int(text)
    return value if I32_MIN <= value <= I32_MAX else None


def timestamp_us(text) -> Optional[int]:
    """UTC microseconds of a vPIC timestamp text; None for NULL."""
    if text is None:
        return None
    m = _TIMESTAMP.fullmatch(str(text).strip())
    if not m:
        raise ValueError(f"unrecognised timestamp {text!r}")
    y, mo, d, h, mi, s, frac = m.groups()
    days = _dt.date(int(y), int(mo), int(d)).toordinal() - _EPOCH_ORDINAL
    seconds = days * 86400 + int(h) * 3600 + int(mi) * 60 + int(s)
    return seconds * 1_000_000 + int((frac or "").ljust(6, "0"))


def last_change(created, updated) -> Optional[int]:
    return timestamp_us(updated if updated is not None else created)


def year_of_position10(c: str) -> Optional[int]:
    i = YEAR_CHARS.find(c) if len(c) == 1 else -1
    return 2010 + i if i >= 0 else None


def civil_year(seconds: int) -> int:
    return _dt.datetime.fromtimestamp(max(seconds, 0), _dt.timezone.utc).year


def clock_now() -> tuple[int, int]:
    """(now in microseconds, current year), read the way the module reads it."""
    seconds = max(int(time.time()), 0)
    return seconds * 1_000_000, civil_year(seconds)


# ---------------------------------------------------------------------------
# VIN primitives

def normalize_vin(text: str) -> str:
    rebuilt = "".join(c if ord(c) < 0x80 else "&" for c in text)
    return ascii_upper(rebuilt.strip(ASCII_WHITE_SPACE))


def vin_wmi(vin: str) -> str:
    if len(vin) <= 3:
        return vin
    if vin[2] == "9" and len(vin) >= 14:
        return vin[:3] + vin[11:14]
    return vin[:3]


def check_digit_kernel(vin: str, third: str, numeric_from_13: Optional[bool]) -> Optional[str]:
    """The expected position-9 character, '?' for a disallowed character, None unless 17 long."""
    if len(vin) != 17:
        return None
    small = third == "9"
    total = 0
    for p, c in enumerate(vin, start=1):
        digit = "0" <= c <= "9"
        alnum = digit or (c in VIN_ALPHABET)
        if p == 10:
            ok = c in YEAR_CHARS
        elif p == 13:
            ok = digit if (not small and numeric_from_13 is not False) else alnum
        elif p == 14:
            ok = digit if not small else alnum
        elif p >= 15:
            ok = digit
        else:
            ok = alnum
        if not ok:
            return "?"
        total += WEIGHTS[p - 1] * TRANSLIT[c]
    r = total % 11
    return "X" if r == 10 else str(r)


# ---------------------------------------------------------------------------
# Pattern keys

def plain_match(key: str, vin_key: str) -> bool:
    if len(vin_key) < len(key):
        return False
    for k, v in zip(key, vin_key):
        if k != "*" and k != "_" and k != v:
            return False
    return True


def class_form(key: str) -> str:
    """The regular-expression form of a key that holds a character class."""
    out = ["^"]
    i = 0
    while i < len(key):
        c = key[i]
        if c == "[":
            j = key.find("]", i)
            j = len(key) - 1 if j < 0 else j  # an unclosed class is copied as written
            out.append(key[i:j + 1])
            i = j + 1
            continue
        out.append("." if c == "*" else "\\|" if c == "|" else c)
        i += 1
    out.append(".*")
    return "".join(out)


_ANY = None  # marks '.', every character but the newline


def _tokenise(body: str) -> Optional[list]:
    """Per-position character sets of a class form body, or None when it needs a regex."""
    sets: list = []
    i, n = 0, len(body)
    while i < n:
        c = body[i]
        if c == ".":
            sets.append(_ANY)
            i += 1
        elif c == "\\":
            if i + 1 >= n:
                return None
            sets.append(frozenset(body[i + 1]))
            i += 2
        elif c == "[":
            i += 1
            if i < n and body[i] == "^":
                return None
            members: set = set()
            closed = False
            while i < n:
                c = body[i]
                if c == "]":
                    closed = True
                    i += 1
                    break
                if c in "[\\":
                    return None
                if i + 2 < n and body[i + 1] == "-" and body[i + 2] != "]":
                    lo, hi = c, body[i + 2]
                    if lo > hi or hi in "[\\":
                        return None
                    members.update(chr(x) for x in range(ord(lo), ord(hi) + 1))
                    i += 3
                else:
                    members.add(c)
                    i += 1
            if not closed:
                return None
            sets.append(frozenset(members))
        elif c in "()*+$?]^{|}":
            return None
        else:
            sets.append(frozenset(c))
            i += 1
    return sets


class ClassMatcher:
    __slots__ = ("sets", "regex", "failed")

    def __init__(self, form: str):
        self.sets = None
        self.regex = None
        self.failed = False
        if len(form) >= 3 and form.startswith("^") and form.endswith(".*") and form.isascii():
            self.sets = _tokenise(form[1:-2])
        if self.sets is None:
            try:
                self.regex = re.compile(form)
            except re.error:
                self.failed = True

    def is_match(self, vin_key: str) -> bool:
        if self.sets is not None:
            if len(vin_key) < len(self.sets):
                return False
            for s, c in zip(self.sets, vin_key):
                if (c == "\n") if s is _ANY else (c not in s):
                    return False
            return True
        if self.failed:
            return False
        return self.regex.search(vin_key) is not None


def valid_chars_in_key(key: str) -> tuple:
    """(key position, character) pairs a key allows; key position k is VIN position k + 3."""
    pairs = []
    pos = 0
    i = 0
    while i < len(key):
        pos += 1
        c = key[i]
        if c == "*":
            i += 1
        elif c == "#":
            pairs.extend((pos, d) for d in "0123456789")
            i += 1
        elif c == "[":
            j = key.find("]", i)
            j = len(key) - 1 if j < 0 else j
            text = ascii_upper(key[i:j + 1])
            i = j + 1
            if "-" in text or "^" in text:
                try:
                    rx = re.compile("^" + text + "$")
                except re.error:
                    continue
                pairs.extend((pos, a) for a in VIN_ALPHABET if rx.search(a))
            else:
                pairs.extend((pos, a) for a in text[1:-1])
        else:
            pairs.append((pos, c))
            i += 1
    return tuple(pairs)


def rendered(chars: Iterable[str]) -> str:
    return "".join(sorted(chars, key=lambda c: (c.isascii() and c.isalnum(), c)))


# ---------------------------------------------------------------------------
# Exact decimal conversions

@dataclass
class Dec:
    digits: str
    scale: int
    negative: bool

    @staticmethod
    def parse(text: str) -> Optional["Dec"]:
        t = ws_trim(text)
        negative = False
        if t[:1] in ("+", "-"):
            negative = t[0] == "-"
            t = t[1:]
        if t.count(".") > 1 or not t or any(c not in "0123456789." for c in t):
            return None
        whole, _, frac = t.partition(".")
        if not whole and not frac:
            return None
        return Dec(whole + frac, len(frac), negative)

    def zero(self) -> bool:
        return all(c == "0" for c in self.digits)

    def weight_and_firstdigit(self) -> tuple[int, int]:
        k = next((i for i, c in enumerate(self.digits) if c != "0"), None)
        if k is None:
            return 0, 0
        h = (len(self.digits) - k) - self.scale - 1
        width = h % 4 + 1
        group = self.digits[k:k + width].ljust(width, "0")
        return h // 4, int(group)


def format_fixed(digits: str, scale: int) -> str:
    d = digits.lstrip("0") or "0"
    if scale > 0:
        d = d.rjust(scale + 1, "0")
        d = d[:-scale] + "." + d[-scale:]
    return d


def evaluate_formula(formula: str, attribute_id: str) -> str:
    at = formula.find("#x#")
    if at < 0:
        return "0"
    rest = formula[at + 3:].lstrip(WHITE_SPACE)
    if not rest:
        return "0"
    op, factor_text = rest[0], ws_trim(rest[1:])
    value, factor = Dec.parse(attribute_id), Dec.parse(factor_text)
    if value is None or factor is None or op not in "*/":
        return "0"
    if op == "*":
        scale = value.scale + factor.scale
        digits = "0" if value.zero() or factor.zero() else str(int(value.digits) * int(factor.digits))
    else:
        if factor.zero():
            return "0"
        w1, f1 = value.weight_and_firstdigit()
        w2, f2 = factor.weight_and_firstdigit()
        q = w1 - w2 - (1 if f1 <= f2 else 0)
        scale = min(max(16 - 4 * q, value.scale, factor.scale, 0), 1000)
        dividend = value.digits + "0" * (scale + factor.scale - value.scale)
        divisor = int(factor.digits)
        quotient, remainder = divmod(int(dividend), divisor)
        if 2 * remainder >= divisor:
            quotient += 1
        digits = str(quotient)
    text = format_fixed(digits, scale)
    if value.negative != factor.negative and any(c in "123456789" for c in text):
        text = "-" + text
    return text


# ---------------------------------------------------------------------------
# The export

def _open_export(path: Path) -> sqlite3.Connection:
    """A connection to a private, writable copy (gzip or plain) of the export."""
    fd, tmp = tempfile.mkstemp(prefix="vpic-oracle-", suffix=".sqlite")
    with os.fdopen(fd, "wb") as out:
        opener = gzip.open if path.suffix == ".gz" else open
        with opener(path, "rb") as src:
            shutil.copyfileobj(src, out, 1 << 20)
    try:
        disk = sqlite3.connect(tmp)
        conn = sqlite3.connect(":memory:")
        disk.backup(conn)
        disk.close()
    finally:
        os.unlink(tmp)
    return conn


class _Export:
    def __init__(self, conn: sqlite3.Connection):
        self.conn = conn
        self.tables = {name.lower(): name for (name,) in conn.execute(
            "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")}

    def table(self, name: str) -> Optional[str]:
        return self.tables.get(name.lower())

    def columns(self, table: str) -> dict:
        return {row[1].lower(): row[1] for row in self.conn.execute(f'PRAGMA table_info("{table}")')}

    def rows(self, name: str, cols: list, optional: Iterable[str] = ()) -> list:
        """Rows in stored (rowid) order; a missing table is empty, missing optional columns NULL."""
        table = self.table(name)
        if table is None:
            return []
        have = self.columns(table)
        exprs = []
        for col in cols:
            if col.lower() in have:
                exprs.append(f'"{have[col.lower()]}"')
            elif col in optional:
                exprs.append("NULL")
            else:
                raise KeyError(f"export table {table} has no column {col}")
        sql = f'SELECT {", ".join(exprs)} FROM "{table}"'
        try:
            return self.conn.execute(sql + " ORDER BY rowid").fetchall()
        except sqlite3.OperationalError:
            return self.conn.execute(sql).fetchall()


def _group(rows, key) -> dict:
    out: dict = {}
    for r in rows:
        out.setdefault(key(r), []).append(r)
    return out


def _text(v) -> str:
    return "" if v is None else str(v)


def _flag(v) -> bool:
    return bool(v) if v is not None else False


@dataclass
class Wmi:
    id: int
    code: str
    manufacturer_id: Optional[int]
    vehicle_type_id: Optional[int]
    truck_type_id: Optional[int]
    published_on: Optional[int]
    created_on: int


@dataclass
class Element:
    id: int
    name: str
    code: str
    is_private: bool
    group_name: str
    data_type: str
    decode: str
    weight: Optional[int]

    def public_decode(self) -> Optional[str]:
        return self.decode if self.decode and not self.is_private else None


@dataclass
class Pattern:
    id: int
    vin_schema_id: int
    keys: str
    element_id: int
    attribute_id: str
    created_on: int


@dataclass
class Item:
    keys: str
    attribute_id: str
    value: str
    source: str
    created_on: Optional[int]
    pattern_id: Optional[int]
    vin_schema_id: Optional[int]
    wmi_id: Optional[int]
    element_id: int
    priority: int
    to_be_qced: bool = False


@dataclass
class Pass:
    items: list
    error_codes: list
    corrected_vin: str
    model_year: Optional[int]
    pass_id: int
    check_digit_valid: bool


def default_export_path() -> Optional[Path]:
    env = os.environ.get("TESSARIK_VPIC_EXPORT")
    if env:
        return Path(env)
    here = Path(__file__).resolve()
    for base in [here.parents[2].parent, Path(os.environ.get("TESSARIK_SOURCE", here.parents[2])).parent]:
        candidate = base / "shared" / "data" / "vpic-lite.sqlite.gz"
        if candidate.exists():
            return candidate
    return None


# ---------------------------------------------------------------------------
# The decoder

class VpicOracle:
    def __init__(self, export_path: Path):
        ex = _Export(_open_export(Path(export_path)))
        self._ex = ex
        ts = ("CreatedOn", "UpdatedOn")

        # A WMI row carries its creation instant, not its last change.
        wmis = [Wmi(r[0], _text(r[1]), r[2], r[3], r[4], timestamp_us(r[5]), last_change(r[7], r[6]))
                for r in ex.rows("Wmi", ["Id", "Wmi", "ManufacturerId", "VehicleTypeId", "TruckTypeId",
                                         "PublicAvailabilityDate", "CreatedOn", "UpdatedOn"],
                                 optional=("TruckTypeId", "PublicAvailabilityDate") + ts)]
        wmis.sort(key=lambda w: w.code.encode())
        self.wmis_by_code = _group(wmis, lambda w: w.code)

        links = ex.rows("Wmi_VinSchema", ["Id", "WmiId", "VinSchemaId", "YearFrom", "YearTo"],
                        optional=("YearTo",))
        links.sort(key=lambda r: r[1])
        self.links_by_wmi = _group(links, lambda r: r[1])

        self.vin_schemas: dict = {}
        for sid, qc in sorted(ex.rows("VinSchema", ["Id", "TobeQCed"], optional=("TobeQCed",)),
                              key=lambda r: r[0]):
            self.vin_schemas.setdefault(sid, _flag(qc))

        self.elements: dict = {}
        for r in sorted(ex.rows("Element", ["Id", "Name", "Code", "IsPrivate", "GroupName",
                                            "DataType", "Decode", "weight"],
                                optional=("Code", "IsPrivate", "GroupName", "DataType", "Decode",
                                          "weight")), key=lambda r: r[0]):
            self.elements[r[0]] = Element(r[0], _text(r[1]), _text(r[2]), _flag(r[3]), _text(r[4]),
                                          _text(r[5]), _text(r[6]), r[7])

        mm = sorted(ex.rows("Make_Model", ["MakeId", "ModelId"]), key=lambda r: r[1])
        self.makes_by_model = {k: [r[0] for r in v] for k, v in _group(mm, lambda r: r[1]).items()}
        wm = sorted(ex.rows("Wmi_Make", ["WmiId", "MakeId"]), key=lambda r: r[0])
        self.makes_by_wmi = {k: [r[1] for r in v] for k, v in _group(wm, lambda r: r[0]).items()}

        self.engine_models = sorted(ex.rows("EngineModel", ["Id", "Name"]), key=lambda r: r[0])
        emp = [(r[0], r[1], r[2], _text(r[3]), last_change(r[4], r[5]))
               for r in ex.rows("EngineModelPattern", ["Id", "EngineModelId", "ElementId", "AttributeId",
                                                       "CreatedOn", "UpdatedOn"], optional=ts)]
        emp.sort(key=lambda r: r[1])
        self.engine_patterns = _group(emp, lambda r: r[1])

        dv = [(r[0], r[1], r[2], _text(r[3]), _flag(r[4]), last_change(r[5], r[6]))
              for r in ex.rows("DefaultValue", ["Id", "ElementId", "VehicleTypeId", "DefaultValue",
                                                "IsActive", "CreatedOn", "UpdatedOn"], optional=ts)]
        dv.sort(key=lambda r: r[2])
        self.defaults = _group(dv, lambda r: r[2])

        # A VIN may be listed more than once; any row with the flag exempts it.
        self.vin_exceptions: dict = {}
        for vin, cd in ex.rows("VinException", ["VIN", "CheckDigit"]):
            self.vin_exceptions[_text(vin)] = self.vin_exceptions.get(_text(vin), False) or _flag(cd)

        self.conversions = sorted(ex.rows("Conversion", ["Id", "FromElementId", "ToElementId", "Formula"]),
                                  key=lambda r: r[0])

        self.lookups: dict = {}
        for name in LOOKUP_TABLES:
            rows = sorted(ex.rows(name, ["Id", "Name"]), key=lambda r: r[0])
            if name == "errorcode" and ex.table(name) is None:
                rows = sorted(BUILTIN_ERROR_TEXTS.items())
            table: dict = {}
            for i, n in rows:
                table.setdefault(i, _text(n))
            self.lookups[name] = table

        vs = sorted(ex.rows("VehicleSpecSchema", ["Id", "MakeId", "VehicleTypeId", "TobeQCed"],
                            optional=("TobeQCed",)), key=lambda r: r[1])
        self.vspec_schemas_by_make = _group([(r[0], r[1], r[2], _flag(r[3])) for r in vs], lambda r: r[1])
        vsp = sorted(ex.rows("VSpecSchemaPattern", ["Id", "SchemaId"]), key=lambda r: r[1])
        self.vspec_schema_patterns = _group(vsp, lambda r: r[1])
        vp = [(r[0], r[1], _flag(r[2]), r[3], _text(r[4]), last_change(r[5], r[6]))
              for r in ex.rows("VehicleSpecPattern", ["Id", "VSpecSchemaPatternId", "IsKey", "ElementId",
                                                      "AttributeId", "CreatedOn", "UpdatedOn"], optional=ts)]
        vp.sort(key=lambda r: r[1])
        self.vspec_patterns = _group(vp, lambda r: r[1])
        vm = sorted(ex.rows("VehicleSpecSchema_Model", ["VehicleSpecSchemaId", "ModelId"]), key=lambda r: r[0])
        self.vspec_models = {k: [r[1] for r in v] for k, v in _group(vm, lambda r: r[0]).items()}
        vy = sorted(ex.rows("VehicleSpecSchema_Year", ["VehicleSpecSchemaId", "Year"]), key=lambda r: r[0])
        self.vspec_years = {k: [r[1] for r in v] for k, v in _group(vy, lambda r: r[0]).items()}

        # Patterns are read per schema on demand, in stored order.
        pattern_table = ex.table("Pattern")
        if pattern_table is None:
            self._pattern_sql = None
        else:
            cols = ex.columns(pattern_table)
            ex.conn.execute(f'CREATE INDEX IF NOT EXISTS oracle_pattern_schema ON "{pattern_table}" '
                            f'("{cols["vinschemaid"]}")')
            upd = f'"{cols["updatedon"]}"' if "updatedon" in cols else "NULL"
            self._pattern_sql = (
                f'SELECT "{cols["id"]}", "{cols["keys"]}", "{cols["elementid"]}", '
                f'"{cols["attributeid"]}", "{cols["createdon"]}", {upd} FROM "{pattern_table}" '
                f'WHERE "{cols["vinschemaid"]}" = ? ORDER BY rowid')
        self._patterns: dict = {}
        self._matchers: dict = {}
        self._key_chars: dict = {}
        self._charsets: dict = {}

    # -- table helpers ------------------------------------------------------

    def lookup(self, table: str, id_: int) -> Optional[str]:
        return self.lookups.get(table, {}).get(id_)

    def wmi_any(self, code: str) -> Optional[Wmi]:
        rows = self.wmis_by_code.get(code)
        return rows[0] if rows else None

    def patterns_for_schema(self, schema_id: int) -> list:
        got = self._patterns.get(schema_id)
        if got is None:
            got = []
            if self._pattern_sql is not None:
                for pid, keys, el, attr, c, u in self._ex.conn.execute(self._pattern_sql, (schema_id,)):
                    got.append(Pattern(pid, schema_id, _text(keys), el, _text(attr), last_change(c, u)))
            self._patterns[schema_id] = got
        return got

    def element_ok_for_patterns(self, element_id: int) -> bool:
        e = self.elements.get(element_id) if element_id >= 0 else None
        return e is not None and element_id not in NOT_FROM_PATTERNS and bool(e.decode) and not e.is_private

    def key_matches(self, p: Pattern, vin_key: str) -> bool:
        if "[" not in p.keys:
            return plain_match(p.keys, vin_key)
        m = self._matchers.get(p.keys)
        if m is None:
            m = self._matchers[p.keys] = ClassMatcher(class_form(p.keys))
        return m.is_match(vin_key)

    def key_chars(self, key: str) -> tuple:
        got = self._key_chars.get(key)
        if got is None:
            got = self._key_chars[key] = valid_chars_in_key(key)
        return got

    @staticmethod
    def eligible(row: Optional[Wmi]) -> bool:
        """Position 7 tells the year cycle: passenger cars, MPVs and light trucks."""
        if row is None:
            return False
        return row.vehicle_type_id in (2, 7) or (row.vehicle_type_id == 3 and row.truck_type_id == 1)

    @staticmethod
    def covers(link, year: int) -> bool:
        return link[3] <= year <= (2999 if link[4] is None else link[4])

    # -- the scan -----------------------------------------------------------

    def decode_core(self, wmi: str, vin_key: str, year: Optional[int], year_keys: str, now: int,
                    scan: dict) -> tuple[list, bool]:
        row = next((w for w in self.wmis_by_code.get(wmi, ())
                    if w.published_on is not None and w.published_on <= now), None)
        if row is None:
            return [], False
        wmi_id = row.id
        links = [l for l in self.links_by_wmi.get(wmi_id, ()) if year is None or self.covers(l, year)]
        schema_priority: dict = {}
        for l in links:
            schema_priority.setdefault(l[2], l[3])

        candidates = []
        for l in links:
            sid = l[2]
            if sid not in self.vin_schemas or self.vin_schemas[sid]:
                continue
            pats = self.patterns_for_schema(sid)
            if sid not in scan:
                scan[sid] = [i for i, p in enumerate(pats)
                             if self.element_ok_for_patterns(p.element_id) and self.key_matches(p, vin_key)]
            candidates.extend(pats[i] for i in scan[sid])
        candidates.sort(key=lambda p: p.id)

        items = [Item(ascii_upper(p.keys), p.attribute_id, "XXX", "Pattern", p.created_on, p.id,
                      p.vin_schema_id, wmi_id, p.element_id, schema_priority[p.vin_schema_id])
                 for p in candidates]

        # Engine model: the best Engine Model item names the engine whose patterns apply.
        best = None
        for it in items:
            if it.element_id != 18:
                continue
            if best is None or self._engine_rank(it) >= self._engine_rank(best):
                best = it
        if best is not None:
            wanted = ascii_lower(ws_trim(best.attribute_id))
            engine = next((e for e in self.engine_models if ascii_lower(ws_trim(_text(e[1]))) == wanted), None)
            if engine is not None:
                for ep in self.engine_patterns.get(engine[0], ()):
                    items.append(Item(best.keys, ep[3], "XXX", "EngineModelPattern", ep[4], best.pattern_id,
                                      best.vin_schema_id, wmi_id, ep[2], 50))

        if row.vehicle_type_id is not None:
            text = self.lookup("vehicletype", row.vehicle_type_id)
            if text is not None:
                items.append(Item(ascii_upper(wmi), str(row.vehicle_type_id), text.upper(), "VehType",
                                  row.created_on, None, None, wmi_id, 39, 100))
        if row.manufacturer_id is not None:
            text = self.lookup("manufacturer", row.manufacturer_id)
            mid = str(row.manufacturer_id)
            items.append(Item(wmi, mid, text.upper() if text is not None else "", "Manu. Name", None, None,
                              None, wmi_id, 27, 100))
            items.append(Item(wmi, mid, mid, "Manu. Id", None, None, None, wmi_id, 157, 100))
        if year is not None:
            items.append(Item(year_keys, str(year), str(year), "ModelYear", None, None, None, None, 29, 100))

        masked = "".join("#" if "0" <= c <= "9" else c for c in vin_key)
        seen: set = set()
        for l in links:
            sid = l[2]
            if sid in seen:
                continue
            seen.add(sid)
            for p in self.patterns_for_schema(sid):
                if (p.element_id in NOT_FROM_PATTERNS or "#" not in p.keys or p.element_id < 0
                        or p.element_id not in self.elements or not plain_match(p.keys, masked)):
                    continue
                first, last = p.keys.find("#"), p.keys.rfind("#")
                value = vin_key[first:last + 1] if first < len(vin_key) else ""
                items.append(Item(p.keys, p.attribute_id, value, "Formula Pattern", p.created_on, p.id,
                                  p.vin_schema_id, None, p.element_id, 100))

        items = self._winners(items)

        model = next((it for it in items if it.element_id == 28), None)
        if model is not None:
            model_id = parse_i32(model.attribute_id)
            if model_id is not None:
                for make_id in self.makes_by_model.get(model_id, ()):
                    name = self.lookup("make", make_id)
                    items.append(Item(model.keys, str(make_id), name.upper() if name is not None else "",
                                      "pattern - model", None, model.pattern_id, model.vin_schema_id, None,
                                      26, 1000))
        else:
            makes = sorted(set(self.makes_by_wmi.get(wmi_id, ())))
            if len(makes) == 1:
                name = self.lookup("make", makes[0])
                items.append(Item(wmi, str(makes[0]), name.upper() if name is not None else "", "Make",
                                  row.created_on, None, None, wmi_id, 26, -100))

        self._append_conversions(items)

        vt_item = next((it for it in items if it.element_id == 39), None)
        model_item = next((it for it in items if it.element_id == 28), None)
        vt = parse_i32(vt_item.attribute_id) if vt_item is not None else None
        model_id = parse_i32(model_item.attribute_id) if model_item is not None else None
        if vt is not None and model_id is not None:
            self._append_vehicle_specs(wmi, vt, model_id, year, items)

        if vt is not None:
            present = {it.element_id for it in items}
            for d in self.defaults.get(vt, ()):
                _id, el, _vt, value, active, created = d
                if not active or el in present:
                    continue
                e = self.elements.get(el)
                na = e is not None and ascii_lower(e.data_type) == "lookup" and value == "0"
                items.append(Item("", value, "Not Applicable" if na else "XXX", "Default", created, None, None,
                                  None, el, 10))
        return items, True

    @staticmethod
    def _engine_rank(it: Item) -> tuple:
        return (it.priority, it.created_on is None, it.created_on or 0)

    @staticmethod
    def _beats(a: Item, b: Item) -> bool:
        """Whether item a replaces the current winner b of its element."""
        if a.priority != b.priority:
            return a.priority > b.priority
        if (a.created_on is None) != (b.created_on is None):
            return a.created_on is None
        if a.created_on != b.created_on:
            return a.created_on > b.created_on
        sa = sum(1 for c in a.keys if c != "*")
        sb = sum(1 for c in b.keys if c != "*")
        if sa != sb:
            return sa < sb
        ka = a.keys.replace("[", "").replace("]", "").encode()
        kb = b.keys.replace("[", "").replace("]", "").encode()
        return ka < kb

    def _winners(self, items: list) -> list:
        winner: dict = {}
        for i, it in enumerate(items):
            if it.element_id in MULTI_VALUED:
                continue
            w = winner.get(it.element_id)
            if w is None or self._beats(it, items[w]):
                winner[it.element_id] = i
        keep = set(winner.values())
        return [it for i, it in enumerate(items) if it.element_id in MULTI_VALUED or i in keep]

    def _append_conversions(self, items: list) -> None:
        rows = []
        for it in items:
            for conv in self.conversions:
                if conv[1] == it.element_id:
                    rows.append((it, conv))
        rows.sort(key=lambda r: (-r[0].priority, r[0].created_on is not None, -(r[0].created_on or 0), r[1][0]))
        filled = {it.element_id for it in items}
        for it, (cid, _from, to, formula) in rows:
            if to in filled:
                continue
            filled.add(to)
            result = evaluate_formula(_text(formula), it.attribute_id)
            source = (f"Conversion {cid}: " + _text(formula).replace("#x#", it.attribute_id))[:50]
            items.append(Item(it.keys, result, result, source, None, it.pattern_id, it.vin_schema_id,
                              it.wmi_id, to, 100))

    def _append_vehicle_specs(self, wmi: str, vt: int, model_id: int, year: Optional[int], items: list) -> None:
        make_ids = sorted({m for w in self.wmis_by_code.get(wmi, ()) for m in self.makes_by_wmi.get(w.id, ())})
        candidates = []
        for make_id in make_ids:
            for sid, _make, svt, qc in self.vspec_schemas_by_make.get(make_id, ()):
                if svt != vt or qc or model_id not in self.vspec_models.get(sid, ()):
                    continue
                years = self.vspec_years.get(sid)
                if years and (year is None or year not in years):
                    continue
                for spid, _ in self.vspec_schema_patterns.get(sid, ()):
                    if any(r[2] for r in self.vspec_patterns.get(spid, ())):
                        candidates.append((spid, sid, qc))

        def passes(spid: int) -> bool:
            matched: set = set()
            needed = 0
            for r in self.vspec_patterns.get(spid, ()):
                if not r[2]:
                    continue
                if not items:
                    needed += 1
                    continue
                want = ascii_lower(r[4]).encode()
                hits = [i for i, it in enumerate(items)
                        if it.element_id == r[3] and ascii_lower(it.attribute_id).encode() == want]
                matched.update(hits)
                needed += len(hits) if len(hits) >= 2 else 1
            return len(matched) == needed

        candidates = [c for c in candidates if passes(c[0])]
        filled = {it.element_id for it in items if it.element_id not in NOTE_LIKE}
        collected = []
        for spid, sid, qc in candidates:
            for r in self.vspec_patterns.get(spid, ()):
                if r[2] or r[3] in filled:
                    continue
                collected.append((r[4], r[5], sid, spid, r[3], qc))
        chosen: dict = {}
        for i, t in enumerate(collected):
            j = chosen.get(t[4])
            if j is None:
                chosen[t[4]] = i
                continue
            cur = collected[j]
            if (t[1], t[3], t[2]) > (cur[1], cur[3], cur[2]):
                chosen[t[4]] = i
        for i in sorted(chosen.values()):
            value, created, sid, spid, el, qc = collected[i]
            items.append(Item("", value, "XXX", "Vehicle Specs", created, spid, sid, None, el, -100, qc))

    # -- errors and corrections --------------------------------------------

    def charsets(self, wmi: str, year: int) -> dict:
        got = self._charsets.get((wmi, year))
        if got is None:
            keys: set = set()
            for w in self.wmis_by_code.get(wmi, ()):
                for l in self.links_by_wmi.get(w.id, ()):
                    if self.covers(l, year):
                        keys.update(p.keys for p in self.patterns_for_schema(l[2]))
            got = {}
            for key in sorted(keys, key=str.encode):
                for k, c in self.key_chars(key):
                    got.setdefault(k + 3, set()).add(c)
            self._charsets[(wmi, year)] = got
        return got

    def errorcode(self, vin: str, wmi: str, year: Optional[int], keys: list):
        codes = []
        if len(wmi) < 3:
            codes.append(6)
        sets = self.charsets(wmi, year) if year is not None else {}
        last = min(11 if len(wmi) == 6 else 14, len(vin))
        errors = [p for p in range(4, last + 1)
                  if p not in (9, 10) and p in sets and vin[p - 1] not in sets[p]]
        possible = "".join(f"({p}:{rendered(sets[p])})" for p in errors)
        marked = wmi[:3] + "".join("!" if p in errors else vin[p - 1] for p in range(4, last + 1))
        if len(wmi) == 6:
            marked += wmi[3:]
        if len(vin) > len(marked):
            marked += vin[len(marked):len(marked) + 3]
        suggested = ""
        if len(errors) == 1:
            p = errors[0]
            allowed = sorted(sets[p])
            if len(allowed) == 1:
                suggested = build_replace(vin, p, allowed[0])
                codes.append(2)
            else:
                passing = []
                for c in allowed:
                    cand = build_replace(vin, p, c)
                    cd = check_digit_kernel(cand, cand[2] if len(cand) >= 3 else "\0", None)
                    if cd is not None and len(cand) >= 9 and cd == cand[8]:
                        passing.append((c, cand))
                if len(passing) == 1:
                    suggested = passing[0][1]
                    possible = f"({p}:{passing[0][0]})"
                    codes.append(3)
                else:
                    suggested = marked
                    possible = f"({p}:{rendered(sets[p])})"
                    codes.append(4)
        elif len(errors) > 1:
            suggested = marked
            codes.append(5)
        unused_text = None
        if len(vin) > 3:
            pairs = set()
            for k in keys:
                pairs.update(self.key_chars(k))
            unused = [p for p in (4, 5, 6, 7, 8, 11) if p <= len(vin) and (p - 3, vin[p - 1]) not in pairs]
            if unused:
                codes.append(14)
                unused_text = ",".join(map(str, unused))
        return codes, suggested, possible, unused_text

    def run_pass(self, vin: str, wmi: str, vin_key: str, now: int, descriptor: str, pass_id: int,
                 year: Optional[int], year_keys: str, year_certain: bool, year_conflict: bool,
                 scan: dict) -> Pass:
        items, wmi_found = self.decode_core(wmi, vin_key, year, year_keys, now, scan)
        codes: set = set()
        suggested, possible, unused_text = "", "", None
        if not wmi_found:
            codes.add(7)
        elif not any(it.pattern_id is not None for it in items):
            codes.add(8)
        else:
            keys = [it.keys for it in items if "pattern" in it.source.lower()]
            raised, suggested, possible, unused_text = self.errorcode(vin, wmi, year, keys)
            codes.update(raised)
        bodies = [it.attribute_id for it in items if it.element_id == 5]
        if GLIDER_BODY in bodies:
            codes.add(9)
        off_road = any(b in OFF_ROAD_BODIES for b in bodies)
        if off_road:
            codes.add(10)
        if year is None:
            codes.add(11)
        exception = self.vin_exceptions.get(vin, False)
        row = self.wmi_any(wmi)
        eligible = self.eligible(row)
        small = len(vin) >= 3 and vin[2] == "9"
        tail = 15 if small else 13 if eligible else 14
        invalid = []
        for p, c in enumerate(vin, start=1):
            digit = "0" <= c <= "9"
            if p == 9:
                bad = not (exception or off_road) and not (digit or c in "*X")
            elif p == 10:
                bad = c not in YEAR_CHARS
            elif p >= tail:
                bad = not (digit or c == "*")
            else:
                bad = not (digit or c == "*" or ("A" <= c <= "Z" and c not in "IOQ"))
            if bad:
                invalid.append((p, c))
                s = list(suggested or vin)
                if p - 1 < len(s):
                    s[p - 1] = "!"
                else:
                    s.append("!")
                suggested = "".join(s)
        if invalid:
            codes.add(400)
        if year_conflict:
            codes.add(12)
        check_digit_valid = False
        if len(vin) < 17:
            codes.add(6)
        else:
            cd = check_digit_kernel(vin, vin[2], eligible and not small)
            if cd is not None:
                check_digit_valid = vin[8] == cd
                if not check_digit_valid and not exception:
                    codes.add(1)
        if not (codes - {9, 10, 12}) or (codes - {9, 10, 12}) == {14}:
            codes.add(0)
        if 0 in codes and not any(it.element_id == 28 for it in items):
            codes.add(14)
        ordered = sorted(codes)

        texts = []
        for c in ordered:
            t = self.lookup("errorcode", c)
            if t is None:
                continue
            t = ws_trim(t)
            if c == 1 and off_road:
                t += OFF_ROAD_NOTE
            if c == 0 and exception:
                t += EXCEPTION_NOTE
            texts.append(t)
        error_text = "; ".join(texts)[:500]

        extra = ""

        def step(text: str) -> str:
            return ws_trim(text)[:500]
        if 4 in codes:
            extra = step(ONE_POSITION_TEXT)
        if 5 in codes:
            extra = step(MANY_POSITIONS_TEXT)
        if 14 in codes and unused_text is not None:
            extra = step(extra + " Unused position(s): " + unused_text + ". ")
        if 400 in codes:
            listing = "".join(f", {p}:{c}" for p, c in invalid)
            extra = step(extra + " Invalid character(s): " + listing[2:] + ". ")
        vt_item = next((it for it in items if it.element_id == 39), None)
        if (vt_item is not None and vt_item.attribute_id == "10") or any(b in INCOMPLETE_BODIES for b in bodies):
            extra = step(extra + INCOMPLETE_NOTE)
        if not year_certain:
            extra = step(extra + MODEL_YEAR_NOTE)

        for el, text in ((142, suggested), (143, ",".join(map(str, ordered))), (144, possible),
                         (156, extra), (191, error_text), (196, descriptor)):
            items.append(Item("", text, text, "Corrections", None, None, None, None, el, 999))
        return Pass(items, ordered, suggested, year, pass_id, check_digit_valid)

    # -- the whole decode ---------------------------------------------------

    def score(self, p: Pass, caller_year: Optional[int]) -> tuple:
        penalty = sum(PENALTY.get(c, 0) for c in p.error_codes)
        weight = 0
        for el in {it.element_id for it in p.items if it.value != ""}:
            e = self.elements.get(el) if el >= 0 else None
            if e is not None and e.weight is not None:
                weight += e.weight
        evidence = sum(1 for it in p.items
                       if it.source in ("Pattern", "Formula Pattern", "EngineModelPattern")
                       and it.value != "" and it.value != "Not Applicable")
        has_year, year_score = 0, 0
        my = next((it for it in p.items if it.element_id == 29), None)
        y = parse_i32(my.value) if my is not None else None
        if y is not None:
            has_year = 1
            year_score = y + (10000 if caller_year is not None and caller_year == y else 0)
        return (penalty, weight, evidence, has_year, year_score, -p.pass_id)

    def plan_years(self, vin: str, wmi: str, current_year: int):
        """(primary year, certain, alternate year)."""
        if len(vin) <= 9:
            return None, True, None
        y0 = year_of_position10(vin[9])
        if y0 is None:
            return None, True, None
        row = self.wmi_any(wmi)
        eligible = self.eligible(row)
        p7 = vin[6]
        y1 = y0 - 30 if eligible and "0" <= p7 <= "9" else y0
        if eligible and "A" <= p7 <= "Z":
            y = y1 - 30 if y1 > current_year + 2 else y1
        elif y1 > current_year + 2:
            y = y1 - 30
        elif eligible and "0" <= p7 <= "9":
            y = y1
        else:
            return y0, False, y0 - 30
        alt = None
        if 1980 <= y <= current_year - 28:
            alt = y + 30
        elif 2010 <= y <= current_year + 2:
            alt = y - 30
        if alt is not None:
            links = self.links_by_wmi.get(row.id, ()) if row is not None else ()
            if (sum(1 for l in links if self.covers(l, y)) == 0
                    and sum(1 for l in links if self.covers(l, alt)) > 0):
                y = alt
        return y, True, None

    def decode_full(self, vin_text: str, now_us: int, current_year: int,
                    caller_year: Optional[int] = None) -> dict:
        vin = normalize_vin(vin_text)
        wmi = vin_wmi(vin)
        d = list(vin.strip(ASCII_WHITE_SPACE).ljust(17, "*"))
        d[8] = "*"
        descriptor = "".join(d[:14] if d[2] == "9" else d[:11])
        vin_key = ""
        if len(vin) > 3:
            vin_key = vin[3:8]
            if len(vin) > 9:
                vin_key += "|" + vin[9:17]

        primary, certain, alternate = self.plan_years(vin, wmi, current_year)
        ambiguous = alternate is not None
        scan: dict = {}
        passes = []

        def run(pass_id, year, keys, year_certain, conflict):
            passes.append(self.run_pass(vin, wmi, vin_key, now_us, descriptor, pass_id, year, keys,
                                        year_certain, conflict, scan))

        def standard(conflict_primary: bool, conflict_alt: bool):
            run(3, primary, "***X*|Y", certain, conflict_primary)
            if ambiguous:
                run(4, alternate, "***X*|Y", False, conflict_alt)

        c = caller_year
        if c is not None and 1980 <= c <= current_year + 2:
            # NHTSA runs the VIN's own passes whenever the caller's year is one
            # of the VIN's candidate years, certain or not.
            if primary is not None and c == primary:
                standard(False, ambiguous)
            elif ambiguous and c == alternate:
                standard(True, False)
            else:
                run(2, c, str(c), True, True)
                if 8 in passes[0].error_codes and primary is not None:
                    standard(c != primary, ambiguous and c != alternate)
        else:
            yielded = primary is not None
            standard(c is not None and yielded and c != primary, c is not None and c != alternate)

        best = passes[0]
        best_score = self.score(best, c)
        for p in passes[1:]:
            s = self.score(p, c)
            if not best_score > s:
                best, best_score = p, s

        elements = []
        for it in best.items:
            if it.to_be_qced:
                continue
            if it.value == "XXX":
                table = ELEMENT_LOOKUP.get(it.element_id)
                if table is not None:
                    i = parse_i32(it.attribute_id)
                    found = self.lookup(table, i) if i is not None else None
                    it.value = found if found is not None else ""
                else:
                    it.value = it.attribute_id
            e = self.elements.get(it.element_id) if it.element_id >= 0 else None
            if e is None:
                continue
            dec = e.public_decode()
            if dec is None:
                continue
            elements.append({
                "group_name": e.group_name,
                "variable": e.name,
                "value": it.value.replace("\t", " ").replace("\n", " ").replace("\r", " "),
                "element_id": it.element_id,
                "attribute_id": it.attribute_id,
                "code": e.code,
                "data_type": e.data_type,
                "decode": dec,
                "source": it.source,
                "pattern_id": it.pattern_id,
                "vin_schema_id": it.vin_schema_id,
                "keys": it.keys,
                "created_on": it.created_on,
                "wmi_id": it.wmi_id,
                "to_be_qced": it.to_be_qced,
            })
        elements.sort(key=lambda el: (GROUP_RANK.get(el["group_name"], 99), el["element_id"]))
        return {
            "vin": vin,
            "wmi": wmi,
            "descriptor": descriptor,
            "model_year": best.model_year,
            "error_codes": best.error_codes,
            "check_digit_valid": best.check_digit_valid,
            "corrected_vin": best.corrected_vin,
            "elements": elements,
        }


def build_replace(vin: str, p: int, text: str) -> str:
    after = vin[p:p + max(17 - p, 0)] if p < 18 else ""
    return vin[:p - 1] + text + after


# ---------------------------------------------------------------------------
# Comparison

def flatten(full: dict) -> dict:
    """The attribute shape of a full-shape dict."""
    out = {k: full[k] for k in ("vin", "wmi", "descriptor", "model_year", "error_codes",
                                "check_digit_valid", "corrected_vin")}
    attrs: dict = {}
    for el in full["elements"]:
        name = el["variable"]
        if name not in attrs:
            attrs[name] = [el["value"]] if el["element_id"] in MULTI_VALUED else el["value"]
        elif isinstance(attrs[name], list):
            attrs[name].append(el["value"])
    out["attributes"] = attrs
    return out


def diff_full(ours: dict, oracle: dict) -> list:
    """(element id or None, field, ours, oracle) for every difference of two full-shape dicts."""
    out = []
    for k in ("vin", "wmi", "descriptor", "model_year", "error_codes", "check_digit_valid",
              "corrected_vin"):
        if ours.get(k) != oracle.get(k):
            out.append((None, k, ours.get(k), oracle.get(k)))
    a, b = ours.get("elements", []), oracle.get("elements", [])
    ida = [e["element_id"] for e in a]
    idb = [e["element_id"] for e in b]
    if ida != idb:
        out.append((None, "element ids", ida, idb))

    def keyed(elems):
        seen: dict = {}
        res = {}
        for e in elems:
            n = seen[e["element_id"]] = seen.get(e["element_id"], 0) + 1
            res[(e["element_id"], n)] = e
        return res
    ka, kb = keyed(a), keyed(b)
    for key in sorted(set(ka) | set(kb)):
        ea, eb = ka.get(key), kb.get(key)
        if ea is None or eb is None:
            out.append((key[0], "present", ea is not None, eb is not None))
            continue
        for f in eb:
            if ea.get(f) != eb.get(f):
                out.append((key[0], f, ea.get(f), eb.get(f)))
        for f in ea:
            if f not in eb:
                out.append((key[0], f, ea.get(f), None))
    return out


def format_diffs(rows: list, limit: int = 40) -> str:
    """rows: (vin, caller year, diffs). A compact report of the first differences."""
    lines = []
    for vin, year, diffs in rows[:limit]:
        lines.append(f"{vin!r} year={year}:")
        for el, fld, a, b in diffs[:8]:
            where = f"element {el}" if el is not None else "result"
            lines.append(f"    {where} {fld}: ours={a!r} oracle={b!r}")
        if len(diffs) > 8:
            lines.append(f"    ... {len(diffs) - 8} more")
    if len(rows) > limit:
        lines.append(f"... and {len(rows) - limit} more VINs differ")
    return "\n".join(lines)


def compare(oracle: VpicOracle, module, vins: list, years: list, full_shape_check: bool = True) -> list:
    """Decode with both under one clock reading; returns [(vin, year, diffs)] for the VINs that differ."""
    now, current_year = clock_now()
    ours = module.decode_batch(vins, years=years, full=True)
    flat = module.decode_batch(vins, years=years) if full_shape_check else None
    now2, year2 = clock_now()
    bad = []
    for i, (vin, year) in enumerate(zip(vins, years)):
        expected = oracle.decode_full(vin, now, current_year, year)
        diffs = diff_full(ours[i], expected)
        if diffs and (now2, year2) != (now, current_year):
            # The batch read the clock somewhere in between; retry with the later reading.
            alt = oracle.decode_full(vin, now2, year2, year)
            if not diff_full(ours[i], alt):
                diffs, expected = [], alt
        if not diffs and flat is not None:
            want = flatten(expected)
            if flat[i] != want:
                diffs = [(None, "attributes shape", flat[i], want)]
        if diffs:
            bad.append((vin, year, diffs))
    return bad


def mutations(vins: list, current_year: int, seed: int = 8) -> list:
    """(text, caller year) pairs that push 17-character VINs down the error paths."""
    rng = random.Random(seed)
    out = []
    odd = "IOQ*#&-_| \x00\n"
    for vin in vins:
        if len(vin) != 17:
            continue
        p = rng.choice((4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17))
        out.append((vin[:p - 1] + rng.choice(VIN_ALPHABET + odd) + vin[p:], None))
        q = rng.randrange(17)
        out.append((vin[:q] + rng.choice("IOQ") + vin[q + 1:], None))
        q = rng.randrange(18)
        out.append((vin[:q] + rng.choice("IOQ") + vin[q:], None))
        out.append((vin[:8] + rng.choice([d for d in "0123456789X" if d != vin[8]]) + vin[9:], None))
        out.append((rng.choice(("  ", "\t", "\n ", "")) + vin.lower() + rng.choice((" ", " \r\n", "\x0b")), None))
        n = rng.choice((0, 1, 3, 4, 8, 9, 10, 11, 13, 14, 15, 16))
        out.append((vin[:n], None))
        out.append((vin + "".join(rng.choice(VIN_ALPHABET) for _ in range(rng.choice((1, 1, 2, 5, 40)))), None))
        q = rng.randrange(17)
        out.append((vin[:q] + rng.choice("\u00e9\u00df\u00a0\u20ac\U0001F697") + vin[q + 1:], None))
        out.append((rng.choice(("\u00a0", "\u3000", "\x1c")) + vin, None))
        out.append((vin[:9] + rng.choice("0UZIOQ*") + vin[10:], None))
        out.append((vin[:6] + rng.choice("0123456789ABCXYZ") + vin[7:], None))
        out.append((vin[:2] + "9" + vin[3:], None))
        y0 = year_of_position10(vin[9])
        years = [None, 1979, 1980, 2000, current_year, current_year + 2, current_year + 3, -1, 2 ** 31 - 1]
        if y0 is not None:
            years += [y0, y0, y0 - 30, y0 - 30, y0 + 1, y0 - 29]
        out.append((vin, rng.choice(years)))
        out.append((vin, rng.choice(years)))
    return out


def _main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Reference vPIC decoder and differential check.")
    ap.add_argument("--export", type=Path, default=None, help="vPIC SQLite export (.sqlite or .sqlite.gz)")
    ap.add_argument("--compare", type=int, metavar="N", help="compare the first N corpus VINs (0 = all)")
    ap.add_argument("--corpus", type=Path, default=Path(__file__).resolve().parents[2] / "bench" / "corpus.txt")
    ap.add_argument("--mutate", action="store_true",
                    help="also compare mutated copies (error paths, caller years) of the corpus VINs")
    ap.add_argument("--decode", metavar="VIN", help="print the oracle's decode of one VIN as JSON")
    ap.add_argument("--year", type=int, default=None, help="caller model year for --decode")
    args = ap.parse_args(argv)
    export = args.export or default_export_path()
    if export is None or not export.exists():
        print("vPIC export not found; pass --export or set TESSARIK_VPIC_EXPORT", file=sys.stderr)
        return 2
    t0 = time.time()
    oracle = VpicOracle(export)
    print(f"oracle loaded in {time.time() - t0:.1f}s", file=sys.stderr)
    if args.decode is not None:
        now, cy = clock_now()
        print(json.dumps(oracle.decode_full(args.decode, now, cy, args.year), indent=1, ensure_ascii=False))
        return 0
    if args.compare is None:
        ap.print_usage()
        return 2
    import _tessarik
    vins = [line.strip() for line in args.corpus.read_text().splitlines() if line.strip()]
    if args.compare:
        vins = vins[:args.compare]
    cases = [(v, None) for v in vins]
    if args.mutate:
        cases += mutations(vins if len(vins) < 2000 else vins[::10], clock_now()[1])
    bad = []
    t0 = time.time()
    for start in range(0, len(cases), 1000):
        chunk = cases[start:start + 1000]
        bad += compare(oracle, _tessarik, [c[0] for c in chunk], [c[1] for c in chunk])
    print(f"{len(cases)} decodes compared in {time.time() - t0:.1f}s; {len(bad)} differ")
    if bad:
        print(format_diffs(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(_main())

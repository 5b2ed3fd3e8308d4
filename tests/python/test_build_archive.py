"""Tests of the archive builder (tessarik.data, run here through its
source-tree wrapper tools/build_archive.py).

The archives are read back with the small reader below, written from the
byte layout rather than from the builder, so that a layout fault in the
builder does not cancel out in the test.
"""

from __future__ import annotations

import datetime
import gzip
import hashlib
import os
import sqlite3
import struct
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "build_archive.py"
FIXTURES = ROOT / "tests" / "fixtures"
SCHEMA = FIXTURES / "schema.sql"
SAMPLE = FIXTURES / "sample.sql"
REAL_SOURCE = ROOT.parent / "shared" / "data" / "vpic-lite.sqlite.gz"
REAL_IMAGE = ROOT / "data" / "vpic.tessarik"
# The tessarik_cover binary of a C++ build; the committed image's cover list
# is its output, so the byte-for-byte rebuild needs it.
COVER_TOOL = os.environ.get("TESSARIK_COVER_TOOL")

from tessarik.data import archive as build_archive  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "oracle"))
import vpic_oracle as vo  # noqa: E402

ABSENT32 = -(2**31)
ABSENT64 = -(2**63)

# name, struct format, alignment, positions of string ids
LAYOUT = [
    ("string_bytes", "B", 1, ()),
    ("string_offsets", "<I", 4, ()),
    ("wmis", "<iIiiiiqq", 8, (1,)),
    ("wmi_schemas", "<iiiii", 4, ()),
    ("vin_schemas", "<i?3x", 4, ()),
    ("patterns", "<iiIIiIqB?6x", 8, (2, 5)),
    ("elements", "<iII?3xIII?3xi", 4, (1, 2, 4, 5, 6)),
    ("make_models", "<ii", 4, ()),
    ("wmi_makes", "<ii", 4, ()),
    ("engine_models", "<iI", 4, (1,)),
    ("engine_patterns", "<iiiIq", 8, (3,)),
    ("defaults", "<iiiI?7xq", 8, (3,)),
    ("vin_exceptions", "<I?3x", 4, (0,)),
    ("conversions", "<iiiI", 4, (3,)),
    ("lookups", "<H2xiI", 4, (2,)),
    ("cover_vins", "8s", 4, ()),
    ("vspec_schemas", "<iii?3x", 4, ()),
    ("vspec_schema_patterns", "<ii", 4, ()),
    ("vspec_patterns", "<ii?3xiI4xq", 8, (4,)),
    ("vspec_schema_models", "<ii", 4, ()),
    ("vspec_schema_years", "<ii", 4, ()),
    ("reserved", "B", 1, ()),
]

# The builder's fallback texts must be vPIC's own, which the reference decoder quotes.
ERROR_TEXTS = vo.BUILTIN_ERROR_TEXTS


def us(text: str) -> int:
    """Microseconds since the epoch of a UTC ISO text."""
    t = datetime.datetime.fromisoformat(text).replace(
        tzinfo=datetime.timezone.utc)
    delta = t - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return delta // datetime.timedelta(microseconds=1)


class Image:
    """Reads an archive image and checks its container invariants."""

    def __init__(self, blob: bytes):
        self.blob = blob
        assert len(blob) % 8 == 0 and len(blob) >= 64 + 176
        assert blob[:8] == b"TESSARIK"
        assert struct.unpack_from("<I", blob, 8)[0] == 1
        assert blob[12:14] == b"\0\0"
        assert blob[14:46] == hashlib.sha256(blob[64:]).digest()
        assert struct.unpack_from("<H", blob, 46)[0] == 64
        # Bytes 48-55: the instant the cover list was computed at, if any.
        self.cover_instant = struct.unpack_from("<q", blob, 48)[0]
        assert blob[56:64] == bytes(8)
        root = len(blob) - 176
        assert root % 8 == 0
        self.vectors = {}
        for k, (name, fmt, align, _) in enumerate(LAYOUT):
            at = root + 8 * k
            rel, count = struct.unpack_from("<iI", blob, at)
            if count == 0:
                assert rel == 0, name
                self.vectors[name] = (None, 0)
                continue
            pos = at + rel
            size = struct.calcsize(fmt)
            assert pos >= 64 and pos % align == 0, name
            assert pos + size * count <= root, name
            self.vectors[name] = (pos, count)
        offsets = self.raw("string_offsets")
        self.offsets = [o[0] for o in offsets]
        assert not self.offsets or self.offsets[0] == 0
        assert self.offsets[-1:] in ([], [self.vectors["string_bytes"][1]])
        if self.vectors["string_bytes"][1]:
            assert self.vectors["string_bytes"][0] == 64

    def raw(self, name: str) -> list[tuple]:
        k = [n for n, *_ in LAYOUT].index(name)
        _, fmt, _, _ = LAYOUT[k]
        pos, count = self.vectors[name]
        size = struct.calcsize(fmt)
        return [struct.unpack_from(fmt, self.blob, pos + i * size)
                for i in range(count)]

    def text(self, sid: int) -> str:
        pos = self.vectors["string_bytes"][0]
        a, b = self.offsets[sid], self.offsets[sid + 1]
        return self.blob[pos + a:pos + b].decode("utf-8")

    def rows(self, name: str) -> list[tuple]:
        """Rows with their string ids replaced by the texts."""
        texts = next(t for n, _, _, t in LAYOUT if n == name)
        return [tuple(self.text(v) if i in texts else v
                      for i, v in enumerate(r)) for r in self.raw(name)]

    def lookup(self, table: int) -> dict[int, str]:
        return {i: n for t, i, n in self.rows("lookups") if t == table}

    def cover_vin(self, k: int) -> str:
        pos = self.vectors["cover_vins"][0] + 8 * k
        rec = self.blob[pos:pos + 8]
        if rec[0] >> 6 == 0b10:
            w, rel = struct.unpack("<Ii", rec)
            n = (w & 0x3F) | ((w >> 8) << 6)
            return self.blob[pos + rel:pos + rel + n].decode("utf-8")
        return rec.split(b"\xff", 1)[0].decode("utf-8")


def run(*args, tmpdir=None):
    """Run the builder; with `tmpdir`, its scratch files go there."""
    env = dict(os.environ)
    if tmpdir is not None:
        tmpdir.mkdir(exist_ok=True)
        env["TMPDIR"] = str(tmpdir)
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)],
                          capture_output=True, text=True, env=env)


def build(tmp_path, *sources, name="out.tessarik") -> Image:
    out = tmp_path / name
    r = run(*sources, "-o", out)
    assert r.returncode == 0, r.stderr
    return Image(out.read_bytes())


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Image:
    return build(tmp_path_factory.mktemp("sample"), SCHEMA, SAMPLE)


def test_statistics_only_unless_quiet(tmp_path):
    loud = run(SCHEMA, SAMPLE, "-o", tmp_path / "loud.tessarik")
    quiet = run("--quiet", SCHEMA, SAMPLE, "-o", tmp_path / "quiet.tessarik")
    assert loud.returncode == quiet.returncode == 0, loud.stderr + quiet.stderr
    assert "image bytes" in loud.stdout and quiet.stdout == quiet.stderr == ""
    assert (tmp_path / "loud.tessarik").read_bytes() == (tmp_path / "quiet.tessarik").read_bytes()


# --- the real data --------------------------------------------------------

@pytest.mark.skipif(not REAL_SOURCE.exists() or not REAL_IMAGE.exists(),
                    reason="needs the vPIC source and the committed image")
@pytest.mark.skipif(not COVER_TOOL,
                    reason="TESSARIK_COVER_TOOL is unset; set it to the "
                           "tessarik_cover binary of a C++ build to rebuild "
                           "the image with its cover list")
def test_real_image_is_reproduced_byte_for_byte(tmp_path):
    out = tmp_path / "vpic.tessarik"
    r = run(REAL_SOURCE, "-o", out, "--cover-tool", COVER_TOOL,
            tmpdir=tmp_path / "scratch")
    assert r.returncode == 0, r.stderr
    assert os.listdir(tmp_path / "scratch") == []   # decompressed copy gone
    blob = out.read_bytes()
    assert blob == REAL_IMAGE.read_bytes()
    # So is its companion, the tables of tessarik serve's lookup endpoints.
    assert (tmp_path / "vpic.tessarik.vpic").read_bytes() == \
        (ROOT / "data" / "vpic.tessarik.vpic").read_bytes()

    img = Image(blob)
    wmis = img.raw("wmis")
    assert img.text(0) == "101" == img.text(wmis[0][1])
    assert [w[1] for w in wmis] == list(range(len(wmis)))
    codes = [img.text(i).encode() for i in range(len(wmis))]
    assert codes == sorted(set(codes))
    by_code = {img.text(w[1]): w for w in wmis}
    assert by_code["1HG"][0] == 2094
    # The cover list, computed at the UTC midnight after the latest change.
    assert img.cover_instant == 1773360000
    assert img.vectors["cover_vins"][1] > 0
    assert img.lookup(14)[2] == "Passenger Car"
    assert img.lookup(44) == ERROR_TEXTS
    # Every sorted table is in the order readers binary-search.
    for name, pos in [("wmi_schemas", 1), ("patterns", 1), ("elements", 0),
                      ("make_models", 1), ("wmi_makes", 0),
                      ("engine_patterns", 1)]:
        keys = [r[pos] for r in img.raw(name)]
        assert keys == sorted(keys), name
    lookups = [(t, i) for t, i, _ in img.raw("lookups")]
    assert lookups == sorted(set(lookups))


# --- fixtures -------------------------------------------------------------

def test_sample_rows_are_sorted_and_converted(sample):
    t = us
    assert sample.rows("wmis") == [
        (2, "1G1", 984, ABSENT32, 2, ABSENT32,
         t("2014-12-31 23:59:59.500000"), t("2015-03-10 15:25:30")),
        (3, "1HG", 988, ABSENT32, 2, ABSENT32, t("2015-01-01 00:00:00"),
         t("2015-03-26 16:53:19.737000")),
        (1, "ZZZ", ABSENT32, 7, 3, 1, ABSENT64, t("2026-03-12 04:06:32.407")),
    ]
    assert [sample.text(i) for i in range(3)] == ["1G1", "1HG", "ZZZ"]
    assert sample.rows("wmi_schemas") == [
        (5, 1, 100, 1990, 1999), (10, 3, 200, 2001, ABSENT32),
        (7, 3, 100, 1995, 2000)]
    assert sample.rows("vin_schemas") == [(100, True), (200, False)]
    assert sample.rows("elements") == [
        (5, "Body Class", "BodyClass", False, "", "lookup", "", False,
         ABSENT32),
        (28, "Model", "Model", False, "General", "lookup", "Pattern", True,
         99),
        (157, "Manufacturer Id", "ManufacturerId", True, "", "int", "",
         False, ABSENT32),
    ]
    assert sample.rows("make_models") == [(474, 1860), (475, 1860),
                                          (474, 1861)]
    assert sample.rows("wmi_makes") == [(2, 467), (3, 474), (3, 475)]
    assert sample.rows("engine_models") == [(1, "3306"), (2, "C15")]
    assert sample.rows("engine_patterns") == [
        (8, 1, 13, "10.5", t("2015-03-05 00:00:00")),
        (9, 2, 13, "15.2", t("2015-03-04 10:33:34"))]
    assert sample.rows("defaults") == [
        (1, 8, 2, "Sedan", False, t("2015-03-04 10:33:34")),
        (2, 5, 3, "Pickup", True, t("2015-03-04 10:33:34"))]
    assert sample.rows("vin_exceptions") == [
        ("1HGCM82633A004352", False), ("1HGCM82633A004352", True),
        ("5YJSA1H21FFP00000", True)]
    assert sample.rows("conversions") == [
        (1, 11, 12, "#x# / 16.387064 "), (3, 11, 13, "#x# / 1000.")]
    assert sample.rows("vspec_schemas") == [(1, 467, 2, True),
                                            (2, 474, 2, False)]
    assert sample.rows("vspec_schema_patterns") == [(3, 1), (4, 2)]
    assert sample.rows("vspec_patterns") == [
        (6, 3, False, 5, "13", t("2015-03-04 10:33:34")),
        (7, 4, True, 28, "1861", t("2015-03-04 10:33:34"))]
    assert sample.rows("vspec_schema_models") == [(1, 1700), (2, 1861)]
    assert sample.rows("vspec_schema_years") == [(1, 2000), (2, 2001),
                                                 (2, 2000)]
    # Lookups: by (table, id), texts untrimmed; errorcode is built in.
    assert sample.lookup(9) == {467: "CHEVROLET", 474: "HONDA", 475: "ACURA"}
    assert sample.lookup(14) == {2: "Passenger Car", 3: "Truck "}
    assert sample.lookup(44) == ERROR_TEXTS
    tables = [(tb, i) for tb, i, _ in sample.raw("lookups")]
    assert tables == sorted(tables)
    # The pool holds each text once ("13" and "Accord" are each used twice).
    texts = [sample.text(i) for i in range(len(sample.offsets) - 1)]
    assert len(texts) == len(set(texts))


def test_unterminated_class_is_kept_as_written():
    assert build_archive.key_regex("*[AB") == "^.[AB.*"
    assert build_archive.key_regex("[A-") == "^[A-.*"


@pytest.mark.parametrize("key, faults", [
    ("**C[AB]", []),
    ("*[AB", ["[AB"]),             # never closed
    ("[C-A]B[D-F]", ["[C-A]"]),    # a range written high to low
    ("[A\\]", ["[A\\]"]),          # the backslash escapes the bracket
    ("[A\\\\]", []),               # an escaped backslash
    ("[A-C][Z-A][", ["[Z-A]", "["]),
    ("[]", []),                    # empty: compiles, matches nothing by design
])
def test_class_faults_of_a_key(key, faults):
    assert build_archive.key_class_faults(key) == faults


def test_keys_whose_classes_do_not_compile_are_named(tmp_path):
    extra = tmp_path / "bad_keys.sql"
    extra.write_text(
        "INSERT INTO Pattern VALUES\n"
        "  (70, 100, '*[C-A]', 5, '13', '2015-03-04 10:33:34', NULL),\n"
        "  (71, 200, '**[AB', 5, '13', '2015-03-04 10:33:34', NULL),\n"
        "  (72, 200, '*[C-A]', 5, '13', '2015-03-04 10:33:34', NULL),\n"
        # Forms the decoder never hands to its regex engine: a group, too long.
        f"  (73, 200, '[^Z]{'(' * 30}A', 5, '13', '2015-03-04 10:33:34', NULL),\n"
        f"  (74, 200, '[^Z]{'A' * 58}', 5, '13', '2015-03-04 10:33:34', NULL),\n"
        f"  (75, 200, '[^Z]{'A' * 57}', 5, '13', '2015-03-04 10:33:34', NULL);\n")
    r = run(SCHEMA, SAMPLE, extra, "-o", tmp_path / "out.tessarik")
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        "build_archive.py: warning: 4 pattern key(s) hold a class that does not compile "
        f"and will match no VIN: '*[C-A]', '**[AB', '[^Z]{'(' * 30}A', '[^Z]{'A' * 58}'"]


def test_pattern_keys_regex_and_specificity(sample):
    rows = {r[0]: r for r in sample.raw("patterns")}
    # schema 100 first, its rows in stored order (50 before 40)
    assert [r[0] for r in sample.raw("patterns")] == [50, 40, 60, 45]
    cases = {
        # id: (key, regex or None for a plain key, specificity)
        50: ("**C[AB]", "^..C[AB].*", 5),
        40: ("*U6[DEF]*|*U", "^.U6[DEF].\\|.U.*", 9),
        45: ("A_#[0-9]", "^A_#[0-9].*", 8),
        60: ("*****|*9", None, 2),
    }
    for pid, (key, regex, specificity) in cases.items():
        _, _, keys, rx, _, _, _, spec, has_class = rows[pid]
        assert sample.text(keys) == key
        assert has_class == (regex is not None)
        assert (sample.text(rx) if has_class else rx) == (regex or 0)
        assert spec == specificity
    # created_on is the last change: UpdatedOn when present.
    assert rows[50][6] == us("2016-05-06 07:08:09")
    assert rows[40][6] == us("2015-03-04 10:33:34")
    assert rows[45][6] == us("2020-02-29 12:00:00")


def test_absent_optional_tables_are_empty(tmp_path):
    img = build(tmp_path, FIXTURES / "required_only.sql")
    present = {"string_bytes", "string_offsets", "wmis", "wmi_schemas",
               "vin_schemas", "patterns", "elements", "lookups"}
    for name, *_ in LAYOUT:
        assert (img.vectors[name][1] > 0) == (name in present), name
    assert img.lookup(44) == ERROR_TEXTS
    assert {t for t, _, _ in img.raw("lookups")} == {44}
    assert img.rows("wmis")[0][:2] == (1, "JHM")


def test_cover_vins_archived_strings(tmp_path):
    vins = ["", "12345678", "1HGCM82633A004352", "ABC", "0123456789"]
    out = tmp_path / "cover.tessarik"
    build_archive.write_archive(str(out), cover_vins=vins)
    img = Image(out.read_bytes())
    pos, count = img.vectors["cover_vins"]
    assert count == len(vins)
    recs = [img.blob[pos + 8 * k:pos + 8 * k + 8] for k in range(count)]
    assert recs[0] == b"\xff" * 8
    assert recs[1] == b"12345678"
    assert recs[2][0] == 0x91
    assert recs[3] == b"ABC" + b"\xff" * 5
    assert [img.cover_vin(k) for k in range(count)] == vins
    # out-of-line texts sit just before the records (then padding to 4)
    first = pos + 16 + struct.unpack_from("<i", recs[2], 4)[0]
    assert img.blob[first:first + 27] == b"1HGCM82633A0043520123456789"
    assert 0 <= pos - (first + 27) < 4


def _cover_tool(tmp_path, body: str):
    """A stand-in for tessarik_cover: a script run as TOOL ARCHIVE SECONDS."""
    tool = tmp_path / "cover_tool"
    tool.write_text(f"#!{sys.executable}\nimport struct, sys\n{body}\n")
    tool.chmod(0o755)
    return tool


def test_cover_tool_fills_the_list_at_the_data_instant(tmp_path):
    # The tool sees a cover-less image that already records the instant.
    tool = _cover_tool(tmp_path, """
blob = open(sys.argv[1], "rb").read()
assert struct.unpack_from("<q", blob, 48)[0] == int(sys.argv[2])
assert struct.unpack_from("<I", blob, len(blob) - 176 + 15 * 8 + 4)[0] == 0
print("1HGCM82633A004352")
print(sys.argv[2])
""")
    outdir = tmp_path / "out"
    outdir.mkdir()
    img = build(outdir, SCHEMA, SAMPLE, "--cover-tool", tool)
    assert img.cover_instant == 1773360000   # after 2026-03-12T04:06:32Z
    assert [img.cover_vin(k) for k in range(2)] == ["1HGCM82633A004352",
                                                    "1773360000"]
    assert os.listdir(outdir) == ["out.tessarik"]
    assert build(tmp_path, SCHEMA, SAMPLE).cover_instant == 0


@pytest.mark.parametrize("body, message", [
    ("sys.exit('boom')", "the cover tool failed: boom"),
    ("print('1HG CM8')", "printed '1HG CM8', which is not a VIN"),
    (None, "cannot run the cover tool"),
])
def test_cover_tool_failures_leave_nothing_behind(tmp_path, body, message):
    tool = _cover_tool(tmp_path, body) if body else tmp_path / "missing"
    outdir = tmp_path / "out"
    outdir.mkdir()
    r = run(SCHEMA, SAMPLE, "-o", outdir / "x.tessarik", "--cover-tool", tool)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], r.stderr
    assert os.listdir(outdir) == []


def test_placeholder_has_every_vector_empty(tmp_path):
    img = build(tmp_path, "--placeholder")
    assert len(img.blob) == 64 + 176
    assert all(count == 0 for _, count in img.vectors.values())


def test_build_is_deterministic(tmp_path, sample):
    again = build(tmp_path, SCHEMA, SAMPLE)
    assert again.blob == sample.blob


@pytest.mark.parametrize("text, expected", [
    ("2015-03-04 10:33:34.057000", "2015-03-04 10:33:34.057000"),
    ("2015-03-10 15:25:30", "2015-03-10 15:25:30"),
    ("2026-03-12T04:06:32.407Z", "2026-03-12 04:06:32.407000"),
    ("1969-12-31 23:59:59.9", "1969-12-31 23:59:59.900000"),
    ("2024-02-29T00:00:00", "2024-02-29 00:00:00"),
])
def test_timestamp_shapes(text, expected):
    assert build_archive.parse_timestamp(text) == us(expected)


@pytest.mark.parametrize("text", [
    "2015-03-04", "2015-02-30 00:00:00", "2015-03-04 24:00:00",
    "2015-03-04 10:33:34.1234567", " 2015-03-04 10:33:34", "04/03/2015",
    "２０１５-03-04 10:33:34",
])
def test_bad_timestamps_are_refused(text):
    with pytest.raises(ValueError):
        build_archive.parse_timestamp(text)


# --- bad input ------------------------------------------------------------

def _sql(tmp_path, text):
    p = tmp_path / "case.sql"
    p.write_text(text)
    return [SCHEMA, p]


def _without(table):
    def make(tmp_path):
        p = tmp_path / "case.sql"
        p.write_text(SCHEMA.read_text().replace(
            f"CREATE TABLE {table} ", f"CREATE TABLE Unused{table} "))
        return [p]
    return make


def _missing_column(tmp_path):
    p = tmp_path / "case.sql"
    p.write_text(SCHEMA.read_text().replace("Keys TEXT,", ""))
    return [p]


def _not_a_db(tmp_path):
    p = tmp_path / "notes.sqlite"
    p.write_text("just some text\n")
    return [p]


def _truncated_gz(tmp_path):
    p = tmp_path / "db.sqlite.gz"
    whole = gzip.compress(b"SQLite format 3\0" + bytes(range(256)) * 64)
    p.write_bytes(whole[:len(whole) // 2])
    return [p]


def _name_not_utf8(tmp_path):
    p = tmp_path / "db.sqlite"
    conn = sqlite3.connect(p)
    conn.executescript(SCHEMA.read_text() + 'CREATE TABLE "Extra\u00e9" (Id INTEGER);')
    conn.close()
    p.write_bytes(p.read_bytes().replace("Extra\u00e9".encode(), b"Extra\xc3("))
    return [p]


WMI = ("INSERT INTO Wmi VALUES (1, 'AAA', NULL, NULL, 2, NULL, NULL, "
       "{created}, NULL);")

ERROR_CASES = {
    "missing file": (lambda p: [p / "nope.sqlite"], "nope.sqlite: no such file"),
    "text file": (_not_a_db, "not a vPIC database"),
    "truncated gzip": (_truncated_gz, "broken gzip data"),
    "table name not UTF-8": (_name_not_utf8, "db.sqlite: not a readable SQLite database"),
    "missing required table": (_without("Pattern"),
                               "required table Pattern is missing"),
    "missing column": (_missing_column, "table Pattern has no column Keys"),
    "bad timestamp": (lambda p: _sql(p, WMI.format(created="'2015-13-01'")),
                      "table Wmi, row Id=1: column CreatedOn holds "
                      "'2015-13-01'"),
    "no creation instant": (lambda p: _sql(p, WMI.format(created="NULL")),
                            "table Wmi, row Id=1: both CreatedOn"),
    "duplicate WMI code": (
        lambda p: _sql(p, WMI.format(created="'2015-01-01 00:00:00'")
                       + WMI.format(created="'2015-01-01 00:00:00'")),
        "WMI code 'AAA' occurs more than once"),
    "duplicate lookup id": (
        lambda p: _sql(p, "INSERT INTO make VALUES (1, 'A'), (1, 'B');"),
        "table make, rowid 2: Id 1 occurs more than once (also at rowid 1)"),
    "duplicate element id": (
        lambda p: _sql(p, "INSERT INTO Element VALUES (5, 'A', 'A', 0, '', 'string', '', NULL),"
                          " (5, 'B', 'B', 0, '', 'string', '', NULL);"),
        "table Element, rowid 2: Id 5 occurs more than once"),
    "element id past 65535": (
        lambda p: _sql(p, "INSERT INTO Element VALUES (65536, 'A', 'A', 0, '', 'string', '', NULL);"),
        "table Element, row Id=65536: layout limit: element Id 65536 is outside 0-65535"),
    "WMI code not ASCII": (
        lambda p: _sql(p, WMI.format(created="'2015-01-01 00:00:00'").replace("AAA", "ÄAA")),
        "table Wmi, row Id=1: column Wmi holds 'ÄAA': a WMI code is ASCII letters and digits"),
    "id beyond i32": (
        lambda p: _sql(p, "INSERT INTO VinSchema VALUES (2147483648, 0);"),
        "row Id=2147483648: layout limit"),
}


@pytest.mark.parametrize("case", ERROR_CASES)
def test_bad_input_fails_cleanly(tmp_path, case):
    make_sources, message = ERROR_CASES[case]
    outdir = tmp_path / "out"
    outdir.mkdir()
    r = run(*make_sources(tmp_path), "-o", outdir / "x.tessarik",
            tmpdir=tmp_path / "scratch")
    assert r.returncode == 2
    assert os.listdir(tmp_path / "scratch") == []
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("build_archive.py: error: ")
    assert message in lines[0]
    assert os.listdir(outdir) == []


@pytest.mark.parametrize("args", [
    ["--placeholder", SAMPLE], [], [SAMPLE, REAL_SOURCE],
    ["--placeholder", "--cover-tool", "tool"]])
def test_usage_errors(tmp_path, args):
    r = run(*args, "-o", tmp_path / "x.tessarik")
    assert r.returncode == 2
    assert os.listdir(tmp_path) == []

"""`tessarik data build`: NHTSA's PostgreSQL dump and SQLite export give the
same archive, the COPY text format is read exactly, and bad input fails
with one message, exit status 2 and nothing left behind."""

from __future__ import annotations

import gzip
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import warnings
import zipfile
from pathlib import Path

import pytest

from stopped_children import default_signals

from tessarik.data import pgdump
from tessarik.data.archive import _FieldError

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
TOOL = ROOT / "tools" / "build_archive.py"
SHARED = ROOT.parent / "shared" / "data"
LITE_SQLITE = SHARED / "vpic-lite.sqlite.gz"
LITE_PLAIN = SHARED / "vpic-lite.pg.sql.gz"
LITE_CUSTOM = SHARED / "vpic-lite.pg.dump"
ENRICHED = SHARED / "vpic-enriched.pg.sql.gz"

if not SHARED.is_dir():
    warnings.warn(f"{SHARED} is absent: the tests on NHTSA's dumps are SKIPPED")
needs_shared = pytest.mark.skipif(
    not SHARED.is_dir(), reason=f"SKIPPED LOUDLY: {SHARED} (the reference dumps) is absent")


def data_build(source, out, *, env=None):
    return subprocess.run([sys.executable, "-m", "tessarik", "data", "build", str(source),
                           "-o", str(out)], capture_output=True, text=True, env=env)


def wrapper_build(*args):
    """The builder without the cover tool (the cover needs minutes)."""
    return subprocess.Popen([sys.executable, str(TOOL), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc) -> str:
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    return err


# --- the same archive from every source -----------------------------------

def same_outside_metadata(a: bytes, b: bytes) -> bool:
    """Equal bytes except the header's build metadata (bytes 12-63)."""
    return a[:12] == b[:12] and a[64:] == b[64:]


@needs_shared
def test_dumps_and_sqlite_export_give_the_same_archive(tmp_path):
    zipped = tmp_path / "vPICList_lite_2026_09.zip"
    with zipfile.ZipFile(zipped, "w") as zf:
        zf.write(LITE_CUSTOM, "vPICList_lite_2026_09.dump")
    sources = {"sqlite": LITE_SQLITE, "plain": LITE_PLAIN, "custom": LITE_CUSTOM, "zip": zipped}
    outs = {name: tmp_path / f"{name}.tessarik" for name in sources}
    procs = [wrapper_build(src, "-o", outs[name]) for name, src in sources.items()]
    warned = [finish(p) for p in procs]
    ref = outs["sqlite"].read_bytes()
    for name in ("plain", "custom", "zip"):
        assert same_outside_metadata(outs[name].read_bytes(), ref), name
    # The dumps carry what the archive cannot hold; one warning says so.
    for err in warned[1:]:
        lines = err.splitlines()
        assert len(lines) == 1 and "warning" in lines[0]
        assert "errorcode.weight" in lines[0] and "vindescriptor" in lines[0]
    side = json.loads((outs["plain"].parent / "plain.tessarik.json").read_text())
    assert side["source"] == LITE_PLAIN.name and side["tables"]["patterns"] == 799_207


DECODE_ALL = """
import json, sys, _tessarik
vins = open(sys.argv[1]).read().split()
print(_tessarik.decode_batch_json(vins, full=True))
"""


def decode_with(archive, vins_file) -> str:
    r = subprocess.run([sys.executable, "-c", DECODE_ALL, str(vins_file)], capture_output=True,
                       text=True, env={**os.environ, "TESSARIK_ARCHIVE": str(archive)})
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def enriched(tmp_path_factory):
    """The SQLite equivalent of the enriched dump (made the way the dump was)
    and the archives built from both."""
    tmp_path = tmp_path_factory.mktemp("enriched")
    export = tmp_path / "enriched.sqlite"
    subprocess.run([sys.executable, ROOT / "tests" / "oracle" / "enrich_export.py", LITE_SQLITE,
                    export], check=True, capture_output=True)
    # NHTSA's DefaultValue has no IsActive column, so the dump cannot carry
    # the export's inactive rows as inactive: in the dump every default is
    # in force. That is the one real difference in content.
    with sqlite3.connect(export) as conn:
        assert conn.execute("SELECT COUNT(*) FROM DefaultValue WHERE IsActive = 0").fetchone() == (9,)
        conn.execute("UPDATE DefaultValue SET IsActive = 1")
    outs = [tmp_path / "sqlite.tessarik", tmp_path / "dump.tessarik"]
    for p in [wrapper_build(export, "-o", outs[0]), wrapper_build(ENRICHED, "-o", outs[1])]:
        finish(p)
    return export, outs


@needs_shared
def test_enriched_dump_decodes_as_the_same_rows_through_sqlite(enriched):
    export, outs = enriched
    assert same_outside_metadata(outs[0].read_bytes(), outs[1].read_bytes())
    tables = json.loads(Path(str(outs[1]) + ".json").read_text())["tables"]
    assert {k: tables[k] for k in ("defaults", "vin_exceptions", "vspec_schemas",
                                   "vspec_schema_patterns", "vspec_patterns",
                                   "vspec_schema_models", "vspec_schema_years")} == {
        "defaults": 117, "vin_exceptions": 34, "vspec_schemas": 80,
        "vspec_schema_patterns": 510, "vspec_patterns": 1875,
        "vspec_schema_models": 156, "vspec_schema_years": 80}
    # The rows reach the decodes: the VINs they were made for decode alike
    # from both archives, and differently from the embedded subset.
    vins = Path(str(export) + ".vins")
    from_dump = decode_with(outs[1], vins)
    assert from_dump == decode_with(outs[0], vins)
    assert from_dump != decode_with("", vins)
    assert '"Vehicle Specs"' in from_dump and '"Default"' in from_dump


FEW_COLUMNS = """
import sys, pyarrow as pa, _tessarik
vins = open(sys.argv[1]).read().split()
generated = _tessarik.generate(2000, seed=3)
vins += [v if isinstance(v, str) else v["vin"] for v in generated]
years = pa.array([(None, 2005, 2015, 2021)[i % 4] for i in range(len(vins))], pa.int32())
for table in (pa.table({"vin": vins}), pa.table({"vin": vins, "year": years})):
    whole = pa.table(_tessarik.decode_stream(table))
    names = [f.name for f in whole.schema if f.metadata]
    for columns in [[n] for n in names] + [["Make", "Model"], ["Model", "Displacement (L)"]]:
        few = pa.table(_tessarik.decode_stream(table, columns=columns))
        for n in columns:
            if not few.column(n).equals(whole.column(n)):
                print(n, columns)
"""


@needs_shared
def test_each_column_read_alone_is_as_in_the_whole_stream(enriched):
    # A VIN of one pass read without a correction column keeps only the items
    # of the columns asked for and of what they derive from (vehicle-spec
    # keys, conversions, defaults): every column must come out the same.
    pytest.importorskip("pyarrow")
    export, outs = enriched
    r = subprocess.run([sys.executable, "-c", FEW_COLUMNS, str(export) + ".vins"],
                       capture_output=True, text=True,
                       env={**os.environ, "TESSARIK_ARCHIVE": str(outs[1])})
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


# --- the COPY text format -------------------------------------------------

@pytest.mark.parametrize("line, fields", [
    ("1\tabc\t\\N", ["1", "abc", None]),
    ("\\N\t\t", [None, "", ""]),
    ("a\\tb\tc\\nd\\re", ["a\tb", "c\nd\re"]),
    ("back\\\\slash\t\\\\N", ["back\\slash", "\\N"]),      # an escaped backslash, not NULL
    ("x\\N\t\\b\\f\\v", ["xN", "\b\f\v"]),                  # \N inside a field is an N
    ("\\101\\0101\t\\x41\\x4a\\xZ", ["A\b1", "AJxZ"]),       # octal takes up to three digits
    ("\\303\\251t\\xc3\\xa9", ["été"]),                       # byte escapes build UTF-8
    ("tab\\\there\tnext", ["tab\there", "next"]),             # backslash + real tab: data
])
def test_copy_fields(line, fields):
    assert pgdump.split_fields(line) == fields


def test_copy_escapes_that_are_not_utf8_are_refused():
    # Octal keeps the low byte: 0o777 is 0xFF, which alone is not UTF-8.
    with pytest.raises(_FieldError, match="not valid UTF-8"):
        pgdump.split_fields("\\777")


def _sample_database() -> sqlite3.Connection:
    conn = sqlite3.connect(":memory:")
    for script in ("schema.sql", "sample.sql"):
        conn.executescript((FIXTURES / script).read_text())
    # Texts that need every kind of escape.
    conn.execute("UPDATE Element SET Name = 'Model\twith\\odd\ntext\r' WHERE Id = 28")
    conn.commit()
    return conn


def _dump_value(v) -> str:
    if v is None:
        return "\\N"
    if isinstance(v, int):
        return str(v)
    return (str(v).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def _dump_text(conn: sqlite3.Connection) -> str:
    """A plain dump the way pg_dump writes one: lower-case names, columns in
    another order plus one the archive lacks, rows in reverse id order, an
    extra table, meta-commands and other SQL around the blocks."""
    out = ["--\n-- PostgreSQL database dump\n--\n\n\\restrict abc\n",
           "SET client_encoding = 'UTF8';\n",
           "CREATE TABLE vpic.unused (id integer);\n",
           "COPY vpic.unused (id) FROM stdin;\n1\n\\.\n\n"]
    tables = [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    for t in tables:
        cols = [r[1] for r in conn.execute(f'PRAGMA table_info("{t}")')]
        order = "ORDER BY Id DESC" if "Id" in cols else "ORDER BY rowid"
        rows = conn.execute(f'SELECT * FROM "{t}" {order}').fetchall()
        shown = list(reversed(cols)) + ["extra"]
        out.append(f"COPY vpic.{t.lower()} ({', '.join(c.lower() for c in shown)}) FROM stdin;\n")
        for r in rows:
            vals = dict(zip(cols, r))
            out.append("\t".join([_dump_value(vals[c]) for c in reversed(cols)] + ["x"]) + "\n")
        out.append("\\.\n\n")
    out.append("\\unrestrict abc\n")
    return "".join(out)


def _by_id_copy(conn: sqlite3.Connection, path: Path) -> None:
    """The same database with each table's rows in id order: what a dump's
    stored order means (its physical order is the server's, not the data's)."""
    copy = sqlite3.connect(path)
    conn.backup(copy)
    for (t,) in copy.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
        cols = [r[1] for r in copy.execute(f'PRAGMA table_info("{t}")')]
        if "Id" in cols:
            copy.executescript(f'CREATE TABLE "tmp_{t}" AS SELECT * FROM "{t}" ORDER BY Id; '
                               f'DELETE FROM "{t}"; INSERT INTO "{t}" SELECT * FROM "tmp_{t}"; '
                               f'DROP TABLE "tmp_{t}";')
    copy.commit()
    copy.close()


def test_hand_written_dump_matches_the_sqlite_path(tmp_path):
    conn = _sample_database()
    text = _dump_text(conn)
    dump = tmp_path / "vPICList_lite_2026_09.sql.gz"
    dump.write_bytes(gzip.compress(text.encode()))
    ref_db = tmp_path / "ref.sqlite"
    _by_id_copy(conn, ref_db)
    with zipfile.ZipFile(tmp_path / "vPICList_lite_2026_09.zip", "w") as zf:
        zf.writestr("vPICList_lite_2026_09.sql", text)
        zf.writestr("readme.txt", "not the database")
    procs = [wrapper_build(ref_db, "-o", tmp_path / "ref.tessarik"),
             wrapper_build(dump, "-o", tmp_path / "dump.tessarik"),
             wrapper_build(tmp_path / "vPICList_lite_2026_09.zip", "-o", tmp_path / "zip.tessarik")]
    errs = [finish(p) for p in procs]
    ref = (tmp_path / "ref.tessarik").read_bytes()
    assert (tmp_path / "dump.tessarik").read_bytes() == ref
    assert (tmp_path / "zip.tessarik").read_bytes() == ref
    assert "1 tables (unused)" in errs[1] and "wmi.extra" in errs[1]
    side = json.loads((tmp_path / "zip.tessarik.json").read_text())
    assert side["release"] == "vPICList_lite_2026_09"


# --- bad input ------------------------------------------------------------

WMI_COLS = "id, wmi, manufacturerid, makeid, vehicletypeid, trucktypeid, publicavailabilitydate, " \
           "createdon, updatedon"
WMI_ROW = "1\tAAA\t\\N\t\\N\t2\t\\N\t\\N\t{created}\t\\N"
REQUIRED = {
    "wmi_vinschema": ("id, wmiid, vinschemaid, yearfrom, yearto", "1\t1\t1\t2000\t\\N"),
    "vinschema": ("id, tobeqced", "1\tf"),
    "pattern": ("id, vinschemaid, keys, elementid, attributeid, createdon, updatedon",
                "1\t1\t*****|*9\t29\t1\t2015-01-01 00:00:00\t\\N"),
    "element": ("id, name, code, isprivate, groupname, datatype, decode, weight",
                "29\tModel Year\tModelYear\tf\t\\N\tint\tPattern\t\\N"),
}


def _dump(*, skip=(), created="2015-03-04 10:33:34.057", wmi_row=None, cut=False) -> str:
    blocks = [("wmi", WMI_COLS, wmi_row or WMI_ROW.format(created=created))]
    blocks += [(t, c, r) for t, (c, r) in REQUIRED.items()]
    text = "--\n-- PostgreSQL database dump\n--\n\n"
    for table, cols, row in blocks:
        if table in skip:
            continue
        text += f"COPY vpic.{table} ({cols}) FROM stdin;\n{row}\n"
        if not (cut and table == "pattern"):
            text += "\\.\n\n"
    return text if not cut else text[:text.index("COPY vpic.pattern")] + \
        f"COPY vpic.pattern ({REQUIRED['pattern'][0]}) FROM stdin;\n" + \
        REQUIRED["pattern"][1] + "\n"


def _file(name, data):
    def make(tmp_path):
        p = tmp_path / name
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
        return p
    return make


def _truncated_zip(tmp_path):
    p = tmp_path / "vPICList_lite_2026_09.zip"
    with zipfile.ZipFile(p, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("vPICList_lite_2026_09.sql", _dump() * 50)
    p.write_bytes(p.read_bytes()[:-30])
    return p


def _newer_custom_dump(tmp_path):
    p = tmp_path / "new.dump"
    blob = LITE_CUSTOM.read_bytes()[:4096]
    p.write_bytes(blob[:5] + bytes([1, 99, 0]) + blob[8:])   # archive version 1.99
    return p


def _gzip(name, text):
    return _file(name, gzip.compress(text.encode(), 1))


GOOD = _dump()
ELEMENT_ROW = REQUIRED["element"][1]
BAD_INPUT = {
    "not a dump": (_file("notes.sql", "just some words\n"), "not a vPIC database"),
    "binary": (_file("image.sql", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "not a vPIC SQLite export"),
    "no pattern table": (_file("d.sql", _dump(skip=("pattern",))), "has no table vpic.pattern"),
    "no wmi table": (_file("d.sql", _dump(skip=("wmi",))), "has no table vpic.wmi"),
    "truncated gzip": (_file("d.sql.gz", gzip.compress((GOOD + "--\n" * 5000).encode())[:-40]),
                       "broken gzip data"),
    "truncated zip": (_truncated_zip, "broken zip archive"),
    "block cut short": (_file("d.sql", _dump(cut=True)),
                        "table pattern: the COPY block that starts at line"),
    "wrong field count": (_file("d.sql", _dump(wmi_row="1\tAAA\t2")),
                          "table wmi, line 6: 3 fields, but the COPY line at line 5 lists 9"),
    "bad timestamp": (_file("d.sql", _dump(created="2015-13-01 00:00:00")),
                      "table wmi, line 6: column CreatedOn holds '2015-13-01 00:00:00'"),
    "bad number": (_file("d.sql", GOOD.replace("1\t1\t*****", "1\tone\t*****")),
                   "table pattern, line 18: column VinSchemaId holds 'one', expected an integer"),
    "missing column": (_file("d.sql", GOOD.replace("keys, elementid", "kees, elementid")),
                       "table pattern, line 17: the COPY line lists no column keys"),
    # Escapes that make bytes which are not UTF-8, and raw bytes that are not.
    "escape not UTF-8": (_file("d.sql", GOOD.replace("Model Year", "Model\\377Year")),
                         "table element, line 22: escapes in the field make bytes that are not "
                         "valid UTF-8"),
    "lone UTF-8 lead byte": (_file("d.sql", GOOD.replace("Model Year", "Model\\xc3 Year")),
                             "table element, line 22: escapes in the field"),
    "raw byte not UTF-8": (_file("d.sql", GOOD.encode().replace(b"Model Year", b"Model\xffYear")),
                           "table element, line 22: not a PostgreSQL dump: the text is not UTF-8"),
    # What the archive reader refuses, or what breaks decode_stream, is refused here.
    "element id past 65535": (_file("d.sql", GOOD.replace(ELEMENT_ROW, "70000" + ELEMENT_ROW[2:])),
                              "table element, line 22: layout limit: element Id 70000 is outside "
                              "0-65535"),
    "duplicate element rows": (_file("d.sql", GOOD.replace(ELEMENT_ROW, ELEMENT_ROW + "\n" + ELEMENT_ROW)),
                               "table element, line 23: Id 29 occurs more than once (also at line 22)"),
    "two elements of one name": (_file("d.sql", GOOD.replace(ELEMENT_ROW, ELEMENT_ROW + "\n30" + ELEMENT_ROW[2:])),
                                 "table Element: Name 'Model Year' is given to Id 29 and Id 30"),
    "duplicated COPY block": (_file("d.sql", GOOD + GOOD[GOOD.index("COPY vpic.pattern"):]),
                              "table pattern, line 25: a second COPY block for the table (the first "
                              "starts at line 17)"),
    "WMI code not ASCII": (_file("d.sql", GOOD.replace("1\tAAA", "1\tÄAA")),
                           "table wmi, line 6: column Wmi holds 'ÄAA': a WMI code is ASCII"),
    # A compressed file can hold one endless line: refused before it fills memory.
    "endless line": (_gzip("d.sql.gz", GOOD.replace("1\tAAA", "1\tAAA" + "x" * pgdump.MAX_LINE)),
                     "table wmi, line 6: longer than 16,777,216 characters"),
}
if LITE_CUSTOM.exists() and shutil.which("pg_restore"):
    BAD_INPUT["newer custom dump"] = (_newer_custom_dump,
                                      "written by a newer pg_dump than the installed pg_restore")


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_fails_cleanly(tmp_path, case):
    make, message = BAD_INPUT[case]
    source = make(tmp_path)
    outdir = tmp_path / "out"
    outdir.mkdir()
    r = data_build(source, outdir / "x.tessarik")
    assert r.returncode == 2, r.stderr
    lines = [ln for ln in r.stderr.splitlines() if "warning" not in ln]
    assert len(lines) == 1 and lines[0].startswith("tessarik: error: "), r.stderr
    assert message in lines[0]
    assert os.listdir(outdir) == []


def test_good_fixture_dump_builds(tmp_path):
    # The bad-input fixtures differ from this one in one place each.
    (tmp_path / "d.sql").write_text(GOOD)
    r = data_build(tmp_path / "d.sql", tmp_path / "x.tessarik")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["d.sql", "x.tessarik", "x.tessarik.json", "x.tessarik.vpic"]
    # The cover tool installed with the package ran on it.
    side = json.loads((tmp_path / "x.tessarik.json").read_text())
    assert side["cover_instant"] == "2015-03-05T00:00:00Z"


@needs_shared
def test_custom_dump_without_pg_restore_names_the_package(tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    r = data_build(LITE_CUSTOM, tmp_path / "x.tessarik", env={**os.environ, "PATH": str(empty)})
    assert r.returncode == 2
    assert "pg_restore" in r.stderr and "postgresql-client" in r.stderr
    assert os.listdir(tmp_path) == ["bin"]


# --- destinations: never destroyed, never half written ---------------------

def _snapshot(directory: Path) -> dict:
    return {p.name: (p.read_bytes() if p.is_file() else "dir" if p.is_dir() else "other")
            for p in sorted(directory.iterdir())}


def _out_is_source(d):
    return d / "d.sql"


def _out_hard_link(d):
    os.link(d / "d.sql", d / "other-name")
    return d / "other-name"


def _out_symlink(d):
    (d / "link").symlink_to("d.sql")
    return d / "link"


def _out_fifo(d):
    os.mkfifo(d / "fifo")
    return d / "fifo"


def _companion_is_directory(suffix):
    def make(d):
        (d / "x.tessarik").write_bytes(b"the previous archive")
        (d / f"x.tessarik{suffix}").mkdir()
        return d / "x.tessarik"
    return make


BAD_DESTINATIONS = {
    "the source": (_out_is_source, "d.sql: is the source"),
    "a hard link to the source": (_out_hard_link, "other-name: is the source"),
    "a symlink to the source": (_out_symlink, "link: is the source"),
    # As root, -o /dev/null would replace the system's /dev/null.
    "a FIFO": (_out_fifo, "fifo: exists and is a FIFO, not a regular file"),
    "OUT.json a directory": (_companion_is_directory(".json"), "x.tessarik.json: is a directory"),
    "OUT.vpic a directory": (_companion_is_directory(".vpic"), "x.tessarik.vpic: is a directory"),
}


@pytest.mark.parametrize("case", BAD_DESTINATIONS)
def test_bad_destination_is_refused_and_left_alone(tmp_path, case):
    make, message = BAD_DESTINATIONS[case]
    (tmp_path / "d.sql").write_text(GOOD)
    out = make(tmp_path)
    before = _snapshot(tmp_path)
    r = data_build(tmp_path / "d.sql", out)
    assert r.returncode == 2, r.stderr
    assert r.stderr.startswith("tessarik: error: ") and message in r.stderr
    assert _snapshot(tmp_path) == before


def test_a_failed_commit_leaves_the_previous_pair(tmp_path):
    from tessarik.data.archive import BuildError
    from tessarik.data.output import StagedOutput

    out = str(tmp_path / "x.tessarik")
    Path(out).write_bytes(b"old archive")
    Path(out + ".json").write_bytes(b"old description")
    with StagedOutput(out, names=("", ".json")) as staged:
        staged.add("", b"new archive")
        staged.add(".json", b"new description")
        # The sidecar's name turns into a directory after the checks: the
        # archive, renamed first, must get its previous bytes back.
        os.unlink(out + ".json")
        os.mkdir(out + ".json")
        with pytest.raises(BuildError, match="x.tessarik.json: is a directory"):
            staged.commit()
    assert Path(out).read_bytes() == b"old archive"
    assert sorted(os.listdir(tmp_path)) == ["x.tessarik", "x.tessarik.json"]

    os.rmdir(out + ".json")
    with StagedOutput(out, names=("", ".json")) as staged:
        staged.add("", b"new archive")
        staged.add(".json", b"new description")
        staged.commit()
    assert Path(out).read_bytes() == b"new archive"
    assert Path(out + ".json").read_bytes() == b"new description"
    assert sorted(os.listdir(tmp_path)) == ["x.tessarik", "x.tessarik.json"]


def _limited(size):
    """Files past `size` bytes cannot be written, as on a full disk."""
    def limit():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


@pytest.mark.parametrize("what", ["temporary copy", "output"])
def test_a_full_disk_is_named(tmp_path, what):
    conn = _sample_database()
    db = tmp_path / "db.sqlite"
    conn.backup(sqlite3.connect(db))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    (tmp_path / "out").mkdir()
    src = db
    if what == "temporary copy":
        src = tmp_path / "db.sqlite.gz"
        src.write_bytes(gzip.compress(db.read_bytes()))
    # The first file written is the gunzipped copy in TMPDIR, or else the
    # cover tool's input beside OUT.
    r = subprocess.run([sys.executable, "-m", "tessarik", "data", "build", str(src),
                        "-o", str(tmp_path / "out" / "x.tessarik")],
                       capture_output=True, text=True, preexec_fn=_limited(1024),
                       env={**os.environ, "TMPDIR": str(scratch)})
    assert r.returncode == 2, r.stderr
    named = str(scratch) if what == "temporary copy" else "x.tessarik: cannot write"
    assert named in r.stderr and "File too large" in r.stderr
    assert os.listdir(scratch) == [] and os.listdir(tmp_path / "out") == []


# --- sources read once: pipes, FIFOs, process substitution -----------------

def _source_forms(tmp_path) -> dict:
    """The same small database in each form a pipe may carry."""
    conn = _sample_database()
    # The first line a COPY line, of a table that is not required: the one
    # a lost head would drop without a word.
    blocks = re.findall(r"COPY vpic\.\w+ .*?\n\\\.\n\n", _dump_text(conn), re.S)
    first = next(b for b in blocks if b.startswith("COPY vpic.make "))
    assert first.count("\n") > 3
    text = first + "".join(b for b in blocks if b is not first)
    db = tmp_path / "db.sqlite"
    conn.backup(sqlite3.connect(db))
    buf = tmp_path / "dump.zip"
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("vPICList_lite_2026_09.sql", text)
    return {"plain dump": text.encode(), "gzip dump": gzip.compress(text.encode()),
            "zip": buf.read_bytes(), "sqlite": db.read_bytes(),
            "gzip sqlite": gzip.compress(db.read_bytes())}


@pytest.mark.parametrize("feed", ["stdin pipe", "fifo"])
def test_a_source_through_a_pipe_loses_nothing(tmp_path, feed):
    forms = _source_forms(tmp_path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = {**os.environ, "TMPDIR": str(scratch)}
    ref = {}
    for name, blob in forms.items():
        kind = "dump" if "dump" in name or name == "zip" else "sqlite"
        path = tmp_path / f"{name.replace(' ', '-')}.src"
        path.write_bytes(blob)
        out = tmp_path / f"{name}.ref"
        finish(wrapper_build(path, "-o", out))
        ref.setdefault(kind, out.read_bytes())
        assert out.read_bytes() == ref[kind], name
        out = tmp_path / f"{name}.piped"
        if feed == "stdin pipe":
            r = subprocess.run([sys.executable, str(TOOL), "/dev/stdin", "-o", str(out)],
                               input=blob, capture_output=True, env=env, timeout=60)
        else:
            fifo = tmp_path / "fifo"
            os.mkfifo(fifo)
            proc = subprocess.Popen([sys.executable, str(TOOL), str(fifo), "-o", str(out)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                with open(fifo, "wb") as w:
                    w.write(blob)
                # Opening the FIFO again would wait for a writer for ever.
                out_text, err = proc.communicate(timeout=60)
            finally:
                proc.kill()
            r = subprocess.CompletedProcess(proc.args, proc.returncode, out_text, err)
            fifo.unlink()
        assert r.returncode == 0, (name, r.stderr)
        assert out.read_bytes() == ref[kind], name
        assert os.listdir(scratch) == []


# --- SQLite exports are read without writing beside them -------------------

def test_sqlite_export_leaves_no_side_files_and_reads_a_live_wal(tmp_path):
    src_dir = tmp_path / "src"
    src_dir.mkdir()
    db = src_dir / "vpic.sqlite"
    conn = _sample_database()
    conn.backup(sqlite3.connect(db))
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    c.close()
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = {**os.environ, "TMPDIR": str(scratch)}

    def build(name):
        out = tmp_path / name
        r = subprocess.run([sys.executable, str(TOOL), str(db), "-o", str(out)],
                           capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        assert os.listdir(scratch) == []
        return out.read_bytes()

    # A WAL-mode export with nothing pending, in a directory we may not write.
    os.chmod(src_dir, 0o555)
    try:
        before = build("a.tessarik")
        assert sorted(os.listdir(src_dir)) == ["vpic.sqlite"]
    finally:
        os.chmod(src_dir, 0o755)
    # Committed rows still in the WAL are part of the database.
    writer = sqlite3.connect(db)
    writer.execute("PRAGMA wal_autocheckpoint=0")
    writer.execute("UPDATE Element SET Name = 'Renamed in the WAL' WHERE Id = 28")
    writer.commit()
    assert os.path.getsize(str(db) + "-wal") > 0
    after = build("b.tessarik")
    writer.close()
    assert b"Renamed in the WAL" in after and b"Renamed in the WAL" not in before


# --- a "never" date -----------------------------------------------------------

def test_year_9999_sentinel_builds_and_is_described(tmp_path):
    never = "9999-12-31 00:00:00"
    src = tmp_path / "d.sql"
    src.write_text(_dump(wmi_row=WMI_ROW.format(created=never).replace("\\N\t" + never, never + "\t" + never)))
    r = data_build(src, tmp_path / "x.tessarik")
    assert r.returncode == 0, r.stderr
    assert "(10000-01-01 00:00 UTC)" in r.stdout
    side = json.loads((tmp_path / "x.tessarik.json").read_text())
    assert side["latest_change"] == "9999-12-31T00:00:00Z"
    assert side["cover_instant"] == "10000-01-01T00:00:00Z"
    # The archive that exit 0 announced opens and decodes.
    vins = tmp_path / "vins"
    vins.write_text("AAAAAAAA0H9A00000\n")
    assert '"wmi":"AAA"' in decode_with(tmp_path / "x.tessarik", vins)


# --- signals ---------------------------------------------------------------

@needs_shared
@pytest.mark.parametrize("signame, phase", [("SIGTERM", "reading"), ("SIGHUP", "cover"),
                                            ("SIGINT", "reading")])
def test_a_signal_leaves_nothing_behind(tmp_path, signame, phase):
    import signal
    import time
    scratch, outdir = tmp_path / "scratch", tmp_path / "out"
    scratch.mkdir()
    outdir.mkdir()
    (outdir / "x.tessarik").write_bytes(b"the previous archive")
    (outdir / "x.tessarik.json").write_bytes(b"its description")
    before = _snapshot(outdir)
    proc = subprocess.Popen([sys.executable, "-m", "tessarik", "data", "build", str(LITE_SQLITE),
                             "-o", str(outdir / "x.tessarik")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={**os.environ, "TMPDIR": str(scratch)}, preexec_fn=default_signals)
    # The gunzipped copy sits in TMPDIR while the tables are read; the cover
    # tool's input sits beside OUT while it runs.
    watched = scratch if phase == "reading" else outdir
    deadline = time.monotonic() + 300
    while not any(n.endswith(".tmp") for n in os.listdir(watched)):
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.5)
    signum = getattr(signal, signame)
    proc.send_signal(signum)
    assert proc.wait(timeout=60) == 128 + signum
    assert os.listdir(scratch) == []
    assert _snapshot(outdir) == before


def test_a_signal_whose_exception_a_finalizer_dropped_still_stops_the_build():
    """Python drops an exception raised inside __del__; the check before the
    commit raises it again. An ignored signal (nohup's HUP) stays ignored."""
    import signal
    from tessarik.data.cli import Interrupted, _unwind_on_signals

    class SignalledWhileFinalized:
        def __del__(self):
            signal.raise_signal(signal.SIGTERM)

    dropped = []
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    hook, sys.unraisablehook = sys.unraisablehook, lambda u: dropped.append(u.exc_type)
    try:
        with pytest.raises(Interrupted) as raised:
            with _unwind_on_signals() as signalled:
                assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
                SignalledWhileFinalized()
                assert dropped == [Interrupted]
                signal.raise_signal(signal.SIGINT)  # later ones are ignored
                signalled()
        assert raised.value.signum == signal.SIGTERM
    finally:
        sys.unraisablehook = hook
        signal.signal(signal.SIGHUP, previous)

"""The tessarik command line, run as a separate process the way users run it."""

import datetime
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from stopped_children import default_signals

import tessarik
from tessarik.cli.decode import _json_lines

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

# The installed script when there is one, else the same entry point through -m.
CLI = [shutil.which("tessarik")] if shutil.which("tessarik") else [sys.executable, "-m", "tessarik"]

CLEAN = "1HGCM82633A004352"      # decodes with error code 0
BAD_CHECK = "5YJSA1E26HF000337"  # check digit wrong: error code 1
GARBLED = "XX"                    # too short, unknown WMI


def run(*args, stdin=None, **kwargs):
    return subprocess.run(CLI + [str(a) for a in args], input=stdin, capture_output=True,
                          text=True, **kwargs)


def assert_one_line_error(proc, fragment):
    assert proc.returncode == 2, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessarik: error: "), proc.stderr
    assert fragment in lines[0]


def table_rows(text):
    rows = {}
    for line in text.splitlines():
        name, sep, value = line.partition("  ")
        if sep and name.strip():
            rows[name.strip().rstrip(":")] = value.strip()
    return rows


# --- decode ---------------------------------------------------------------

LONG_ERRORS = "ZZZZZZZZZZZZZZZZZ"  # error texts of almost 400 characters

def test_single_vin_prints_its_non_empty_attributes_as_a_table():
    proc = run("decode", "--table", CLEAN)
    assert proc.returncode == 0, proc.stderr
    rows = table_rows(proc.stdout)
    attrs = tessarik.decode(CLEAN)["attributes"]
    for name in ("Make", "Model", "Model Year"):
        assert rows[name] == attrs[name]
    assert rows["VIN"] == CLEAN and rows["Error codes"] == "0"
    assert "Suggested VIN" not in rows  # empty values are left out

    full = run("decode", "--table", "--full", CLEAN)
    assert full.returncode == 0
    assert full.stdout.splitlines()[4].split() == ["Variable", "Value", "Source", "Pattern", "Keys"]
    make = next(e for e in tessarik.decode(CLEAN, full=True)["elements"] if e["variable"] == "Make")
    assert table_rows(full.stdout)["Make"].split("  ")[0] == make["value"]
    assert f"{make['source']}  {make['pattern_id']}" in table_rows(full.stdout)["Make"]


@pytest.mark.parametrize("options", [[], ["--full"]])
def test_the_table_fits_the_terminal_and_does_not_repeat_the_head(options):
    proc = run("decode", "--table", *options, LONG_ERRORS, env={**os.environ, "COLUMNS": "72"})
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert max(len(line) for line in lines) <= 72
    result = tessarik.decode(LONG_ERRORS)
    assert sum(line.startswith(("Error codes:", "Suggested VIN:")) for line in lines) == 2
    assert not any(line.startswith(("Error Code ", "Suggested VIN ")) for line in lines)
    # The wrapped error text reads the same once its lines are joined.
    error_text = result["attributes"]["Error Text"]
    start = next(i for i, line in enumerate(lines) if line.startswith("Error Text"))
    column = lines[start].index(error_text[:12])
    text = [lines[start][column:].split("  ")[0]]
    for line in lines[start + 1:]:
        if line[:column].strip():
            break
        text.append(line[column:].split("  ")[0])
    assert " ".join(t.strip() for t in text) == error_text


@pytest.mark.parametrize("options, kwargs", [
    ([], {}),
    (["--full"], {"full": True}),
    (["--year", "2003"], {"year": 2003}),
])
def test_json_lines_equal_decode(options, kwargs):
    vins = [CLEAN, BAD_CHECK, GARBLED, CLEAN]
    proc = run("decode", *options, *vins)
    assert proc.returncode == 1  # two of them carry error codes
    lines = proc.stdout.splitlines()
    assert [json.loads(line) for line in lines] == [tessarik.decode(v, **kwargs) for v in vins]

    single = run("decode", "--json", *options, CLEAN)
    assert single.returncode == 0
    assert [json.loads(line) for line in single.stdout.splitlines()] == [tessarik.decode(CLEAN, **kwargs)]


def test_json_lines_split_only_between_records():
    # A VIN text holding the record separator must not split its own record.
    vins = ['},{"vin":"X', CLEAN, "\"\\", ""]
    lines = _json_lines(tessarik.decode_batch_json(vins)).splitlines()
    assert [json.loads(line) for line in lines] == tessarik.decode_batch(vins)
    assert _json_lines(tessarik.decode_batch_json([])) == ""


def test_vins_from_standard_input():
    proc = run("decode", stdin=f"{CLEAN}\n\n  {GARBLED} \r\n\n")
    assert proc.returncode == 1
    assert [json.loads(line)["vin"] for line in proc.stdout.splitlines()] == [CLEAN, GARBLED]

    one = run("decode", "--table", stdin=f"\n{CLEAN}\n")
    assert one.returncode == 0 and table_rows(one.stdout)["Make"] == "HONDA"

    none = run("decode", stdin="\n \n")
    assert none.returncode == 0 and none.stdout == ""


def test_a_very_long_standard_input_line_is_one_entry():
    # Far longer than one read: its pieces are joined once, not per read.
    long_line = "Z" * (3 << 20)
    proc = run("decode", "--json", stdin=f"{CLEAN}\n{long_line}\n{BAD_CHECK}")
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(records) == 3, proc.stderr
    assert [records[0]["vin"], len(records[1]["vin"]), records[2]["vin"]] == [CLEAN, len(long_line), BAD_CHECK]


def test_standard_input_is_decoded_as_it_arrives():
    proc = subprocess.Popen(CLI + ["decode", "--json"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        proc.stdin.write(CLEAN + "\n")
        proc.stdin.flush()
        # Without waiting for the end of input (the guard only stops a hang).
        assert select.select([proc.stdout], [], [], 120)[0]
        assert json.loads(proc.stdout.readline())["vin"] == CLEAN
        proc.stdin.write(GARBLED + "\n")
        proc.stdin.close()
        assert json.loads(proc.stdout.readline())["vin"] == GARBLED
        assert proc.wait() == 1
    finally:
        proc.kill()


@pytest.mark.parametrize("args", [
    ["decode", "--bogus", CLEAN],
    ["decode", "--year", "twenty", CLEAN],
    ["decode", "--year", str(2**31), CLEAN],
    ["file", "in.parquet"],             # no -o
    ["generate", "-1"],
    ["nosuchcommand"],
    [],
])
def test_usage_errors_exit_2_without_traceback(args):
    proc = run(*args)
    assert proc.returncode == 2
    assert "usage: tessarik" in proc.stderr and "Traceback" not in proc.stderr
    assert proc.stdout == ""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["generate", "20000"], ["decode", CLEAN]])
def test_failed_output_write_is_an_error(args):
    with open("/dev/full", "w") as full:
        proc = subprocess.run(CLI + args, stdout=full, stderr=subprocess.PIPE, text=True)
    assert_one_line_error(proc, "No space left on device")


def test_closed_pipe_stops_quietly():
    proc = subprocess.Popen(CLI + ["generate", "200000", "--seed", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait() == 128 + signal.SIGPIPE
    assert proc.stderr.read() == b""


def run_on_terminal(*args, stdin="", env=None, stderr_too=False):
    """The command with standard output (and standard error, if asked) on a
    pseudo-terminal, as people run it, and standard input a pipe; returns
    (status, terminal text, stderr text)."""
    import pty
    import threading
    master, slave = pty.openpty()
    proc = subprocess.Popen(CLI + [str(a) for a in args], stdin=subprocess.PIPE, stdout=slave,
                            stderr=slave if stderr_too else subprocess.PIPE, env=env)
    os.close(slave)
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:  # EIO once the last writer has gone
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    _, err = proc.communicate(stdin.encode())
    reader.join()
    os.close(master)
    return proc.returncode, b"".join(chunks).decode().replace("\r\n", "\n"), (err or b"").decode()


# (case, terminal?, arguments, standard input, expected shape, the (VIN, year) decoded in order)
DECODE_CASES = [
    ("one VIN on a terminal", True, [CLEAN], "", "table", [(CLEAN, None)]),
    ("two VINs on a terminal", True, [CLEAN, BAD_CHECK], "", "table", [(CLEAN, None), (BAD_CHECK, None)]),
    ("one VIN into a pipe", False, [CLEAN], None, "json", [(CLEAN, None)]),
    ("--json on a terminal", True, ["--json", CLEAN], "", "json", [(CLEAN, None)]),
    ("--table into a pipe", False, ["--table", CLEAN, GARBLED], None, "table", [(CLEAN, None), (GARBLED, None)]),
    ("caller years after a comma or a tab", False, [], f"{CLEAN},2010\n{BAD_CHECK}\t2017\n{CLEAN}\n", "json",
     [(CLEAN, 2010), (BAD_CHECK, 2017), (CLEAN, None)]),
    ("caller years on a terminal", True, [], f"{CLEAN},2010\n", "table", [(CLEAN, 2010)]),
    ("a vin header line", False, [], f"VIN\n{CLEAN}\n", "json", [(CLEAN, None)]),
    ("a vin,year header line", False, [], f"vin,year\n{CLEAN},2010\n", "json", [(CLEAN, 2010)]),
    ("only the first line is a header", False, [], f"{CLEAN}\nvin\n", "json", [(CLEAN, None), ("vin", None)]),
    ("--year for lines without one", False, ["--year", "2003"], f"{CLEAN},2010\n{CLEAN}\n{CLEAN},NA\n",
     "json", [(CLEAN, 2010), (CLEAN, 2003), (CLEAN, 2003)]),
    ("a year that is no number", False, [], f"{CLEAN},abc\n{CLEAN}, 2010 \n", "json",
     [(CLEAN, None), (CLEAN, 2010)]),
]


@pytest.mark.parametrize("case, terminal, args, stdin, shape, decoded", DECODE_CASES,
                         ids=[c[0] for c in DECODE_CASES])
def test_decode_output_follows_the_terminal_and_reads_caller_years(case, terminal, args, stdin, shape,
                                                                   decoded):
    if terminal:
        status, out, err = run_on_terminal("decode", *args, stdin=stdin or "")
    else:
        proc = run("decode", *args, stdin=stdin)
        status, out, err = proc.returncode, proc.stdout, proc.stderr
    expected = [tessarik.decode(vin, year=year) for vin, year in decoded]
    assert status == (0 if all(r["error_codes"] == [0] for r in expected) else 1), err
    if shape == "json":
        assert [json.loads(line) for line in out.splitlines()] == expected
    else:
        # A table per VIN after a blank line, the coverage note once, last.
        tables = out.split("\n\nVIN:")
        assert [table_rows("VIN:" + t.split("VIN:", 1)[-1])["VIN"] for t in tables] == [v for v, _ in decoded]
        assert [table_rows(t).get("Model Year") for t in tables] == \
            [r["attributes"].get("Model Year") or None for r in expected]
        assert out.count("attributes are never filled by the embedded archive") == 1
        assert "never filled" in out.rstrip("\n").split("\n\n")[-1]
    unreadable = "no number" in case
    assert ("1 line with an unreadable caller year decoded without one" in err) == unreadable, err


def test_one_row_is_one_row(tmp_path):
    pq.write_table(pa.table({"vin": [CLEAN]}), tmp_path / "one.parquet")
    proc = run("file", tmp_path / "one.parquet", "-o", tmp_path / "out.parquet")
    assert proc.returncode == 0 and f"wrote 1 row to {tmp_path / 'out.parquet'} in " in proc.stderr


# --- data coverage --------------------------------------------------------

SOURCE = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2]))

# One way for an element to have data, or to seem to have it and not, per
# element: id -> (name, has data).
COVERAGE_SQL = """
INSERT INTO Wmi VALUES (1, '1HG', 988, 474, 2, NULL, NULL, '2015-01-01 00:00:00', NULL);
INSERT INTO Wmi_VinSchema VALUES (1, 1, 100, 2000, 2010);
INSERT INTO VinSchema VALUES (100, NULL);
INSERT INTO Pattern VALUES (1, 100, '*U6[DEF]*|*U', 28, 'Accord', '2015-03-04 10:33:34', NULL);
INSERT INTO EngineModel VALUES (1, 'C15');
INSERT INTO EngineModelPattern VALUES (1, 1, 13, '15.2', '2015-03-04 10:33:34', NULL);
INSERT INTO DefaultValue VALUES (1, 5, 2, 'Sedan', 1, '2015-03-04 10:33:34', NULL),
                                (2, 8, 2, '4', 0, '2015-03-04 10:33:34', NULL);
INSERT INTO VehicleSpecSchema VALUES (1, 474, 2, NULL);
INSERT INTO VSpecSchemaPattern VALUES (1, 1);
INSERT INTO VehicleSpecPattern VALUES (1, 1, 1, 14, '4WD', '2015-03-04 10:33:34', NULL),
                                      (2, 1, 0, 11, '2000', '2015-03-04 10:33:34', NULL);
INSERT INTO Conversion VALUES (1, 11, 12, '#x# / 16.387064'), (2, 15, 16, '#x# * 2');
INSERT INTO Element VALUES
  (5, 'Body Class', 'BodyClass', 0, 'General', 'lookup', 'Pattern', NULL),
  (8, 'Doors', 'Doors', 0, 'Exterior', 'int', 'Pattern', NULL),
  (9, 'Hidden', 'Hidden', 0, 'General', 'string', NULL, NULL),
  (11, 'Displacement (CC)', 'DisplacementCC', 0, 'Engine', 'decimal', 'Pattern', NULL),
  (12, 'Displacement (CI)', 'DisplacementCI', 0, 'Engine', 'decimal', 'Conversion', NULL),
  (13, 'Displacement (L)', 'DisplacementL', 0, 'Engine', 'decimal', 'Pattern', NULL),
  (14, 'Drive Type', 'DriveType', 0, 'Mechanical', 'lookup', 'Pattern', NULL),
  (15, 'Wheel Base (inches) From', 'WheelBaseShort', 0, 'Exterior', 'decimal', 'Pattern', NULL),
  (16, 'Wheel Base (inches) To', 'WheelBaseLong', 0, 'Exterior', 'decimal', 'Conversion', NULL),
  (26, 'Make', 'Make', 0, 'General', 'lookup', 'Pattern', NULL),
  (27, 'Manufacturer Name', 'Manufacturer', 0, 'General', 'lookup', 'Pattern', NULL),
  (28, 'Model', 'Model', 0, 'General', 'lookup', 'Pattern', NULL),
  (29, 'Model Year', 'ModelYear', 0, 'General', 'int', 'Pattern', NULL),
  (143, 'Error Code', 'ErrorCode', 0, 'Internal', 'lookup', 'Pattern', NULL),
  (157, 'Manufacturer Id', 'ManufacturerId', 1, '', 'int', 'Pattern', NULL);
INSERT INTO make VALUES (474, 'HONDA');
INSERT INTO model VALUES (1861, 'Accord');
INSERT INTO manufacturer VALUES (988, 'AMERICAN HONDA MOTOR CO., INC.');
INSERT INTO vehicletype VALUES (2, 'Passenger Car');
"""
COVERAGE = {
    5: ("Body Class", True),                  # an active default
    8: ("Doors", False),                      # an inactive default only
    11: ("Displacement (CC)", True),          # a vehicle-spec value row
    12: ("Displacement (CI)", True),          # converted from an element that has data
    13: ("Displacement (L)", True),           # an engine pattern
    14: ("Drive Type", False),                # a vehicle-spec key row only
    15: ("Wheel Base (inches) From", False),  # nothing
    16: ("Wheel Base (inches) To", False),    # converted from an element without data
    26: ("Make", True),                       # derived from the WMI row
    27: ("Manufacturer Name", True),
    28: ("Model", True),                      # a pattern
    29: ("Model Year", True),                 # derived from the VIN
    143: ("Error Code", True),
}   # 9 has no public decode and 157 is private: not listed


@pytest.fixture(scope="module")
def coverage_archive(tmp_path_factory):
    work = tmp_path_factory.mktemp("coverage")
    sql = work / "coverage.sql"
    sql.write_text(COVERAGE_SQL)
    out = work / "coverage.tessarik"
    r = subprocess.run([sys.executable, str(SOURCE / "tools" / "build_archive.py"),
                        SOURCE / "tests" / "fixtures" / "schema.sql", sql, "-o", out],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return out


def with_archive(path):
    return {**os.environ, "TESSARIK_ARCHIVE": str(path)}


def test_has_data_of_a_fixture_archive(coverage_archive):
    from tessarik.data import info
    expected = [{"id": i, "name": name, "has_data": has} for i, (name, has) in sorted(COVERAGE.items())]
    assert info(str(coverage_archive))["elements"] == expected

    # A bare archive: the command line reads it once to say.
    env = with_archive(coverage_archive)
    listed = run("elements", env=env)
    assert listed.returncode == 0, listed.stderr
    rows = [line.split() for line in listed.stdout.splitlines()[1:]]
    assert {int(r[0]): r[-1] for r in rows} == {i: "yes" if has else "no" for i, (_, has) in COVERAGE.items()}
    assert {e["element_id"]: e["has_data"] for e in json.loads(run("elements", "--json", env=env).stdout)} \
        == {i: has for i, (_, has) in COVERAGE.items()}
    described = run("data", "info", env=env)
    assert "elements        9 of 13 have data" in described.stdout, described.stdout
    # Start-up reads no archive: without a description, no release and no count.
    assert "no description beside it" in run("--version", env=env).stdout
    table = run("decode", "--table", CLEAN, env=env)
    assert table.stdout.startswith("VIN:") and "never filled" not in table.stdout


def test_the_description_beside_an_archive_names_its_data(coverage_archive, tmp_path):
    from tessarik.data import provenance
    archive = tmp_path / "vpic.tessarik"
    shutil.copy(coverage_archive, archive)
    Path(str(archive) + ".json").write_bytes(
        provenance.sidecar(str(archive), archive.read_bytes(), "vPICList_lite_2026_09.bak.zip"))
    env = with_archive(archive)
    version = run("--version", env=env).stdout.splitlines()
    assert version == [f"tessarik {tessarik.__version__}",
                       f"data: vPICList_lite_2026_09, latest change 2015-03-04 (TESSARIK_ARCHIVE={archive})"]
    table = run("decode", "--table", CLEAN, env={**env, "COLUMNS": "1000"})
    assert table.stdout.splitlines()[-1] == (
        f"4 of 13 attributes are never filled by the TESSARIK_ARCHIVE={archive}: "
        "`tessarik elements` lists them; `tessarik data build` imports NHTSA's full data")
    # A description that no longer matches the file (rebuilt since) is not believed.
    subprocess.run([sys.executable, str(SOURCE / "tools" / "build_archive.py"), "--placeholder",
                    "-o", archive], check=True)
    assert "no description beside it" in run("--version", env=env).stdout


def test_data_build_describes_coverage_and_is_quiet_when_asked(tmp_path):
    import sqlite3
    source = tmp_path / "vPICList_lite_2026_09.sqlite"
    with sqlite3.connect(source) as db:
        db.executescript((SOURCE / "tests" / "fixtures" / "schema.sql").read_text() + COVERAGE_SQL)
    db.close()
    out = tmp_path / "vpic.tessarik"
    quiet = run("data", "build", "-q", source, "-o", out)
    assert quiet.returncode == 0 and quiet.stdout == "", quiet.stderr
    side = json.loads(Path(str(out) + ".json").read_text())
    assert {e["id"]: e["has_data"] for e in side["elements"]} == {i: has for i, (_, has) in COVERAGE.items()}
    assert run("--version", env=with_archive(out)).stdout.splitlines()[1].startswith(
        "data: vPICList_lite_2026_09, latest change ")

    # On a terminal: the stage it is in, then the row counts.
    status, shown, _ = run_on_terminal("data", "build", source, "-o", tmp_path / "again.tessarik",
                                       stderr_too=True)
    assert status == 0 and "patterns" in shown
    assert f"\rreading {source}" in shown and "\rwriting " in shown


def test_data_info_names_a_missing_archive_without_an_errno(tmp_path):
    proc = run("data", "info", tmp_path / "missing.tessarik")
    assert_one_line_error(proc, f"{tmp_path / 'missing.tessarik'}: cannot read the archive (No such file")
    assert "Errno" not in proc.stderr


# --- catalogue and corpora -----------------------------------------------

def test_version_elements_generate_cover():
    assert run("--version").stdout.splitlines()[0] == f"tessarik {tessarik.__version__}"

    listed = run("elements", "--json")
    assert listed.returncode == 0
    assert [{k: v for k, v in e.items() if k != "has_data"} for e in json.loads(listed.stdout)] \
        == tessarik.elements()
    table = run("elements").stdout.splitlines()
    assert table[0].split()[:2] == ["Id", "Variable"] and len(table) == len(tessarik.elements()) + 1

    now = datetime.datetime(2025, 6, 1, 12, 0, 0)
    generated = run("generate", "5", "--seed", "7", "--now", now.isoformat())
    assert generated.returncode == 0
    assert generated.stdout.splitlines() == tessarik.generate(5, seed=7, now=now)

    assert run("cover").stdout.splitlines() == tessarik.cover_vins()


def test_generate_says_when_the_filters_match_too_few():
    proc = run("generate", "3", "--year", "2015", "--min-year", "2016")
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == "tessarik: only 0 of 3 VINs match these filters\n"
    too_many = run("generate", "10000001")
    assert_one_line_error(too_many, "too large")


# --- file -----------------------------------------------------------------

@pytest.fixture(scope="module")
def dataset():
    vins = tessarik.generate(150, seed=3) + [CLEAN, BAD_CHECK, GARBLED, "", CLEAN.lower()]
    years = [None if i % 3 else 2000 + i % 25 for i in range(len(vins))]
    return vins, years


def expected_table(vins, years, schema):
    """What the decode of each row should put in each output column."""
    records = tessarik.decode_batch(vins, years=years)
    columns = {}
    for field in schema:
        meta = field.metadata or {}
        if b"variable" not in meta:
            continue
        variable = meta[b"variable"].decode()
        values = []
        for record in records:
            text = record["attributes"].get(variable, "")
            text = text[0] if isinstance(text, list) else text
            if text == "":
                values.append(None)
            elif pa.types.is_int64(field.type):
                values.append(int(text) if text.lstrip("+-").isdigit() else None)
            elif pa.types.is_float64(field.type):
                try:
                    values.append(float(text))
                except ValueError:
                    values.append(None)
            else:
                values.append(text)
        columns[field.name] = values
    columns["decoded_model_year"] = [r["model_year"] for r in records]
    return columns


def assert_decoded(table, vin_name, year_name, vins, years, shown_vins=None):
    assert table.column(vin_name).to_pylist() == (vins if shown_vins is None else shown_vins)
    assert table.column(year_name).to_pylist() == years
    for name, values in expected_table(vins, years, table.schema).items():
        assert table.column(name).to_pylist() == values, name


def test_csv_to_parquet_equals_decode_batch(tmp_path, dataset):
    vins, years = dataset
    # Names found by content, a multi-line quoted field and a non-UTF-8 byte
    # in a column the decode does not read.
    lines = ["id,vehicle_id_number,purchase_year,notes"]
    for i, (vin, year) in enumerate(zip(vins, years)):
        lines.append(f'{i},{vin},{"" if year is None else year},"line one\nline two"')
    src = tmp_path / "fleet.csv"
    src.write_bytes("\n".join(lines).encode() + b"\n9999,1HGCM82633A004352,,caf\xe9\n")
    dst = tmp_path / "fleet.parquet"
    proc = run("file", src, "-o", dst, "--batch-size", "64")
    assert proc.returncode == 0, proc.stderr
    table = pq.read_table(dst)
    assert table.column_names[:3] == ["vehicle_id_number", "purchase_year", "decoded_model_year"]
    assert_decoded(table, "vehicle_id_number", "purchase_year", vins + [CLEAN], years + [None])
    # Row groups follow --batch-size, not the CSV reader's blocks, and the
    # progress display changes no byte of the output.
    metadata = pq.ParquetFile(dst).metadata
    assert [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)] == [64, 64, 28]
    shown = tmp_path / "shown.parquet"
    proc = run("file", src, "-o", shown, "--batch-size", "64", "--progress")
    assert proc.returncode == 0, proc.stderr
    assert shown.read_bytes() == dst.read_bytes()


def test_parquet_to_csv_equals_decode_batch(tmp_path, dataset):
    vins, years = dataset
    src = tmp_path / "fleet.parquet"
    pq.write_table(pa.table({"VIN": vins, "model_year": pa.array(years, pa.int32())}), src)
    dst = tmp_path / "decoded.csv"
    proc = run("file", src, "-o", dst, "--batch-size", "64")
    assert proc.returncode == 0, proc.stderr
    schema = pa.schema(tessarik.decode_stream(str(src)))
    table = pacsv.read_csv(dst, convert_options=pacsv.ConvertOptions(
        column_types=schema, strings_can_be_null=True))
    assert table.column_names == schema.names
    # CSV cannot tell an empty text from a missing one.
    assert_decoded(table.cast(schema), "VIN", "model_year", vins, years,
                   shown_vins=[v if v else None for v in vins])

    picked = tmp_path / "picked.csv.gz"
    proc = run("file", src, "-o", picked, "--columns", "Make, 29", "--column-names", "id")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.endswith("; error codes not counted (the Error Code column is not among --columns)\n")
    assert pacsv.read_csv(picked).column_names == ["VIN", "model_year", "decoded_model_year",
                                                   "attr_26", "attr_29"]


def test_parquet_to_parquet_matches_to_parquet_and_summarises(tmp_path, dataset):
    vins, years = dataset
    src = tmp_path / "in.parquet"
    pq.write_table(pa.table({"vin": vins}), src)
    reference = tmp_path / "reference.parquet"
    tessarik.decode_stream(str(src)).to_parquet(str(reference))
    expected_codes = {}
    for record in tessarik.decode_batch(vins):
        for code in record["error_codes"]:
            expected_codes[code] = expected_codes.get(code, 0) + 1
    for progress in ([], ["--progress"]):
        dst = tmp_path / f"out{len(progress)}.parquet"
        proc = run("file", src, "-o", dst, *progress)
        assert proc.returncode == 0, proc.stderr
        assert dst.read_bytes() == reference.read_bytes()
        assert oct(dst.stat().st_mode & 0o777) == oct(0o666 & ~_umask())
        summary = proc.stderr.splitlines()[-1]
        assert summary.startswith(f"tessarik: wrote {len(vins)} rows to {dst} in ")
        assert summary.endswith("; error codes " + ", ".join(
            f"{c}: {n}" for c, n in sorted(expected_codes.items())))
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("output", ["out.parquet", "out.csv"])
def test_output_through_a_symlink_or_into_a_fifo(tmp_path, dataset, output):
    src = tmp_path / "in.parquet"
    pq.write_table(pa.table({"vin": dataset[0]}), src)
    read = pq.read_table if output.endswith(".parquet") else pacsv.read_csv
    target = tmp_path / f"real-{output}"
    target.write_text("old")
    link = tmp_path / output
    link.symlink_to(target.name)
    proc = run("file", src, "-o", link)
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and read(target).num_rows == len(dataset[0])

    fifo = tmp_path / f"fifo-{output}"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    proc = run("file", src, "-o", fifo)
    data = reader.communicate(timeout=120)[0]
    assert proc.returncode == 0, proc.stderr
    assert fifo.is_fifo() and read(pa.BufferReader(data)).num_rows == len(dataset[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["in.parquet", target.name, link.name, fifo.name])


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_progress_only_when_asked_or_on_a_terminal(tmp_path, dataset):
    src = tmp_path / "in.parquet"
    pq.write_table(pa.table({"vin": dataset[0]}), src)
    piped = run("file", src, "-o", tmp_path / "a.csv")
    assert len(piped.stderr.splitlines()) == 1 and "rows/s)" in piped.stderr
    asked = run("file", src, "-o", tmp_path / "b.csv", "--progress")
    progress_lines = asked.stderr.splitlines()[:-1]
    assert progress_lines and "rows/s" in progress_lines[-1] and "elapsed" in progress_lines[-1]
    assert f"100%  {len(dataset[0])}/{len(dataset[0])} rows" in progress_lines[-1]
    quiet = run("file", src, "-o", tmp_path / "c.csv", "--quiet")
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_refuses_to_overwrite_the_input(tmp_path, dataset):
    table = pa.table({"vin": dataset[0]})
    single = tmp_path / "data.parquet"
    pq.write_table(table, single)
    directory = tmp_path / "parts"
    directory.mkdir()
    pq.write_table(table, directory / "a.parquet")
    csv = tmp_path / "data.csv"
    pacsv.write_csv(table, csv)
    link = tmp_path / "link.parquet"
    link.symlink_to(single)
    before = {p: p.read_bytes() for p in (single, directory / "a.parquet", csv)}
    for src, dst, fragment in [
        (single, single, "is the input file"),
        (single, link, "is the input file"),
        (csv, tmp_path / "." / "data.csv", "is the input file"),
        (directory, directory / "b.parquet", "is inside the input directory"),
    ]:
        assert_one_line_error(run("file", src, "-o", dst), fragment)
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(p.name for p in directory.iterdir()) == ["a.parquet"]


@pytest.mark.parametrize("setup, args, fragment", [
    (None, ["missing.parquet", "-o", "out.parquet"], "missing.parquet: not found"),
    ("garbage", ["garbage.parquet", "-o", "out.parquet"],
     "garbage.parquet is not a Parquet file (no Parquet magic bytes) and not named *.csv; "
     "tessarik file reads Parquet files (*.parquet, or a directory of them) and CSV files"),
    ("notes", ["notes.txt", "-o", "out.parquet"], "notes.txt is an empty file"),
    ("empty_dir", ["empty", "-o", "out.parquet"], "contains no .parquet files"),
    # The module's messages name Python things; the command line names its own.
    ("good", ["good.parquet", "-o", "out.parquet", "--columns", "Zzyzx"],
     'unknown column "Zzyzx" (names are matched exactly); `tessarik elements` lists them'),
    ("good", ["good.parquet", "-o", "out.parquet", "--columns", "Mkae"],
     'unknown column "Mkae" (names are matched exactly); did you mean "Make"? `tessarik elements`'),
    ("good", ["good.parquet", "-o", "out.parquet", "--columns", "model year"], 'did you mean "Model Year"?'),
    ("good", ["good.parquet", "-o", "out.parquet", "--columns", "9999"],
     "unknown element id 9999; `tessarik elements` lists the ids"),
    ("good", ["good.parquet", "-o", "out.parquet", "--vin-column", "chassis"],
     'no column named "chassis"; the input has 2: vin, note'),
    ("novin_csv", ["novin.csv", "-o", "out.parquet", "--vin-column", "VIN"],
     'no column named "VIN"; the input has 2: name, colour'),
    ("good", ["good.parquet", "-o", "out.txt"], "cannot tell the output format"),
    ("good", ["good.parquet", "-o", "nodir/out.parquet"], "nodir/out.parquet: No such file or directory"),
    ("good", ["good.parquet", "-o", "nodir/out.csv"], "cannot write nodir/out.csv"),
    ("novin_csv", ["novin.csv", "-o", "out.parquet"], "could not autodetect a VIN-like column"),
])
def test_bad_input_is_one_line_and_exit_2(tmp_path, setup, args, fragment):
    if setup == "garbage":
        (tmp_path / "garbage.parquet").write_text("not parquet\n")
    elif setup == "notes":
        (tmp_path / "notes.txt").write_text("")
    elif setup == "empty_dir":
        (tmp_path / "empty").mkdir()
        (tmp_path / "empty" / "notes.txt").write_text("x")
    elif setup == "good":
        pq.write_table(pa.table({"vin": [CLEAN], "note": ["x"]}), tmp_path / "good.parquet")
    elif setup == "novin_csv":
        (tmp_path / "novin.csv").write_text("name,colour\nalpha,red\n")
    proc = run("file", *args, cwd=tmp_path)
    assert_one_line_error(proc, fragment)
    assert not (tmp_path / "out.parquet").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("src", ["in.parquet", "in.csv"])
@pytest.mark.parametrize("dst", ["out.parquet", "out.csv"])
def test_a_broken_invariant_while_decoding_is_an_internal_error(tmp_path, src, dst):
    # TESSARIK_TEST_PANIC makes every batch decode fail as a broken invariant
    # does: written natively (to_parquet) or through pyarrow (CSV), that is
    # exit status 70, not bad input, and no output is left behind.
    pq.write_table(pa.table({"vin": [CLEAN, BAD_CHECK]}), tmp_path / "in.parquet")
    (tmp_path / "in.csv").write_text(f"vin\n{CLEAN}\n{BAD_CHECK}\n")
    proc = run("file", src, "-o", dst, cwd=tmp_path,
               env={**os.environ, "TESSARIK_TEST_PANIC": "a broken invariant"})
    assert proc.returncode == 70, proc.stderr
    assert proc.stderr == "tessarik: internal error: panic while decoding: a broken invariant\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "in.parquet"]


@pytest.fixture(scope="module")
def large_parquet(tmp_path_factory, dataset):
    # Two million rows, written as the same batch over and over.
    path = tmp_path_factory.mktemp("large") / "large.parquet"
    batch = pa.record_batch({"vin": (dataset[0] * 700)[:100_000]})
    with pq.ParquetWriter(path, batch.schema) as writer:
        for _ in range(20):
            writer.write_batch(batch)
    return path


@pytest.mark.parametrize("signum, status, cleaned", [
    (signal.SIGINT, 130, True),
    (signal.SIGTERM, 143, True),
    (signal.SIGKILL, -signal.SIGKILL, False),
])
@pytest.mark.parametrize("output", ["out.parquet", "out.csv"])
def test_interrupted_run_leaves_no_output(tmp_path, large_parquet, signum, status, cleaned, output):
    proc = subprocess.Popen(CLI + ["file", str(large_parquet), "-o", output], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_signals)
    try:
        while not any(p.name.startswith(f".{output}.") for p in tmp_path.iterdir()):
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.01)
        time.sleep(0.2)
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == status
    assert not (tmp_path / output).exists()
    if cleaned:
        assert list(tmp_path.iterdir()) == []
        assert err == b""

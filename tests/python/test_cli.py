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

import pytest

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
    proc = run("decode", CLEAN)
    assert proc.returncode == 0, proc.stderr
    rows = table_rows(proc.stdout)
    attrs = tessarik.decode(CLEAN)["attributes"]
    for name in ("Make", "Model", "Model Year"):
        assert rows[name] == attrs[name]
    assert rows["VIN"] == CLEAN and rows["Error codes"] == "0"
    assert "Suggested VIN" not in rows  # empty values are left out

    full = run("decode", "--full", CLEAN)
    assert full.returncode == 0
    assert full.stdout.splitlines()[4].split() == ["Variable", "Value", "Source", "Pattern", "Keys"]
    make = next(e for e in tessarik.decode(CLEAN, full=True)["elements"] if e["variable"] == "Make")
    assert table_rows(full.stdout)["Make"].split("  ")[0] == make["value"]
    assert f"{make['source']}  {make['pattern_id']}" in table_rows(full.stdout)["Make"]


@pytest.mark.parametrize("options", [[], ["--full"]])
def test_the_table_fits_the_terminal_and_does_not_repeat_the_head(options):
    proc = run("decode", *options, LONG_ERRORS, env={**os.environ, "COLUMNS": "72"})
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

    one = run("decode", stdin=f"\n{CLEAN}\n")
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


# --- catalogue and corpora -----------------------------------------------

def test_version_elements_generate_cover():
    assert run("--version").stdout == f"tessarik {tessarik.__version__}\n"

    listed = run("elements", "--json")
    assert listed.returncode == 0 and json.loads(listed.stdout) == tessarik.elements()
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
    ("good", ["good.parquet", "-o", "out.parquet", "--columns", "Nope"], 'unknown column "Nope"'),
    ("good", ["good.parquet", "-o", "out.parquet", "--vin-column", "chassis"], 'no column named "chassis"'),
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
        pq.write_table(pa.table({"vin": [CLEAN]}), tmp_path / "good.parquet")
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
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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

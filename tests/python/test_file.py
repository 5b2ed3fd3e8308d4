"""`tessarik file` as users run it, with no pyarrow needed: CSV and Parquet
in and out, standard input and output, CSV delimiters and the CSV rules
(blanks, NA and text as no year, bytes that are not UTF-8, long fields).

Everything here is checked with the standard library (csv) against
decode_batch, so the file also runs in an environment without pyarrow."""

import bz2
import csv
import gzip
import io
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

from stopped_children import default_signals

import tessarik

# The installed script when there is one, else the same entry point through -m.
CLI = [shutil.which("tessarik")] if shutil.which("tessarik") else [sys.executable, "-m", "tessarik"]

CLEAN = "1HGCM82633A004352"      # decodes with error code 0
BAD_CHECK = "5YJSA1E26HF000337"  # check digit wrong: error code 1
# A small projection keeps the expected rows readable: Make, Model, Model
# Year (an Int64 column) and Error Code.
COLUMNS = ["--columns", "26,28,29,143"]
PROJECTED = ["Make", "Model", "Model Year", "Error Code"]

# Imports of pyarrow fail in the command run by no_pyarrow(): what the
# command does there it does with the package alone.
NO_PYARROW = "\n".join([
    "import sys",
    "class NoPyarrow:",
    "    def find_spec(self, name, path=None, target=None):",
    "        if name.split('.')[0] == 'pyarrow':",
    "            raise ImportError('no pyarrow here')",
    "sys.meta_path.insert(0, NoPyarrow())",
    "from tessarik.cli import main",
    "sys.exit(main(sys.argv[1:]))",
])


def run(*args, stdin=None, **kwargs):
    return subprocess.run(CLI + [str(a) for a in args], input=stdin, capture_output=True, **kwargs)


def no_pyarrow(*args, **kwargs):
    return subprocess.run([sys.executable, "-c", NO_PYARROW] + [str(a) for a in args],
                          capture_output=True, **kwargs)


def ok(proc):
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc


def one_line_error(proc):
    stderr = proc.stderr.decode(errors="replace")
    assert proc.returncode == 2, stderr
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessarik: error: "), stderr
    return lines[0]


def csv_rows(data: bytes):
    """The rows of a CSV output, header first (a null cell reads as "")."""
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def expected_rows(vins, years, shown_vins=None):
    """The CSV rows `tessarik file ... --columns 26,28,29,143` writes for
    these VINs and caller years (None: no caller-year column), from
    decode_batch."""
    records = tessarik.decode_batch(vins, years=years)
    rows = []
    for i, record in enumerate(records):
        values = []
        for variable in PROJECTED:
            value = record["attributes"].get(variable, "")
            values.append(value[0] if isinstance(value, list) else value)
        vin = vins[i] if shown_vins is None else shown_vins[i]
        year = [] if years is None else ["" if years[i] is None else str(years[i])]
        model_year = record["model_year"]
        rows.append([vin] + year + ["" if model_year is None else str(model_year)] + values)
    return rows


@pytest.fixture(scope="module")
def dataset():
    vins = tessarik.generate(120, seed=5) + [CLEAN, BAD_CHECK, "XX", CLEAN.lower()]
    years = [None if i % 3 else 2000 + i % 25 for i in range(len(vins))]
    return vins, years


def fleet_csv(vins, years, delimiter=","):
    lines = [delimiter.join(["id", "vin", "model_year"])]
    lines += [delimiter.join([str(i), v, "" if y is None else str(y)])
              for i, (v, y) in enumerate(zip(vins, years))]
    return ("\n".join(lines) + "\n").encode()


# --- CSV cases: one table for every rule of the CSV reader ------------------

LONG = "x" * (2 << 20)  # a 2 MiB field: longer than any default block of old

# (id, file bytes, extra arguments, expected: (VINs decoded, years, VINs
# shown, unreadable caller years) or the fragment of the one-line error).
CSV_CASES = [
    ("year cells",
     b"vin,model_year\n" + b"".join(CLEAN.encode() + b"," + c + b"\n" for c in [
         b"2003", b"abc", b"", b"NA", b" 2003.0 ", b"20x3", b"1.5e3", b"20\xff3"]),
     [], ([CLEAN] * 8, [2003, None, None, None, 2003, None, 1500, None], None, 3)),
    ("a byte that is not UTF-8 spoils only its VIN",
     b"vin,year\n" + CLEAN.encode() + b",2010\n1HGCM8263\xff3A004352,2011\n" + BAD_CHECK.encode() + b",\n",
     [], ([CLEAN, "", BAD_CHECK], [2010, 2011, None], [CLEAN, "", BAD_CHECK], 0)),
    ("quoted line ends and stray bytes in columns not read",
     b'notes,chassis\n"one\ntwo",' + CLEAN.encode() + b'\ncaf\xe9,' + BAD_CHECK.encode() + b"\n",
     [], ([CLEAN, BAD_CHECK], None, None, 0)),
    ("a long field in the first rows is read",
     ("notes,vin\n" + LONG + "," + CLEAN + "\nshort," + BAD_CHECK + "\n").encode(),
     [], ([CLEAN, BAD_CHECK], None, None, 0)),
    ("semicolons, sniffed", f"vin;year\n{CLEAN};2003\n{BAD_CHECK};\n".encode(),
     [], ([CLEAN, BAD_CHECK], [2003, None], None, 0)),
    ("tabs, sniffed", f"a\tvin\tyear\nx\t{CLEAN}\t2003\ny, z\t{BAD_CHECK}\t2004\n".encode(),
     [], ([CLEAN, BAD_CHECK], [2003, 2004], None, 0)),
    ("pipes, sniffed", f"vin|year\n{CLEAN}|2003\n".encode(), [], ([CLEAN], [2003], None, 0)),
    ("pipes, given", f"vin|year\n{CLEAN}|2003\n".encode(), ["--delimiter", "|"], ([CLEAN], [2003], None, 0)),
    ("tabs, given", f"vin\tyear\n{CLEAN}\t2003\n".encode(), ["--delimiter", "tab"],
     ([CLEAN], [2003], None, 0)),
    ("commas inside quotes do not count", f'vin;note\n{CLEAN};"a,b,c"\n{BAD_CHECK};"d,e,f"\n'.encode(),
     [], ([CLEAN, BAD_CHECK], None, None, 0)),
    ("the wrong delimiter, given", f"vin;year\n{CLEAN};2003\n".encode(), ["--delimiter", ","],
     "could not autodetect a VIN-like column"),
    ("a header without rows", b"vin,year\n", [], ([], [], None, 0)),
    ("an empty file", b"", [], "fleet.csv: Empty CSV file"),
    ("no VIN column", b"name,colour\nalpha,red\n", [], "could not autodetect a VIN-like column"),
    ("a row with too many fields", f"vin,year\n{CLEAN},2003,extra\n".encode(), [],
     "fleet.csv: CSV parse error: Row #2: Expected 2 columns, got 3"),
    ("a VIN column named twice", f"vin,VIN\n{CLEAN},{CLEAN}\n".encode(), [], "ambiguous VIN column"),
    ("a year column that is the VIN column", f"vin\n{CLEAN}\n".encode(), ["--year-column", "vin"],
     'column "vin" was named as both the VIN and the caller-year column'),
]


@pytest.mark.parametrize("data, args, expected", [c[1:] for c in CSV_CASES], ids=[c[0] for c in CSV_CASES])
def test_csv_cases(tmp_path, data, args, expected):
    src = tmp_path / "fleet.csv"
    src.write_bytes(data)
    proc = run("file", src, "-o", tmp_path / "out.csv", *COLUMNS, *args)
    if isinstance(expected, str):
        assert expected in one_line_error(proc)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["fleet.csv"]
        return
    ok(proc)
    vins, years, shown, unreadable = expected
    rows = csv_rows((tmp_path / "out.csv").read_bytes())
    assert rows[1:] == expected_rows(vins, years, shown_vins=shown)
    summary = proc.stderr.decode().splitlines()[-1]
    assert summary.startswith(f"tessarik: wrote {len(vins)} row")
    if unreadable:
        assert summary.endswith(f"; {unreadable} rows with an unreadable caller year decoded without one")
    else:
        assert "unreadable" not in summary


def test_a_field_longer_than_a_block_later_is_one_line_naming_the_file(tmp_path):
    src = tmp_path / "fleet.csv"
    with open(src, "w") as f:
        f.write("vin,notes\n")
        f.writelines(f"{CLEAN},short\n" for _ in range(200))
        # Longer than two of the reader's 16 MiB blocks.
        f.write(f"{CLEAN},{'x' * (33 << 20)}\n")
        f.write(f"{CLEAN},short\n")
    line = one_line_error(run("file", src, "-o", tmp_path / "out.parquet"))
    assert f"{src}: a CSV row after row " in line and "is longer than 16 MiB" in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fleet.csv"]


@pytest.mark.parametrize("suffix, compress", [
    (".csv.gz", gzip.compress), (".csv.bz2", bz2.compress), (".csv.zst", None),
])
def test_compressed_csv_in_and_out(tmp_path, dataset, suffix, compress):
    vins, years = dataset
    plain = tmp_path / "fleet.csv"
    plain.write_bytes(fleet_csv(vins, years))
    packed = tmp_path / f"fleet{suffix}"
    if compress:
        packed.write_bytes(compress(plain.read_bytes()))
    else:
        # No zstd in the standard library: the command writes it, then reads it.
        ok(run("file", plain, "-o", packed, "--columns", "26"))
    ok(run("file", packed, "-o", tmp_path / f"out{suffix}", *COLUMNS))
    ok(run("file", tmp_path / f"out{suffix}", "-o", tmp_path / "again.csv", *COLUMNS,
           "--vin-column", "vin", "--year-column", "model_year"))
    if compress:
        rows = csv_rows(gzip.decompress((tmp_path / "out.csv.gz").read_bytes()) if suffix == ".csv.gz"
                        else bz2.decompress((tmp_path / f"out{suffix}").read_bytes()))
        assert rows[1:] == expected_rows(vins, years)
    # Decoded again from the compressed output: the same rows.
    assert csv_rows((tmp_path / "again.csv").read_bytes())[1:] == expected_rows(vins, years)


# --- without pyarrow: every pair of formats --------------------------------

def test_every_format_pair_without_pyarrow(tmp_path, dataset):
    vins, years = dataset
    src = tmp_path / "fleet.csv"
    src.write_bytes(fleet_csv(vins, years))
    expected = expected_rows(vins, years)
    ok(no_pyarrow("file", src, "-o", tmp_path / "direct.csv", *COLUMNS))
    assert csv_rows((tmp_path / "direct.csv").read_bytes())[1:] == expected

    # CSV -> Parquet -> Parquet -> CSV: the Parquet files hold what the
    # direct CSV holds (only the VIN and year columns are read back in).
    ok(no_pyarrow("file", src, "-o", tmp_path / "a.parquet", *COLUMNS))
    ok(no_pyarrow("file", tmp_path / "a.parquet", "-o", tmp_path / "b.parquet", *COLUMNS))
    ok(no_pyarrow("file", tmp_path / "b.parquet", "-o", tmp_path / "back.csv", *COLUMNS))
    assert (tmp_path / "back.csv").read_bytes() == (tmp_path / "direct.csv").read_bytes()

    # Parquet output is the bytes DecodeStream.to_parquet writes.
    reference = tmp_path / "reference.parquet"
    tessarik.decode_stream(str(tmp_path / "a.parquet"), columns=[26, 28, 29, 143]).to_parquet(str(reference))
    assert (tmp_path / "b.parquet").read_bytes() == reference.read_bytes()

    summary = ok(no_pyarrow("file", tmp_path / "a.parquet", "-o", tmp_path / "c.csv")).stderr.decode()
    codes = {}
    for record in tessarik.decode_batch(vins, years=years):
        for code in record["error_codes"]:
            codes[code] = codes.get(code, 0) + 1
    assert summary.splitlines()[-1].endswith(
        "; error codes " + ", ".join(f"{c}: {n}" for c, n in sorted(codes.items())))


def test_column_names_code_are_the_flat_variable_codes(tmp_path):
    src = tmp_path / "fleet.csv"
    src.write_text(f"vin\n{CLEAN}\n")
    ok(run("file", src, "-o", tmp_path / "out.csv", "--columns", "26,29,143", "--column-names", "code"))
    codes = {e["element_id"]: e["code"] for e in tessarik.elements()}
    header = csv_rows((tmp_path / "out.csv").read_bytes())[0]
    assert header == ["vin", "decoded_model_year", codes[26], codes[29], codes[143]]
    assert header[2:] == ["Make", "ModelYear", "ErrorCode"]


# --- standard input and output, pipes ---------------------------------------

# (id, input: "csv", "csv.gz" or "parquet" through standard input, or
# followed by " fifo" through a FIFO named as the input; output: a file name
# or "-"; extra arguments).
STDIO_CASES = [
    ("csv in", "csv", "out.csv", []),
    ("gzip csv in", "csv.gz", "out.csv", []),
    ("parquet in, spooled", "parquet", "out.csv", []),
    ("csv in and out", "csv", "-", []),
    ("parquet in, csv out", "parquet", "-", []),
    ("csv in, parquet out", "csv", "-", ["--format", "parquet"]),
    ("a fifo in", "csv fifo", "out.csv", []),
    ("a parquet fifo in, spooled", "parquet fifo", "out.csv", []),
]


@pytest.mark.parametrize("source, output, args", [c[1:] for c in STDIO_CASES],
                         ids=[c[0] for c in STDIO_CASES])
def test_standard_input_and_output(tmp_path, dataset, source, output, args):
    vins, years = dataset
    plain = tmp_path / "fleet.csv"
    plain.write_bytes(fleet_csv(vins, years))
    ok(run("file", plain, "-o", tmp_path / "fleet.parquet", "--columns", "26"))
    data = {"csv": plain.read_bytes(), "csv.gz": gzip.compress(plain.read_bytes()),
            "parquet": (tmp_path / "fleet.parquet").read_bytes()}
    spool = tmp_path / "spool"
    spool.mkdir()
    env = {**os.environ, "TMPDIR": str(spool)}
    kind, _, via = source.partition(" ")
    if via == "fifo":
        fifo = tmp_path / "fleet.fifo"
        os.mkfifo(fifo)
        writer = threading.Thread(target=lambda: fifo.write_bytes(data[kind]))
        writer.start()
        proc = run("file", fifo, "-o", output, *COLUMNS, *args, cwd=tmp_path, env=env)
        writer.join()
    else:
        proc = run("file", "-", "-o", output, *COLUMNS, *args, stdin=data[kind], cwd=tmp_path, env=env)
    ok(proc)
    if "--format" in args:
        out = tmp_path / "piped.parquet"
        out.write_bytes(proc.stdout)
        ok(run("file", out, "-o", tmp_path / "out.csv", *COLUMNS))
        result = (tmp_path / "out.csv").read_bytes()
    else:
        result = proc.stdout if output == "-" else (tmp_path / output).read_bytes()
    assert csv_rows(result)[1:] == expected_rows(vins, years)
    shown = "standard output" if output == "-" else output
    assert proc.stderr.decode().startswith(f"tessarik: wrote {len(vins)} rows to {shown} in ")
    assert list(spool.iterdir()) == []


def test_standard_input_errors_name_it(tmp_path):
    line = one_line_error(run("file", "in.csv", "-o", "out.parquet", "--format", "csv", cwd=tmp_path))
    assert "--format names the format of standard input or output" in line
    line = one_line_error(run("file", "-", "-o", tmp_path / "out.csv", stdin=b"name\nalpha\n"))
    assert "could not autodetect a VIN-like column" in line
    line = one_line_error(run("file", "-", "-o", tmp_path / "out.csv", stdin=b"PAR1 but no more"))
    assert line.startswith("tessarik: error: standard input: reading parquet footer: ")
    assert list(tmp_path.iterdir()) == []


def test_a_closed_standard_output_stops_quietly(tmp_path, dataset):
    src = tmp_path / "fleet.csv"
    src.write_bytes(fleet_csv(dataset[0] * 400, dataset[1] * 400))
    proc = subprocess.Popen(CLI + ["file", str(src), "-o", "-", "--batch-size", "100"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait(timeout=120) == 141
    assert proc.stderr.read() == b""


def _run_waiting_for_standard_input(tmp_path, **popen):
    """A file run that has decoded one line of standard input and waits for
    more, with its temporary output in place."""
    popen.setdefault("preexec_fn", default_signals)
    proc = subprocess.Popen(CLI + ["file", "-", "-o", "out.csv"], cwd=tmp_path, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
    proc.stdin.write(f"vin\n{CLEAN}\n".encode())
    proc.stdin.flush()
    while not any(p.name.startswith(".out.csv.") for p in tmp_path.iterdir()):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.01)
    time.sleep(0.5)
    return proc


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_stops_a_run_that_waits_for_standard_input(tmp_path, signum, status):
    proc = _run_waiting_for_standard_input(tmp_path)
    try:
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == status
    finally:
        proc.kill()
        proc.stdin.close()
    assert list(tmp_path.iterdir()) == []


def test_a_hangup_ignored_at_the_start_stays_ignored(tmp_path):
    """As under nohup: the run goes on and finishes when its input ends."""
    proc = _run_waiting_for_standard_input(
        tmp_path, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    try:
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        proc.kill()
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


# --- progress: what was decoded, not what was read ahead --------------------

def test_progress_follows_the_rows_decoded_of_a_compressed_csv(tmp_path):
    from tessarik._file import FileJob
    vins = (tessarik.generate(1000, seed=9) * 100)
    src = tmp_path / "fleet.csv.gz"
    src.write_bytes(gzip.compress(("vin\n" + "\n".join(vins) + "\n").encode()))
    job = FileJob(str(src), str(src), str(tmp_path / "out.csv"), input_format="csv", columns=[26],
                  batch_size=2000)
    samples = []
    worker = threading.Thread(target=job.run)
    worker.start()
    while worker.is_alive():
        samples.append(job.progress())
        time.sleep(0.01)
    worker.join()
    assert job.progress() == (len(vins), 1.0, None)
    during = [(rows, fraction) for rows, fraction, _ in samples if fraction is not None and rows]
    assert during, samples
    # The whole file is read ahead long before it is decoded: the share
    # shown is the share of rows decoded.
    for rows, fraction in during:
        assert abs(fraction - rows / len(vins)) < 0.05, (rows, fraction)


def test_progress_line(monkeypatch, capsys):
    from tessarik.cli import progress
    clock = iter([100.0, 130.0])
    monkeypatch.setattr(progress, "time", types.SimpleNamespace(monotonic=lambda: next(clock)))
    progress.Progress().update(300, 0.25, 1200)
    assert capsys.readouterr().err == (
        "[######..................]  25%  300/1,200 rows  10 rows/s  0:30 elapsed  ETA 1:30\n")

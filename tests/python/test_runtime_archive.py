"""TESSARIK_ARCHIVE: decoding with an archive file chosen at run time, and
what a missing, foreign or corrupt file does (an exception naming it, never
a crash), and `tessarik data info`."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import _tessarik

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
TOOL = ROOT / "tools" / "build_archive.py"
VIN = "1HGCM82633A004352"

# Decodes one VIN with whatever archive the environment chooses and prints
# the outcome as JSON, or the exception's type and text.
PROBE = """
import json, sys, _tessarik
try:
    r = _tessarik.decode(sys.argv[1], full=True)
    print(json.dumps({"ok": [e["element_id"] for e in r["elements"]],
                      "make": next((e["value"] for e in r["elements"] if e["element_id"] == 26), None),
                      "elements": len(_tessarik.elements())}))
except BaseException as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e),
                      "filename": getattr(e, "filename", None)}))
"""


def probe(archive) -> dict:
    env = dict(os.environ)
    if archive is None:
        env.pop("TESSARIK_ARCHIVE", None)
    else:
        env["TESSARIK_ARCHIVE"] = str(archive)
    r = subprocess.run([sys.executable, "-c", PROBE, VIN], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr      # no crash, whatever the file holds
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def sample_archive(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("archive") / "sample.tessarik"
    r = subprocess.run([sys.executable, str(TOOL), FIXTURES / "schema.sql", FIXTURES / "sample.sql",
                        "-o", out], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return out


def test_archive_file_replaces_the_embedded_one(sample_archive):
    embedded = probe(None)
    chosen = probe(sample_archive)
    assert "error" not in chosen, chosen
    assert chosen["elements"] < embedded["elements"]
    assert chosen != embedded and embedded["make"] == "HONDA"
    # Unset or empty, the embedded archive decodes as before.
    assert probe("") == embedded


def _patched(blob: bytes, at: int, data: bytes) -> bytes:
    return blob[:at] + data + blob[at + len(data):]


def _root_field(blob: bytes, name_index: int) -> int:
    return len(blob) - 176 + 8 * name_index


def _redigested(blob: bytes) -> bytes:
    """The blob with its header's digest made to match its body again, so
    that only the structural checks can refuse it."""
    return _patched(blob, 14, hashlib.sha256(blob[64:]).digest())


def _undigested(blob: bytes) -> bytes:
    return _patched(blob, 14, bytes(32))


def _rows(blob: bytes, field: int, row_bytes: int) -> list:
    at = _root_field(blob, field)
    rel, count = struct.unpack_from("<iI", blob, at)
    return [at + rel + i * row_bytes for i in range(count)]


def _order_faults(blob: bytes) -> dict:
    """Rows moved out of the order lookups and indexes rely on; each with
    the digest rewritten and with it zeroed."""
    lookups = _rows(blob, 14, 12)
    # Two rows of one lookup table: the first one's id made the largest.
    first = next(a for a, b in zip(lookups, lookups[1:]) if blob[a:a + 2] == blob[b:b + 2])
    elements = _rows(blob, 6, 36)
    patterns = _rows(blob, 5, 40)
    wmis = _rows(blob, 2, 40)
    mutants = {
        "lookup id far out of range": (_patched(blob, first + 4, struct.pack("<i", 2**31 - 1)),
                                       "lookups row"),
        "lookup id one past the table": (_patched(blob, first + 4, struct.pack("<i", 10**6)),
                                         "lookups row"),
        "element id repeated": (_patched(blob, elements[1], blob[elements[0]:elements[0] + 4]),
                                "elements row 1 is out of order"),
        "pattern schemas out of order": (_patched(blob, patterns[0] + 4, struct.pack("<i", 2**31 - 1)),
                                         "patterns row 1 is out of order"),
        "wmi codes out of order": (_patched(blob, wmis[0] + 4, blob[wmis[-1] + 4:wmis[-1] + 8]),
                                   "wmis row 1 is out of order"),
    }
    out = {}
    for name, (data, message) in mutants.items():
        out[name] = (_redigested(data), message)
        out[name + ", no digest"] = (_undigested(data), message)
    return out


def _corruptions(blob: bytes) -> dict:
    patterns_at = _root_field(blob, 5)
    rel, count = struct.unpack_from("<iI", blob, patterns_at)
    first_pattern = patterns_at + rel
    offsets_at = _root_field(blob, 1)
    orel, ocount = struct.unpack_from("<iI", blob, offsets_at)
    return {
        "empty": (b"", "the file is empty"),
        "truncated in the header": (blob[:10], "too short"),
        "truncated after the header": (blob[:64 + 176], "corrupt archive"),
        "truncated in the body": (blob[:len(blob) // 2], "corrupt archive"),
        "truncated by a byte": (blob[:-1], "not a multiple of 8"),
        "truncated by a row": (blob[:-40], "corrupt archive"),
        "flipped magic": (_patched(blob, 0, b"X"), "does not start with TESSARIK"),
        "format number": (_patched(blob, 8, struct.pack("<I", 2)), "archive format 2"),
        "vector past the end": (_patched(blob, patterns_at, struct.pack("<i", rel + 4096)),
                                "vector patterns"),
        "vector misaligned": (_patched(blob, patterns_at, struct.pack("<i", rel + 4)),
                              "not 8-byte aligned"),
        "vector into the root": (_patched(blob, patterns_at + 4, struct.pack("<I", count + 100)),
                                 "vector patterns"),
        "string id past the pool": (_patched(blob, first_pattern + 8, struct.pack("<I", 10**6)),
                                    "patterns row 0 refers to a string"),
        "string bounds out of order": (_patched(blob, offsets_at + orel + 4, struct.pack("<I", 10**8)),
                                       "string pool boundary 1"),
        "root of a text file": (b"hello\n" * 100, "does not start with TESSARIK"),
        "no data": (b"TESSARIK" + struct.pack("<I", 1) + bytes(404), "holds no data"),
        # A byte of a text changed: sound in structure, but not what was built.
        "body changed under its digest": (_patched(blob, _rows(blob, 0, 1)[-1], b"\x01"),
                                          "the SHA-256 of its body does not match"),
        "digest changed": (_patched(blob, 14, b"\xff"), "the SHA-256 of its body does not match"),
        "text not UTF-8": (_redigested(_patched(blob, _rows(blob, 0, 1)[-1], b"\xff")),
                           "of the pool is not valid UTF-8"),
        **_order_faults(blob),
    }


def test_corrupt_archives_raise_value_error(tmp_path, sample_archive):
    blob = sample_archive.read_bytes()
    for name, (data, message) in _corruptions(blob).items():
        path = tmp_path / (name.replace(" ", "_") + ".tessarik")
        path.write_bytes(data)
        got = probe(path)
        assert got.get("error") == "ValueError", (name, got)
        assert got["message"].startswith(f"TESSARIK_ARCHIVE={path}: "), (name, got)
        assert message in got["message"], (name, got)


def test_an_archive_without_a_digest_opens_through_its_structure(tmp_path, sample_archive):
    path = tmp_path / "undigested.tessarik"
    path.write_bytes(_undigested(sample_archive.read_bytes()))
    assert probe(path) == probe(sample_archive)


# Decodes, then again after each line read from stdin; prints each result.
KEEP_DECODING = """
import json, sys, _tessarik
def once():
    r = _tessarik.decode(sys.argv[1], full=True)
    print(json.dumps([[e["element_id"], e["value"]] for e in r["elements"]]), flush=True)
once()
for line in sys.stdin:
    once()
"""


def test_a_decoding_process_keeps_what_it_opened_when_the_file_changes(tmp_path, sample_archive):
    path = tmp_path / "live.tessarik"
    shutil.copy(sample_archive, path)
    embedded = tmp_path / "embedded.tessarik"
    shutil.copy(ROOT / "data" / "vpic.tessarik", embedded)
    proc = subprocess.Popen([sys.executable, "-c", KEEP_DECODING, VIN], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "TESSARIK_ARCHIVE": str(path)})
    try:
        first = proc.stdout.readline()
        assert first, proc.stderr.read()
        changes = [
            lambda: os.truncate(path, 0),
            lambda: shutil.copyfile(embedded, path),           # cp NEW F: truncates, then writes
            lambda: path.write_bytes(sample_archive.read_bytes()[:4096]),
            lambda: os.replace(shutil.copy(embedded, tmp_path / "new.tessarik"), path),
        ]
        for change in changes:
            change()
            proc.stdin.write("again\n")
            proc.stdin.flush()
            assert proc.stdout.readline() == first
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
    # A new process opens what the file holds now.
    assert probe(path)["make"] == "HONDA"


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing.tessarik", "FileNotFoundError"),
    (lambda d: d, "IsADirectoryError"),
])
def test_unreadable_archives_raise_os_error(tmp_path, make, error):
    path = make(tmp_path)
    got = probe(path)
    assert got["error"] == error and got["filename"] == str(path)
    assert "TESSARIK_ARCHIVE" in got["message"]


def test_every_entry_point_raises_and_again_on_the_next_call(tmp_path):
    path = tmp_path / "bad.tessarik"
    path.write_bytes(b"nonsense")
    code = f"""
import _tessarik, pyarrow as pa
calls = [lambda: _tessarik.decode_batch(["{VIN}"]), lambda: _tessarik.decode_json("{VIN}"),
         _tessarik.elements, _tessarik.cover_vins, lambda: _tessarik.generate(1),
         lambda: _tessarik.decode_stream(pa.table({{"vin": ["{VIN}"]}})).to_pandas()]
for call in calls + calls:
    try:
        call()
        print("no error")
    except ValueError as e:
        print(type(e).__name__)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, "TESSARIK_ARCHIVE": str(path)})
    assert r.stdout.split() == ["ValueError"] * 12, r.stderr


def test_cli_reports_a_bad_archive(tmp_path):
    path = tmp_path / "bad.tessarik"
    path.write_bytes(b"nonsense")
    r = subprocess.run([sys.executable, "-m", "tessarik", "decode", VIN], capture_output=True,
                       text=True, env={**os.environ, "TESSARIK_ARCHIVE": str(path)})
    assert r.returncode == 2
    assert r.stderr.startswith("tessarik: error: TESSARIK_ARCHIVE=") and "not a tessarik" in r.stderr


# --- provenance -------------------------------------------------------------

def data_info(*args, archive=None):
    env = dict(os.environ)
    env.pop("TESSARIK_ARCHIVE", None)
    if archive is not None:
        env["TESSARIK_ARCHIVE"] = str(archive)
    return subprocess.run([sys.executable, "-m", "tessarik", "data", "info", *map(str, args)],
                          capture_output=True, text=True, env=env)


def test_info_on_the_embedded_archive():
    from tessarik.data import info
    if os.environ.get("TESSARIK_ARCHIVE"):
        pytest.skip("TESSARIK_ARCHIVE is set")
    desc = info()
    assert desc["in_use"] == "embedded" and desc["source"] == "vpic-lite.sqlite.gz"
    assert desc["tables"]["patterns"] == 799_207
    assert desc["cover_instant"] == "2026-03-13T00:00:00Z"
    assert desc["tables"]["cover_vins"] == len(_tessarik.cover_vins())
    r = data_info()
    assert r.returncode == 0, r.stderr
    assert "embedded in the module" in r.stdout and desc["sha256"] in r.stdout


def test_info_on_a_file(tmp_path, sample_archive):
    r = data_info(archive=sample_archive)
    assert r.returncode == 0, r.stderr
    assert f"TESSARIK_ARCHIVE={sample_archive}" in r.stdout
    # A bare archive: no sidecar, so the source is not known; the latest
    # change comes from the rows themselves.
    assert "(not recorded)" in r.stdout and "2026-03-12T04:06:32.407000Z" in r.stdout
    # With a sidecar that matches, its source and release are shown.
    from tessarik.data import info
    desc = info(str(sample_archive))
    side = {**desc, "source": "vPICList_lite_2026_09.zip", "release": "vPICList_lite_2026_09"}
    Path(str(sample_archive) + ".json").write_text(json.dumps(side))
    try:
        r = data_info(sample_archive)
        assert "vPICList_lite_2026_09.zip" in r.stdout
        Path(str(sample_archive) + ".json").write_text(json.dumps({**side, "sha256": "0" * 64}))
        assert "(not recorded)" in data_info(sample_archive).stdout
    finally:
        os.unlink(str(sample_archive) + ".json")
    bad = tmp_path / "bad.tessarik"
    bad.write_bytes(b"nonsense")
    r = data_info(bad)
    assert r.returncode == 2 and "not a tessarik archive" in r.stderr

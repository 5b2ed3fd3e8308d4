"""The stored cover list and the tessarik_cover tool that computes it."""

import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

import _tessarik

ARCHIVE = Path(__file__).resolve().parents[2] / "data" / "vpic.tessarik"
COVER_TOOL = os.environ.get("TESSARIK_COVER_TOOL")

needs_tool = pytest.mark.skipif(
    not COVER_TOOL, reason="TESSARIK_COVER_TOOL is unset; set it to the tessarik_cover binary of a C++ build")


def run_tool(*args):
    return subprocess.run([COVER_TOOL, *map(str, args)], capture_output=True, text=True)


@needs_tool
def test_stored_cover_exercises_the_whole_seeded_corpus():
    blob = ARCHIVE.read_bytes()
    instant = struct.unpack_from("<q", blob, 48)[0]
    assert instant > 0 and instant % 86_400 == 0
    r = run_tool(ARCHIVE, instant, "--check")
    assert r.returncode == 0, r.stderr
    # --check decoded the chosen VINs again and found every behaviour of
    # the corpus among them.
    assert "check passed" in r.stderr
    vins = r.stdout.splitlines()
    assert vins == _tessarik.cover_vins()
    corpus, behaviours, cover = map(int, re.search(
        r"corpus (\d+) VINs, (\d+) behaviours; cover (\d+) VINs", r.stderr).groups())
    assert cover == len(vins) and len(set(vins)) == cover
    assert cover <= behaviours and cover * 1000 < corpus


@needs_tool
@pytest.mark.parametrize("args, message", [
    ([], "usage: tessarik_cover ARCHIVE SECONDS [--check]"),
    ([ARCHIVE, "12x"], "SECONDS must be a whole number of seconds, got '12x'"),
    ([ARCHIVE, "0", "--fast"], "usage:"),
    (["/nonexistent/archive", "0"], "cannot open /nonexistent/archive"),
])
def test_tool_refuses_bad_arguments(args, message):
    r = run_tool(*args)
    assert r.returncode != 0 and r.stdout == ""
    assert message in r.stderr

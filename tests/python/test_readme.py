"""The README's examples, run as a reader would run them.

Every fenced ```python and ```sh block of README.md runs, section by section
in the README's order, in a temporary folder holding small files under the
names the README uses (fleet.csv, fleet.parquet, claims.parquet, parts/,
registrations/, vins.txt). Python blocks of one section share a namespace, as
in one interpreter session; shell blocks run under bash with -e, so every
command must succeed. A block that cannot run there (installing, the test
suite itself, a server, Spark, auditwheel, NHTSA's download) carries a
`<!-- not run -->` line just before its fence; each such block is reported as
a skipped test naming it, so the report shows what is not run.
"""

import dataclasses
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2]))
README = SOURCE / "README.md"

LANGUAGES = {"python": "python", "sh": "sh", "bash": "sh", "shell": "sh"}
NOT_RUN = re.compile(r"^<!--\s*not run\b.*-->$")

# Rows for the data files: VINs that decode with error code 0 (the shell
# examples exit non-zero otherwise), and the year forms a real export holds.
FLEET = [
    ("1HGCM82633A004352", "2003", "P-1001"),
    ("5YJSA1E14FF087599", "NA", "P-1002"),
    ("1HGCM82633A004352", "", "P-1003"),
    ("5YJSA1E14FF087599", "2015", "P-1004"),
]


@dataclasses.dataclass
class Block:
    section: str
    language: str
    line: int      # of the opening fence, 1-based
    code: str
    run: bool

    @property
    def name(self):
        first = next((ln for ln in self.code.splitlines() if ln.strip()), "")
        return f"README.md:{self.line} ({self.section}): {first.strip()}"


def readme_blocks(text):
    section = ""
    lines = text.splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        if line.lstrip().startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].lstrip().startswith("```"):
                end += 1
            language = LANGUAGES.get(line.strip()[3:].strip())
            if language:
                before = next((ln.strip() for ln in reversed(lines[:i]) if ln.strip()), "")
                code = textwrap.dedent("\n".join(lines[i + 1:end]))
                blocks.append(Block(section, language, i + 1, code, not NOT_RUN.match(before)))
            i = end + 1
            continue
        i += 1
    return blocks


BLOCKS = readme_blocks(README.read_text(encoding="utf-8"))
SECTIONS = list(dict.fromkeys(b.section for b in BLOCKS if b.run))


def test_the_readme_has_examples_of_both_kinds_to_run():
    # Guards the parser: a change of fence style must not turn this file
    # into a test of nothing.
    assert {b.language for b in BLOCKS if b.run} == {"python", "sh"}


@pytest.mark.parametrize("block", [b for b in BLOCKS if not b.run], ids=lambda b: str(b.line))
def test_blocks_marked_not_run(block):
    pytest.skip(f"marked not run: {block.name}")


@pytest.fixture
def reader_folder(tmp_path, monkeypatch):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    lines = ["vin,model_year,policy"] + [",".join(row) for row in FLEET]
    (tmp_path / "fleet.csv").write_text("\n".join(lines) + "\n")
    (tmp_path / "vins.txt").write_text("".join(f"{vin}\n" for vin, _, _ in FLEET))
    table = pa.table({
        "vin": [vin for vin, _, _ in FLEET],
        "model_year": pa.array([int(y) if y.isdigit() else None for _, y, _ in FLEET], pa.int32()),
        "policy": [policy for _, _, policy in FLEET],
    })
    pq.write_table(table, tmp_path / "fleet.parquet")
    pq.write_table(table, tmp_path / "claims.parquet")
    for folder in ("parts", "registrations"):
        (tmp_path / folder).mkdir()
        pq.write_table(table.slice(0, 2), tmp_path / folder / "part-0.parquet")
        pq.write_table(table.slice(2), tmp_path / folder / "part-1.parquet")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def shell_env():
    # The `tessarik` script and `python` of the interpreter under test come first.
    path = [sysconfig.get_path("scripts"), os.path.dirname(sys.executable), os.environ["PATH"]]
    env = dict(os.environ, PATH=os.pathsep.join(path))
    env.pop("TESSARIK_ARCHIVE", None)
    return env


def imported_modules(code):
    return {m.group(1) for m in re.finditer(r"^\s*(?:import|from)\s+(\w+)", code, re.M)}


@pytest.mark.parametrize("section", SECTIONS)
def test_readme_examples_run(section, reader_folder):
    namespace = {"__name__": "__readme__"}
    for block in (b for b in BLOCKS if b.run and b.section == section):
        if block.language == "python":
            for module in sorted(imported_modules(block.code) - {"tessarik"}):
                pytest.importorskip(module)
            exec(compile(block.code, f"README.md:{block.line}", "exec"), namespace)
        else:
            proc = subprocess.run(["bash", "-euo", "pipefail", "-c", block.code], cwd=reader_folder,
                                  env=shell_env(), capture_output=True, text=True, timeout=300)
            assert proc.returncode == 0, (
                f"{block.name} exited with {proc.returncode}\n{proc.stderr[-3000:]}")

"""The module against an independent reference decoder, VIN by VIN, element by element.

The reference (tests/oracle/vpic_oracle.py) reads the vPIC SQLite export the
archive is built from, so a disagreement points at the engine, the archive
builder or the reference itself. Each failure prints the first differences:
VIN, caller year, element id, field, the module's value and the reference's.
"""

import os
import sys
from pathlib import Path

import pytest

import _tessarik

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "oracle"))
import vpic_oracle as vo  # noqa: E402

SOURCE = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2]))
CHUNK = 1000


@pytest.fixture(scope="session")
def oracle():
    path = vo.default_export_path()
    if path is None or not path.exists():
        pytest.skip("vPIC export not found; set TESSARIK_VPIC_EXPORT to the .sqlite(.gz) file")
    return vo.VpicOracle(path)


def _corpus() -> list:
    path = SOURCE / "bench" / "corpus.txt"
    if not path.exists():
        return []
    return [line.strip() for line in path.read_text().splitlines() if line.strip()]


def _cases(name: str) -> list:
    """(VIN text, caller year) pairs of one corpus; deterministic."""
    if name == "corpus sample":
        return [(v, None) for v in _corpus()[::10]]
    if name == "seeded":
        return [(v, None) for v in _tessarik.seeded(limit=20000)[::10]]
    if name == "generated":
        return [(v, None) for v in _tessarik.generate(1000, seed=8)]
    if name == "cover":
        return [(v, None) for v in _tessarik.cover_vins()]
    if name == "mutations":
        base = _corpus()[::100] + _tessarik.seeded(limit=20000)[::200]
        return vo.mutations(base, vo.clock_now()[1])
    raise AssertionError(name)


@pytest.mark.parametrize("name", ["corpus sample", "seeded", "generated", "cover", "mutations"])
def test_module_agrees_with_reference(oracle, name):
    cases = _cases(name)
    if not cases:
        pytest.skip(f"no {name} VINs available")
    bad = []
    for start in range(0, len(cases), CHUNK):
        chunk = cases[start:start + CHUNK]
        bad += vo.compare(oracle, _tessarik, [c[0] for c in chunk], [c[1] for c in chunk])
    assert not bad, f"{len(bad)} of {len(cases)} decodes differ:\n" + vo.format_diffs(bad)

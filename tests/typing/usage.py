"""A small program written against tessarik's types; CI checks it with
mypy --strict, so the stubs must describe what callers really do."""

from __future__ import annotations

import datetime
from pathlib import Path
from typing import Any

import _tessarik
import tessarik


def makes(vins: list[str]) -> list[str]:
    return [str(r["attributes"]["Make"]) for r in tessarik.decode_batch(vins, years=[2015] * len(vins))]


def one(vin: str) -> tuple[int | None, str]:
    result: dict[str, Any] = tessarik.decode(vin, year=None, full=True)
    text: str = tessarik.decode_json(vin)
    return result["model_year"], text


def to_file(src: Path, dst: Path) -> int:
    stream: _tessarik.DecodeStream = tessarik.decode_stream(
        src, columns=["Make", 29], column_names="id", batch_size=1024)
    schema_capsule: object = stream.__arrow_c_schema__()
    del schema_capsule
    return stream.to_parquet(dst)


def corpora() -> int:
    vins: list[str] = tessarik.generate(5, seed=1, now=datetime.datetime(2025, 1, 1))
    vins += tessarik.sweep(["wmi"]) + tessarik.pairwise(limit=3) + tessarik.seeded(limit=3)
    vins += tessarik.cover_vins()
    ids = [int(e["element_id"]) for e in tessarik.elements()]
    return len(vins) + len(ids) + len(tessarik.multi_valued()) + tessarik.GENERATE_MAX


version: str = tessarik.__version__ + _tessarik.__version__

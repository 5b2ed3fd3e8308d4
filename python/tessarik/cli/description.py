"""What the command line says about the active archive without reading it:
the description the build wrote beside it (embedded.json in the package for
the embedded archive, OUT.json beside a file named by TESSARIK_ARCHIVE).

Nothing here scans an archive or imports the importer, so --version and
decode's table stay fast; `tessarik data info` describes an archive that
has no description."""

from __future__ import annotations

import json
import os
from typing import Optional

ENV = "TESSARIK_ARCHIVE"
EMBEDDED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "embedded.json")


def _load(path: str) -> Optional[dict]:
    try:
        with open(path, encoding="utf-8") as f:
            desc = json.load(f)
    except (OSError, ValueError):
        return None
    return desc if isinstance(desc, dict) else None


def _matches(desc: dict, archive: str) -> bool:
    # The size and the header's digest of the content, not a hash of the file.
    try:
        with open(archive, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            header = f.read(64)
    except OSError:
        return False
    return (len(header) == 64 and desc.get("size") == size
            and desc.get("content_sha256") == header[14:46].hex())


def active() -> "tuple[str, Optional[dict]]":
    """(what the active archive is, for people; its description or None)."""
    archive = os.environ.get(ENV)
    if not archive:
        return "embedded archive", _load(EMBEDDED)
    desc = _load(archive + ".json")
    return f"{ENV}={archive}", desc if desc is not None and _matches(desc, archive) else None


def data_line() -> str:
    """Which data the active archive holds, in one line."""
    where, desc = active()
    if desc is None:
        missing = "its description is not installed" if where == "embedded archive" else \
            "no description beside it; `tessarik data info` describes it"
        return f"data: {where} ({missing})"
    name = desc.get("release") or desc.get("source") or desc.get("archive") or "unnamed"
    latest = desc.get("latest_change")
    when = f", latest change {latest[:10]}" if latest else ""
    return f"data: {name}{when} ({where})"


def unfilled() -> "Optional[tuple[int, int]]":
    """(public elements the active archive can never fill, all public
    elements), when its description says."""
    desc = active()[1]
    elements = desc.get("elements") if desc else None
    if not isinstance(elements, list):
        return None
    return sum(1 for e in elements if not e.get("has_data")), len(elements)

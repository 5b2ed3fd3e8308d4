"""How to add an optional extra to the tessarik that is installed."""

from __future__ import annotations

import re
import shlex
from importlib import metadata
from typing import List, Optional


def extra_hint(extra: str, dist: Optional[metadata.Distribution] = None) -> str:
    """The pip command that adds the extra `extra` to this installation.

    Installed from a package index, that is ``pip install 'tessarik[extra]'``.
    Installed from a checkout or a wheel file (pip records a direct_url.json
    for those), the index may not have this tessarik or may have another
    version, and naming the checkout again would reinstall tessarik, so the
    command names the extra's own requirements instead.
    """
    index_form = f"pip install 'tessarik[{extra}]'"
    if dist is None:
        try:
            dist = metadata.distribution("tessarik")
        except metadata.PackageNotFoundError:
            return index_form
    if dist.read_text("direct_url.json") is None:
        return index_form
    requirements = _extra_requirements(dist.requires or [], extra, set())
    if not requirements:
        return index_form
    return "pip install " + " ".join(shlex.quote(r) for r in requirements)


def _extra_requirements(requires: List[str], extra: str, seen: set) -> List[str]:
    # Requires-Dist lines look like `uvicorn==0.54.0; extra == "serve"`; an
    # extra may name another of tessarik's own (`tessarik[arrow]`). Other
    # markers are dropped: the package is built for Linux only.
    seen.add(extra)
    out: List[str] = []
    for line in requires:
        requirement, _, marker = line.partition(";")
        if not re.search(r"""\bextra\s*==\s*["']""" + re.escape(extra) + r"""["']""", marker):
            continue
        requirement = requirement.strip()
        own = re.fullmatch(r"tessarik\s*\[([^\]]*)\]", requirement)
        if own:
            for inner in (e.strip() for e in own.group(1).split(",")):
                if inner and inner not in seen:
                    out += _extra_requirements(requires, inner, seen)
        elif requirement not in out:
            out.append(requirement)
    return out

"""`tessarik elements`: the element catalogue, with which elements the
active archive can fill."""

from __future__ import annotations

import argparse
import json
from typing import Dict

import tessarik

from . import description
from .output import stdout_text, table, write_utf8

# Element ids the command line treats specially.
SUGGESTED_VIN_ELEMENT = 142
ERROR_CODE_ELEMENT = 143


def add_parser(sub, name: str, help: str) -> None:
    p = sub.add_parser(
        name, help=help,
        description="List the public elements: id, variable name, group, data type, and whether "
                    "the active archive has data for it (any pattern, default or conversion "
                    "fills it, or the decoder derives it). The embedded data leaves many "
                    "elements empty: `tessarik data build` makes an archive of NHTSA's full "
                    "database.")
    p.add_argument("--json", action="store_true",
                   help="a JSON array of the element dicts, each with has_data added")
    p.set_defaults(run=cmd_elements)


def has_data() -> Dict[int, bool]:
    """Element id -> whether the active archive can fill it: from its
    description, else (a bare archive file) by reading the archive once."""
    desc = description.active()[1]
    elements = desc.get("elements") if desc else None
    if not isinstance(elements, list):
        import tessarik.data
        try:
            elements = tessarik.data.info().get("elements", [])
        except OSError:  # an embedded archive installed without its description
            elements = []
    return {e["id"]: bool(e["has_data"]) for e in elements}


def cmd_elements(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    elements = tessarik.elements()
    filled = has_data()
    if args.json:
        rows = [dict(e, has_data=filled.get(e["element_id"])) for e in elements]
        write_utf8(json.dumps(rows, indent=2, ensure_ascii=False) + "\n")
        return 0
    mark = {True: "yes", False: "no", None: "?"}
    rows = [(str(e["element_id"]), e["variable"], e["group_name"], e["data_type"],
             mark[filled.get(e["element_id"])]) for e in elements]
    table(rows, stdout_text(), header=("Id", "Variable", "Group", "Data type", "Has data"))
    return 0

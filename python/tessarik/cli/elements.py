"""`tessarik elements`: the element catalogue."""

from __future__ import annotations

import argparse
import json

import tessarik

from .output import stdout_text, table, write_utf8

# Element ids the command line treats specially.
SUGGESTED_VIN_ELEMENT = 142
ERROR_CODE_ELEMENT = 143


def add_parser(sub) -> None:
    p = sub.add_parser("elements", help="list the decoded attributes (the element catalogue)",
                       description="List the public elements: id, variable name, group, data type.")
    p.add_argument("--json", action="store_true", help="a JSON array of the element dicts")
    p.set_defaults(run=cmd_elements)


def cmd_elements(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    elements = tessarik.elements()
    if args.json:
        write_utf8(json.dumps(elements, indent=2, ensure_ascii=False) + "\n")
        return 0
    rows = [(str(e["element_id"]), e["variable"], e["group_name"], e["data_type"]) for e in elements]
    table(rows, stdout_text(), header=("Id", "Variable", "Group", "Data type"))
    return 0

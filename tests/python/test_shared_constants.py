"""Facts the Python side must hold a copy of, checked against the C++ header
that is their home: the lookup-table numbering the archive builder writes,
the error codes it has a builtin wording for and the element ids the command
line names."""

import os
import re
from pathlib import Path

from tessarik.cli import elements
from tessarik.data import archive

SRC = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2])) / "src"


def _header(name: str) -> str:
    return (SRC / name).read_text()


def _constant(header: str, name: str) -> str:
    match = re.search(r"\b" + name + r"\s*=\s*([^;]+);", _header(header))
    assert match, f"{name} is not in {header}"
    return match.group(1).strip()


def test_lookup_table_numbering_matches_the_engine():
    text = _header("archive/tables.h")
    body = re.search(r"kLookupTableNames = \{(.*?)\};", text, re.S).group(1)
    assert tuple(re.findall(r'"([^"]*)"', body)) == archive.LOOKUP_TABLES


def test_every_error_code_the_engine_emits_has_a_builtin_wording():
    codes = {int(v) for v in re.findall(r"=\s*(\d+);", _header("engine/error_codes.h"))}
    assert codes == {code for code, _ in archive.BUILTIN_ERROR_CODES}


def test_cli_element_ids_match_the_engine():
    assert elements.SUGGESTED_VIN_ELEMENT == int(_constant("archive/tables.h", "kSuggestedVin"))
    assert elements.ERROR_CODE_ELEMENT == int(_constant("archive/tables.h", "kErrorCode"))

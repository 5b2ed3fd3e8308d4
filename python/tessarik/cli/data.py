"""`tessarik data build` and `tessarik data info`: the commands live with the
importer (tessarik.data.cli), which the C++ build also runs from the source
tree."""

from __future__ import annotations

from .output import PROG


def add_parser(sub, name: str, help: str) -> None:
    from tessarik.data import cli as data_cli

    data_cli.add_commands(sub, PROG)

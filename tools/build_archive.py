#!/usr/bin/env python3
"""Build a tessarik archive from the source tree, before any module exists.

    build_archive.py SOURCE -o OUT [--cover-tool PATH]
    build_archive.py SCRIPT.sql [SCRIPT.sql ...] -o OUT
    build_archive.py --placeholder -o OUT
    build_archive.py --describe ARCHIVE -o OUT.json

The importer itself is the package's (`tessarik data build`); this wrapper
runs it without importing the extension module, so the C++ build can make
its fixture archives (SQL scripts run into SQLite) and describe the archive
it embeds.
"""

import sys
import types
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "python" / "tessarik"

# The package's __init__ imports the extension module; only its data
# subpackage is needed here.
_pkg = types.ModuleType("tessarik")
_pkg.__path__ = [str(PACKAGE)]
sys.modules["tessarik"] = _pkg

from tessarik.data.cli import wrapper_main  # noqa: E402

if __name__ == "__main__":
    sys.exit(wrapper_main())

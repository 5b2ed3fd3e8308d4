"""tessarik: offline VIN decoding with NHTSA's vPIC reference data compiled in.

The decoder itself is the extension module ``_tessarik``; this package
re-exports it and adds the names its messages and docstrings refer to.
"""

import _tessarik
from _tessarik import *  # noqa: F401,F403

__version__ = _tessarik.__version__

# The most VINs one generate() call returns; larger requests raise ValueError.
GENERATE_MAX = 10_000_000


def __getattr__(name: str):
    # ELEMENTS, the public element catalogue as elements() returns it: pin
    # columns to these element ids rather than to variable names, which
    # NHTSA renames. Read on first use, not at import, because the archive
    # may be a file (TESSARIK_ARCHIVE) that `tessarik data` must be able to
    # describe or replace even when it is unusable.
    if name == "ELEMENTS":
        global ELEMENTS
        ELEMENTS = _tessarik.elements()
        return ELEMENTS
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

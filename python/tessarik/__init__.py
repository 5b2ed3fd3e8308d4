"""tessarik: offline VIN decoding with NHTSA's vPIC reference data compiled in.

The decoder itself is the extension module ``_tessarik``; this package
re-exports it and adds the names its messages and docstrings refer to.
"""

import _tessarik
from _tessarik import *  # noqa: F401,F403

__version__ = _tessarik.__version__

"""NHTSA's vPIC data as tessarik archives: the importer behind `tessarik data
build` and the provenance behind `tessarik data info`.

Nothing here loads the extension module, so the C++ build can run the
importer from the source tree.
"""

from .provenance import info

__all__ = ["info"]

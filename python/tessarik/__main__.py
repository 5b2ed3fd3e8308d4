"""``python -m tessarik``: the same command line as the ``tessarik`` script."""

import sys

from tessarik.cli import main

sys.exit(main())

"""Speed of the corpus functions over the embedded archive.

    PYTHONPATH=<build dir> python bench/bench_generate.py

Prints the wall time of seeded() and pairwise() over every schema, and the
rate of generate(100000, seed=1) unfiltered (no decode per VIN) and with a
make filter (every draw is decoded to check the make). Figures only; nothing
is asserted.
"""

from __future__ import annotations

import datetime
import time

import _tessarik

NOW = datetime.datetime(2026, 3, 13, tzinfo=datetime.timezone.utc)


def timed(label: str, fn) -> list[str]:
    start = time.perf_counter()
    out = fn()
    took = time.perf_counter() - start
    print(f"{label:38} {len(out):>10,} VINs {took:8.2f} s {len(out) / took:>12,.0f} VINs/s")
    return out


def main() -> None:
    timed("generate(100000, seed=1)", lambda: _tessarik.generate(100_000, seed=1, now=NOW))
    timed("generate(100000, seed=1, make='honda')",
          lambda: _tessarik.generate(100_000, seed=1, make="honda", now=NOW))
    timed("seeded()", _tessarik.seeded)
    timed("pairwise()", _tessarik.pairwise)
    timed("sweep(['pattern'])", lambda: _tessarik.sweep(["pattern"]))


if __name__ == "__main__":
    main()

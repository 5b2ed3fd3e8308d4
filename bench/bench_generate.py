"""Speed of the corpus functions over the embedded archive.

    PYTHONPATH=<build dir> python bench/bench_generate.py

Prints the wall time of seeded() and pairwise() over every schema, and the
rate of generate(100000, seed=1) unfiltered (no decode per VIN) and with a
make filter (every draw is decoded to check the make). The functions run on
the calling thread, so the process CPU time printed beside the wall time is
their own work even on a busy machine. Figures only; nothing is asserted.
"""

from __future__ import annotations

import datetime
import time

import _tessarik

NOW = datetime.datetime(2026, 3, 13, tzinfo=datetime.timezone.utc)


def timed(label: str, fn) -> list[str]:
    start, cpu = time.perf_counter(), time.process_time()
    out = fn()
    took, cpu = time.perf_counter() - start, time.process_time() - cpu
    print(f"{label:38} {len(out):>10,} VINs {took:7.2f} s wall {cpu:7.2f} s cpu "
          f"{len(out) / cpu:>10,.0f} VINs/cpu-s")
    return out


def main() -> None:
    # The first call touches the archive's pages; keep that out of the figures.
    _tessarik.generate(20_000, seed=0, now=NOW)
    timed("generate(100000, seed=1)", lambda: _tessarik.generate(100_000, seed=1, now=NOW))
    timed("generate(100000, seed=1, make='honda')",
          lambda: _tessarik.generate(100_000, seed=1, make="honda", now=NOW))
    timed("seeded()", _tessarik.seeded)
    timed("pairwise()", _tessarik.pairwise)
    timed("sweep(['pattern'])", lambda: _tessarik.sweep(["pattern"]))


if __name__ == "__main__":
    main()

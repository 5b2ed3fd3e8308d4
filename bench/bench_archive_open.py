#!/usr/bin/env python3
"""Opening a run-time archive (TESSARIK_ARCHIVE): time and memory.

    bench_archive_open.py [ARCHIVE] [--runs N]

Opening reads the file into private memory, hashes its body and checks its
structure. Measured in fresh processes: the first call that needs the
archive (`elements()`), with the file, less the same call on the embedded
archive, in wall-clock and CPU time (on a shared machine the CPU time is
what the open costs; the wall time waits for the CPU too); and the resident
memory that the open adds. Two files: ARCHIVE
(default: the repository's data/vpic.tessarik), and a full-release-sized one
made from it by repeating every other pattern row (the pattern table is most
of NHTSA's full release), written to a temporary directory. Prints figures;
asserts nothing.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = """
import time, _tessarik
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
before = rss()
t, c = time.perf_counter(), time.process_time()
_tessarik.elements()
print(time.perf_counter() - t, time.process_time() - c, rss() - before)
"""


def grown(blob: bytes) -> bytes:
    """The archive with a pattern table half as large again: every other row
    twice, appended before the root record, which is pointed at it."""
    root = len(blob) - 176
    field = root + 8 * 5
    rel, count = struct.unpack_from("<iI", blob, field)
    start = field + rel
    rows = [blob[start + 40 * i:start + 40 * (i + 1)] for i in range(count)]
    table = b"".join(r * (1 + i % 2) for i, r in enumerate(rows))
    body = bytearray(blob[:root]) + table
    new_root = bytearray(blob[root:])
    shift = len(table)
    for k in range(22):
        off, n = struct.unpack_from("<iI", new_root, 8 * k)
        if n:
            struct.pack_into("<i", new_root, 8 * k, off - shift)
    new_count = len(table) // 40
    struct.pack_into("<iI", new_root, 8 * 5, root - (root + shift + 8 * 5), new_count)
    out = body + new_root
    out[14:46] = hashlib.sha256(bytes(out[64:])).digest()
    return bytes(out)


def measure(archive: str | None, runs: int) -> tuple[float, float, int]:
    env = dict(os.environ)
    env.pop("TESSARIK_ARCHIVE", None)
    if archive:
        env["TESSARIK_ARCHIVE"] = archive
    times, cpu, rss = [], [], []
    for _ in range(runs):
        r = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, check=True)
        t, c, m = r.stdout.split()
        times.append(float(t))
        cpu.append(float(c))
        rss.append(int(m))
    return statistics.median(times), statistics.median(cpu), int(statistics.median(rss))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("archive", nargs="?", default=str(ROOT / "data" / "vpic.tessarik"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "full-size.tessarik"
        big.write_bytes(grown(Path(args.archive).read_bytes()))
        base, base_cpu, base_rss = measure(None, args.runs)
        print(f"embedded archive: first call {base * 1000:.1f} ms, +{base_rss / 2**20:.1f} MiB resident")
        for path in (args.archive, str(big)):
            t, c, m = measure(path, args.runs)
            size = os.path.getsize(path)
            print(f"{Path(path).name}: {size / 1e6:.1f} MB, open {max(t - base, 0) * 1000:.1f} ms "
                  f"(CPU {max(c - base_cpu, 0) * 1000:.1f} ms), +{m / 2**20:.1f} MiB resident "
                  f"(medians of {args.runs})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

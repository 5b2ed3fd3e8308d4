"""Time and peak memory of `tessarik data build` per source form.

    python bench/bench_data_build.py [SOURCE ...]

Each source is imported in a child process of its own, without the cover
corpus (the same decoding work for every form, timed by the cover tool's own
report), and its wall time and peak resident set size are printed.
By default the three forms of the reference data in ../shared/data.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared" / "data"
DEFAULT = [SHARED / "vpic-lite.sqlite.gz", SHARED / "vpic-lite.pg.sql.gz",
           SHARED / "vpic-lite.pg.dump"]


def run(source: Path) -> tuple[float, int]:
    """(seconds, peak RSS in bytes) of one import."""
    with tempfile.TemporaryDirectory() as tmp:
        started = time.monotonic()
        proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "build_archive.py"),
                                 str(source), "-o", os.path.join(tmp, "out.tessarik")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit(f"{source}: import failed: {proc.stderr.read().decode(errors='replace')}")
        proc.stderr.close()
    return seconds, usage.ru_maxrss * 1024


def main() -> int:
    sources = [Path(a) for a in sys.argv[1:]] or DEFAULT
    print(f"{'source':32}{'MB':>8}{'seconds':>10}{'peak RSS MB':>14}")
    for source in sources:
        seconds, rss = run(source)
        print(f"{source.name:32}{source.stat().st_size / 1e6:>8.1f}{seconds:>10.1f}{rss / 1e6:>14.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

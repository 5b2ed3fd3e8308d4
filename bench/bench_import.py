"""How long `import tessarik` takes in a new process, cold and warm, and
whether it loads any Arrow library (it must not: only decode_stream does).

Cold: the installed package's files (module, libraries, Python sources and
their bytecode) are first dropped from the page cache with
posix_fadvise(DONTNEED), so the import reads them from disk again. Warm: the
median of several imports right after.

    python bench/bench_import.py [--runs N]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

PROBE = """
import json, time
t = time.perf_counter()
import tessarik
elapsed = time.perf_counter() - t
libs = [line.split("/")[-1] for line in open("/proc/self/maps") if "/" in line]
print(json.dumps({"seconds": elapsed, "arrow": any(n.startswith(("libarrow", "libparquet")) for n in libs)}))
"""


def installed_files() -> list[Path]:
    module = importlib.util.find_spec("_tessarik")
    package = importlib.util.find_spec("tessarik")
    if module is None or module.origin is None or package is None or not package.submodule_search_locations:
        sys.exit("bench_import: tessarik is not installed in this Python")
    site = Path(module.origin).parent
    roots = [Path(package.submodule_search_locations[0]), site / "tessarik.libs"]
    files = [Path(module.origin)]
    for root in roots:
        files.extend(p for p in root.rglob("*") if p.is_file())
    return files


def evict(files: list[Path]) -> None:
    for path in files:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def import_once() -> dict:
    # Started outside any source tree, so the installed package is imported.
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, check=True,
                         cwd=Path(sys.executable).parent)
    return json.loads(run.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="warm imports to take the median of")
    args = parser.parse_args()

    files = installed_files()
    evict(files)
    cold = import_once()
    warm = [import_once() for _ in range(args.runs)]
    size = sum(p.stat().st_size for p in files)
    print(f"installed files      {len(files)} ({size / 2**20:.1f} MiB)")
    print(f"import tessarik cold {cold['seconds'] * 1000:8.1f} ms")
    print(f"import tessarik warm {statistics.median(w['seconds'] for w in warm) * 1000:8.1f} ms "
          f"(median of {args.runs})")
    loaded = cold["arrow"] or any(w["arrow"] for w in warm)
    print(f"Arrow loaded         {'yes' if loaded else 'no'}")
    return 1 if loaded else 0


if __name__ == "__main__":
    sys.exit(main())

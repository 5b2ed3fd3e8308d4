"""Throughput of the decode functions, in VINs per second.

Runs each measurement in a fresh interpreter so that TESSARIK_NUM_THREADS
(read once, when the worker pool is built) can differ between runs, and so
that each run's peak resident memory is its own.

`decode` and `decode_json` run one VIN per call in a Python loop; the
per-VIN microseconds of the `serial` column are their cost per call.
`values` is the web service's batch of flat objects (ValuesWriter).

Besides wall-clock VINs/s it prints CPU microseconds per VIN, split into the
calling thread's share (argument copying, marshalling, joining: serial) and
the workers' share (parallel). On a machine that other jobs keep busy the
wall figures say little; `idle est.` is the rate the CPU figures imply for an
otherwise idle machine with one CPU per worker: n / (parallel / workers + serial).

`--doubled` also decodes against an archive with every pattern copied onto
unused elements (bench/doubled_archive.py) and prints its CPU cost per VIN
relative to the embedded archive's, one worker. `--baseline DIR` runs every
measurement a second time, interleaved, with the modules installed in DIR
(a copy of an earlier build's site-packages entries) first on the path.

    PYTHONPATH=build python bench/bench_batch.py [--vins 100000] [--repeat 3] [--doubled]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus.txt")

RUNNER = r"""
import json, resource, sys, time
import _tessarik

corpus_path, n, repeat, what, full = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "full"
with open(corpus_path, encoding="utf-8") as f:
    corpus = [line.rstrip("\n") for line in f if line.strip()]
vins = (corpus * (n // len(corpus) + 1))[:n]

def run():
    if what in ("decode", "decode_json"):
        d = getattr(_tessarik, what)
        return [d(v, full=full) for v in vins]
    if what == "decode_batch":
        return _tessarik.decode_batch(vins, full=full)
    if what == "values":
        return writer.results(vins)
    return _tessarik.decode_batch_json(vins, full=full)

if what == "values":
    from tessarik import serve
    catalogue = serve.Catalogue(_tessarik.elements(), _tessarik.multi_valued())
    writer = serve.ValuesWriter(*catalogue.values_layout())

_tessarik.decode_batch(vins[:1000])   # build the pool, warm the caches
best = None
for _ in range(repeat):
    c0, p0, t0 = time.thread_time(), time.process_time(), time.perf_counter()
    out = run()
    t1, p1, c1 = time.perf_counter(), time.process_time(), time.thread_time()
    del out
    run_ = (t1 - t0, c1 - c0, (p1 - p0) - (c1 - c0))
    best = run_ if best is None or run_[0] < best[0] else best
wall, serial, parallel = best
print(json.dumps({"rate": n / wall, "serial_us": serial / n * 1e6, "parallel_us": parallel / n * 1e6,
                  "maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def measure(what, full, workers, n, repeat, archive=None, path=None):
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    env["TESSARIK_NUM_THREADS"] = str(workers)
    if archive:
        env["TESSARIK_ARCHIVE"] = str(archive)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, "-c", RUNNER, CORPUS, str(n), str(repeat), what, "full" if full else "flat"],
        env=env, capture_output=True, text=True, check=True)
    r = json.loads(out.stdout)
    r["cpu_us"] = r["serial_us"] + r["parallel_us"]
    r["idle"] = 1e6 / (r["parallel_us"] / workers + r["serial_us"])
    return r


# (function, shape, worker counts); a count of 0 is the one-VIN loop.
PATHS = [("decode", False, (0,)), ("decode_json", False, (0,)), ("decode_batch", False, (1, 2)),
         ("decode_batch_json", False, (1, 2)), ("values", False, (1, 2)),
         ("decode", True, (0,)), ("decode_json", True, (0,)), ("decode_batch", True, (1, 2)),
         ("decode_batch_json", True, (1, 2))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vins", type=int, default=100_000, help="VINs per call (the corpus repeated)")
    parser.add_argument("--repeat", type=int, default=3, help="timed calls per run; the best counts")
    parser.add_argument("--loop-vins", type=int, default=None,
                        help="VINs for the one-at-a-time decode loop (default: --vins)")
    parser.add_argument("--doubled", action="store_true",
                        help="also time each path against the doubled-pattern archive (one worker)")
    parser.add_argument("--baseline", default=None,
                        help="a directory holding an earlier build's modules, timed interleaved")
    parser.add_argument("--only", default=None, help="comma-separated functions to time (default: all)")
    args = parser.parse_args()
    if not os.path.exists(CORPUS):
        sys.exit(f"no corpus at {CORPUS}")
    only = set(args.only.split(",")) if args.only else None
    doubled = None
    if args.doubled:
        sys.path.insert(0, HERE)
        from doubled_archive import doubled_archive
        doubled = doubled_archive()

    builds = [("now", None)] + ([("base", args.baseline)] if args.baseline else [])
    loop_n = args.loop_vins or args.vins
    rows = []
    for what, full, counts in PATHS:
        if only and what not in only:
            continue
        for workers in counts:
            n = loop_n if workers == 0 else args.vins
            for build, path in builds:
                r = measure(what, full, max(workers, 1), n, args.repeat, path=path)
                if doubled is not None and workers <= 1:
                    d = measure(what, full, 1, n, args.repeat, archive=doubled, path=path)
                    r["doubled"] = d["cpu_us"] / r["cpu_us"]
                rows.append((what, "full" if full else "attributes", workers or "-", build, r))

    load = os.getloadavg()[0]
    print(f"{args.vins:,} VINs per call, best of {args.repeat}, {os.cpu_count()} CPUs, load {load:.1f}")
    print(f"{'function':<18} {'shape':<11} {'workers':>7} {'build':>5} {'VINs/s':>10} {'cpu/VIN':>10}"
          f" {'serial':>9} {'parallel':>9} {'idle est.':>10} {'peak RSS':>9} {'doubled':>8}")
    for what, shape, workers, build, r in rows:
        ratio = f"{r['doubled']:.2f}x" if "doubled" in r else "-"
        print(f"{what:<18} {shape:<11} {workers!s:>7} {build:>5} {r['rate']:>10,.0f} {r['cpu_us']:>7.1f} us"
              f" {r['serial_us']:>6.1f} us {r['parallel_us']:>6.1f} us {r['idle']:>10,.0f}"
              f" {r['maxrss_mb']:>6.0f} MB {ratio:>8}")

    rate = {(w, s, k, b): r["idle"] for w, s, k, b, r in rows}
    for build, _ in builds:
        for what in ("decode_batch_json", "values"):
            for shape in ("attributes", "full"):
                one, two = rate.get((what, shape, 1, build)), rate.get((what, shape, 2, build))
                if one and two:
                    print(f"{build}: {what} {shape} (idle estimates): 2 workers / 1 worker = {two / one:.2f}x")


if __name__ == "__main__":
    main()

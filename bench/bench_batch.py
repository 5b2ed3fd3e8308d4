"""Throughput of the decode functions, in VINs per second.

Runs each measurement in a fresh interpreter so that TESSARIK_NUM_THREADS
(read once, when the worker pool is built) can differ between runs, and so
that each run's peak resident memory is its own.

`decode` and `decode_json` run one VIN per call in a Python loop; the
per-VIN microseconds of the `serial` column are their cost per call.

Besides wall-clock VINs/s it prints CPU microseconds per VIN, split into the
calling thread's share (argument copying, marshalling, joining: serial) and
the workers' share (parallel). On a machine that other jobs keep busy the
wall figures say little; `idle est.` is the rate the CPU figures imply for an
otherwise idle machine with one CPU per worker: n / (parallel / workers + serial).

    PYTHONPATH=build python bench/bench_batch.py [--vins 100000] [--repeat 3]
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
    return _tessarik.decode_batch_json(vins, full=full)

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


def measure(what, full, workers, n, repeat):
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    env["TESSARIK_NUM_THREADS"] = str(workers)
    out = subprocess.run(
        [sys.executable, "-c", RUNNER, CORPUS, str(n), str(repeat), what, "full" if full else "flat"],
        env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vins", type=int, default=100_000, help="VINs per call (the corpus repeated)")
    parser.add_argument("--repeat", type=int, default=3, help="timed calls per run; the best counts")
    parser.add_argument("--loop-vins", type=int, default=None,
                        help="VINs for the one-at-a-time decode loop (default: --vins)")
    args = parser.parse_args()
    if not os.path.exists(CORPUS):
        sys.exit(f"no corpus at {CORPUS}")

    rows = []
    loop_n = args.loop_vins or args.vins
    for full in (False, True):
        shape = "full" if full else "attributes"
        for what in ("decode", "decode_json"):
            r = measure(what, full, 1, loop_n, args.repeat)
            rows.append((f"{what} (loop)", shape, "-", r))
        for what in ("decode_batch", "decode_batch_json"):
            for workers in (1, 2):
                rows.append((what, shape, workers, measure(what, full, workers, args.vins, args.repeat)))

    load = os.getloadavg()[0]
    print(f"{args.vins:,} VINs per call, best of {args.repeat}, {os.cpu_count()} CPUs, load {load:.1f}")
    print(f"{'function':<22} {'shape':<11} {'workers':>7} {'VINs/s':>10} {'serial':>9} {'parallel':>9}"
          f" {'idle est.':>10} {'peak RSS':>10}")
    for what, shape, workers, r in rows:
        w = 1 if workers == "-" else workers
        r["idle"] = 1e6 / (r["parallel_us"] / w + r["serial_us"])
        print(f"{what:<22} {shape:<11} {workers!s:>7} {r['rate']:>10,.0f} {r['serial_us']:>6.1f} us"
              f" {r['parallel_us']:>6.1f} us {r['idle']:>10,.0f} {r['maxrss_mb']:>7.0f} MB")

    rate = {(w, s, k): r["idle"] for w, s, k, r in rows}
    for shape in ("attributes", "full"):
        j1, j2 = rate[("decode_batch_json", shape, 1)], rate[("decode_batch_json", shape, 2)]
        b2 = rate[("decode_batch", shape, 2)]
        print(f"{shape} (idle estimates): decode_batch_json 2 workers / 1 worker = {j2 / j1:.2f}x; "
              f"decode_batch_json / decode_batch (2 workers) = {j2 / b2:.2f}x")


if __name__ == "__main__":
    main()

"""What a fresh process pays to decode a corpus for the first time.

The engine builds what it derives from the archive on first use: each VIN
schema's compiled keys when a VIN first reaches the schema, each schema's
valid characters when a pass is first judged against it. A job that decodes
a file once in a new process (the command line, a Spark or Dask task, a
script) pays all of it; the batch benchmarks time warm calls and do not.

Each run is a fresh interpreter with one worker that decodes the corpus
twice with `decode_batch_json`: the first pass pays the first-use work, the
second is warm. It prints CPU microseconds per VIN for both and the
difference over the corpus, the one-time cost. `--baseline DIR` runs the
same with the modules installed in DIR first on the path, interleaved, and
prints the ratios of the pairs too.

    PYTHONPATH=build python bench/bench_first_use.py [--runs 3] [--baseline DIR]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus.txt")

RUNNER = r"""
import json, sys, time
import _tessarik

with open(sys.argv[1], encoding="utf-8") as f:
    vins = [line.rstrip("\n") for line in f if line.strip()]
times = []
for _ in range(2):
    t = time.process_time()
    out = _tessarik.decode_batch_json(vins)
    times.append(time.process_time() - t)
    del out
print(json.dumps({"n": len(vins), "first": times[0], "second": times[1]}))
"""


def measure(path=None):
    env = dict(os.environ)
    env["TESSARIK_NUM_THREADS"] = "1"
    if path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", RUNNER, CORPUS], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="fresh processes per build; medians count")
    parser.add_argument("--baseline", default=None,
                        help="a directory holding an earlier build's modules, timed interleaved")
    args = parser.parse_args()
    if not os.path.exists(CORPUS):
        sys.exit(f"no corpus at {CORPUS}")
    builds = [("now", None)] + ([("base", args.baseline)] if args.baseline else [])
    results = {name: [] for name, _ in builds}
    for _ in range(args.runs):
        for name, path in builds:
            results[name].append(measure(path))

    n = results["now"][0]["n"]
    print(f"{n:,} VINs (bench/corpus.txt), one worker, median of {args.runs} fresh processes, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'build':<6} {'first pass':>14} {'second pass':>14} {'one-time cost':>14}")
    for name, _ in builds:
        first = statistics.median(r["first"] for r in results[name])
        second = statistics.median(r["second"] for r in results[name])
        print(f"{name:<6} {first / n * 1e6:>8.1f} us/VIN {second / n * 1e6:>8.1f} us/VIN "
              f"{(first - second) * 1e3:>11.0f} ms")
    if args.baseline:
        # Each run of this build ran beside one of the baseline's: the ratio
        # within a pair is steadier than either median on a busy machine.
        def ratio(key):
            return statistics.median(a[key] / b[key] for a, b in zip(results["now"], results["base"]))
        one_time = statistics.median((a["first"] - a["second"]) / (b["first"] - b["second"])
                                     for a, b in zip(results["now"], results["base"]))
        print(f"now/base, median of the pairs: first pass {ratio('first'):.3f}, "
              f"second pass {ratio('second'):.3f}, one-time cost {one_time:.3f}")


if __name__ == "__main__":
    main()

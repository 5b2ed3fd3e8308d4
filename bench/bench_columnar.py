"""Columnar decoding: CPU per row, scaling, peak memory, cost per element.

Writes a Parquet file of the corpus repeated to --rows VINs and decodes it
through each columnar path, every run in a fresh interpreter (so that
TESSARIK_NUM_THREADS, read once, can differ, and each run's peak resident
memory is its own):

    arrow             decode_stream(src) read as Arrow batches (all columns)
    arrow Make        the same with columns=["Make"]
    arrow Make,Model  columns=["Make", "Model"] (the doubled-archive yardstick)
    to_parquet        decode_stream(src).to_parquet(dst)

For each it prints the process CPU microseconds per row with one worker
(the rate one core sustains; with one worker the Parquet writer encodes on
the calling thread, so nothing else runs), and the wall time with 1 and 2
workers. On a machine that other jobs keep busy the wall figures say
little; `idle 2w` is the speed-up the 2-worker run's CPU implies for an
idle machine with a CPU per worker: (serial + parallel) / (serial +
parallel / 2), where serial is the calling thread's CPU (it reads, casts,
hands out work and writes the file) and parallel everything else (the
decode workers and the writer's encoding threads). Then the peak resident memory of to_parquet at each of --rss-rows
(it holds one batch at a time, so the peak should not grow with the rows),
and, with --doubled ARCHIVE (made by bench/doubled_archive.py), the CPU per
row of the Make,Model read on that archive over the embedded one.

--baseline DIR runs every measurement also against another build's
installed module (a directory holding _tessarik*.so and tessarik.libs),
interleaved run by run, and prints both.

    python bench/bench_columnar.py [--rows 1000000] [--rss-rows 1000000 8000000]
        [--doubled /tmp/doubled.tessarik] [--baseline /tmp/base]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus.txt")

RUNNER = r"""
import json, resource, sys, time
import _tessarik

what, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
_tessarik.decode_batch(["1HGCM82633A004352"])   # build the pool, load the archive
columns = {"arrow": None, "arrow Make": ["Make"], "arrow Make,Model": ["Make", "Model"]}
if what != "to_parquet":
    import pyarrow as pa
    _tessarik.decode_stream(pa.table({"vin": ["1HGCM82633A004352"]})).to_pandas()  # load the library
w0, c0, s0 = time.perf_counter(), time.process_time(), time.thread_time()
if what == "to_parquet":
    rows = _tessarik.decode_stream(src).to_parquet(dst)
else:
    rows = 0
    for batch in pa.RecordBatchReader.from_stream(_tessarik.decode_stream(src, columns=columns[what])):
        rows += batch.num_rows
wall, cpu, serial = time.perf_counter() - w0, time.process_time() - c0, time.thread_time() - s0
print(json.dumps({"rows": rows, "wall": wall, "cpu": cpu, "serial": serial,
                  "maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PATHS = ("arrow", "arrow Make", "arrow Make,Model", "to_parquet")


def run(what, src, dst, workers, module_dir=None, archive=None):
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    env["TESSARIK_NUM_THREADS"] = str(workers)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    if archive:
        env["TESSARIK_ARCHIVE"] = archive
    out = subprocess.run([sys.executable, "-c", RUNNER, what, src, dst],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{what} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def write_source(path, rows):
    import pyarrow as pa
    import pyarrow.parquet as pq

    with open(CORPUS, encoding="utf-8") as f:
        corpus = [line.rstrip("\n") for line in f if line.strip()]
    chunk = pa.array((corpus * (100_000 // len(corpus) + 1))[:100_000])
    schema = pa.schema([("vin", pa.string())])
    with pq.ParquetWriter(path, schema) as writer:
        for start in range(0, rows, len(chunk)):
            part = chunk[:min(len(chunk), rows - start)]
            writer.write_table(pa.table({"vin": part}), row_group_size=len(chunk))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the timed runs")
    parser.add_argument("--rss-rows", type=int, nargs="*", default=[1_000_000, 8_000_000],
                        help="row counts for to_parquet's peak memory (2 workers)")
    parser.add_argument("--doubled", help="an archive from bench/doubled_archive.py (it prints its path)")
    parser.add_argument("--baseline", help="another build's module directory, measured alongside")
    parser.add_argument("--paths", nargs="+", default=list(PATHS), choices=PATHS)
    args = parser.parse_args()

    builds = [("this", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"cpus: {os.cpu_count()}; {args.rows} rows; cpu = process CPU time with 1 worker")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.parquet")
        dst = os.path.join(tmp, "out.parquet")
        write_source(src, args.rows)
        print(f"{'path':<18} {'build':<9} {'cpu us/row':>10} {'rows/s/core':>12} {'wall 1w':>8} "
              f"{'wall 2w':>8} {'2w/1w':>6} {'idle 2w':>8}")
        for what in args.paths:
            for name, module_dir in builds:
                one = run(what, src, dst, 1, module_dir)
                two = run(what, src, dst, 2, module_dir)
                assert one["rows"] == two["rows"] == args.rows, (one, two)
                us = one["cpu"] / args.rows * 1e6
                parallel = two["cpu"] - two["serial"]
                idle = two["cpu"] / (two["serial"] + parallel / 2)
                print(f"{what:<18} {name:<9} {us:>10.2f} {1e6 / us:>12.0f} {one['wall']:>7.2f}s "
                      f"{two['wall']:>7.2f}s {one['wall'] / two['wall']:>5.2f}x {idle:>7.2f}x", flush=True)
        if args.doubled:
            for name, module_dir in builds:
                base = run("arrow Make,Model", src, dst, 1, module_dir)
                doubled = run("arrow Make,Model", src, dst, 1, module_dir, args.doubled)
                print(f"doubled archive, Make,Model, {name}: {doubled['cpu'] / base['cpu']:.3f}x CPU per row "
                      f"({base['cpu'] / args.rows * 1e6:.2f} -> {doubled['cpu'] / args.rows * 1e6:.2f} us)",
                      flush=True)
        os.remove(src)
        for rows in args.rss_rows:
            write_source(src, rows)
            for name, module_dir in builds:
                r = run("to_parquet", src, dst, 2, module_dir)
                assert r["rows"] == rows, r
                print(f"to_parquet peak RSS, {rows} rows, {name}: {r['maxrss_mb']:.0f} MB "
                      f"(wall {r['wall']:.1f}s, {os.path.getsize(dst) / rows:.1f} B/row)", flush=True)
            os.remove(src)


if __name__ == "__main__":
    main()

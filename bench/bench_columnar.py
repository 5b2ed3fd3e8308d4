"""Columnar decoding throughput and memory.

Writes Parquet files of the corpus repeated to 1M and 4M VINs, then decodes
each with DecodeStream.to_parquet and DecodeStream.to_pandas, every run in a
fresh interpreter so that its peak resident memory (ru_maxrss) is its own.
to_parquet holds one batch at a time, so its peak should not grow with the
row count; to_pandas returns the whole table, so its peak does (run it at
4M rows only with --pandas-4m). decode_batch_json over 100k VINs is printed
as the per-row yardstick.

    PYTHONPATH=build python bench/bench_columnar.py [--rows 1000000 4000000]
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
import json, os, resource, sys, time
import _tessarik

what, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
_tessarik.decode_batch(["1HGCM82633A004352"])   # build the pool
t0 = time.perf_counter()
if what == "to_parquet":
    rows = _tessarik.decode_stream(src).to_parquet(dst)
elif what == "to_pandas":
    rows = len(_tessarik.decode_stream(src).to_pandas())
else:
    with open(src, encoding="utf-8") as f:
        corpus = [line.rstrip("\n") for line in f if line.strip()]
    vins = (corpus * (100_000 // len(corpus) + 1))[:100_000]
    t0 = time.perf_counter()
    rows = len(vins)
    _tessarik.decode_batch_json(vins)
dt = time.perf_counter() - t0
usage = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"rows": rows, "rate": rows / dt, "cpu_rate": rows / (usage.ru_utime + usage.ru_stime),
                  "maxrss_mb": usage.ru_maxrss / 1024}))
"""


def run(what, src, dst=""):
    out = subprocess.run([sys.executable, "-c", RUNNER, what, src, dst],
                         capture_output=True, text=True, check=True)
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
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000])
    parser.add_argument("--pandas-4m", action="store_true", help="also run to_pandas above 1M rows")
    args = parser.parse_args()

    print(f"cpus: {os.cpu_count()}  (rate = rows per wall second, cpu = rows per CPU second)")
    ref = run("decode_batch_json", CORPUS)
    print(f"{'decode_batch_json':>18} {100_000:>9} rows  {ref['rate']:>9.0f} rows/s  "
          f"cpu {ref['cpu_rate']:>8.0f}  peak {ref['maxrss_mb']:>7.0f} MB")
    with tempfile.TemporaryDirectory() as tmp:
        for rows in args.rows:
            src = os.path.join(tmp, f"vins_{rows}.parquet")
            write_source(src, rows)
            for what in ("to_parquet", "to_pandas"):
                if what == "to_pandas" and rows > 1_000_000 and not args.pandas_4m:
                    continue
                r = run(what, src, os.path.join(tmp, "out.parquet"))
                assert r["rows"] == rows, r
                print(f"{what:>18} {rows:>9} rows  {r['rate']:>9.0f} rows/s  "
                      f"cpu {r['cpu_rate']:>8.0f}  peak {r['maxrss_mb']:>7.0f} MB")


if __name__ == "__main__":
    main()

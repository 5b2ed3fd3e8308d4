#!/usr/bin/env python3
"""Decoding through Spark local[N] and an N-worker Dask cluster against
`tessarik file` on the same input, in the same run.

    bench_engines.py [--rows 2000000] [--files 8] [--cores 2] [--corpus bench/corpus.txt]

Writes --rows VINs (the corpus repeated) as a directory of --files Parquet
files, then decodes it Parquet to Parquet with every element column:
`tessarik file` (one process, a pool of --cores threads), Spark `local[cores]`
(tessarik.spark.decode, one Python worker per core) and a Dask LocalCluster
of --cores single-threaded worker processes (tessarik.dask.decode). Each
engine runs in its own process. Prints rows per second and the ratio to
`tessarik file`, then where each engine's time goes:

- Spark: JVM and session start, with a first small job that starts the
  Python workers (included in the total); the job with Spark's no-op sink instead of
  the Parquet writer; the time the Python workers spend in the decode
  generator (pulling an input batch from the JVM, decoding it, joining the
  columns), summed over tasks; the remainder is the JVM's share (Parquet
  read and write, the Arrow batches turned into rows) and the transfer of
  the decoded batches back.
- Dask: cluster start, with a first small job and the imports on every
  worker (included in the total); the same read and write without the decode (pandas
  conversion and Parquet I/O); the decode without the write.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from corpus_vins import corpus_vins

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = [shutil.which("tessarik")] if shutil.which("tessarik") else [sys.executable, "-m", "tessarik"]


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_spark(src: str, work: str, cores: int) -> dict:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    figures = {}
    start = time.perf_counter()
    from pyspark.sql import SparkSession
    spark = (SparkSession.builder.master(f"local[{cores}]").config("spark.ui.enabled", "false")
             .config("spark.driver.memory", "2g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    import tessarik.spark
    from tessarik.spark import _decode_batches

    df = spark.read.parquet(src)
    # Starting the Python workers and loading the module there belongs to the start.
    tessarik.spark.decode(df.limit(1000)).write.format("noop").mode("overwrite").save()
    figures["start"] = time.perf_counter() - start
    figures["partitions"] = df.rdd.getNumPartitions()
    figures["job"] = timed(lambda: tessarik.spark.decode(df).write.parquet(os.path.join(work, "spark-out")))
    figures["job without the Parquet write"] = timed(
        lambda: tessarik.spark.decode(df).write.format("noop").mode("overwrite").save())

    # The same job, timing the Python side of every task.
    busy = spark.sparkContext.accumulator(0.0)
    plan, schema = tessarik.spark._plan(df, None, None, None, "variable")
    names = schema.names

    def instrumented(batches):
        out = _decode_batches(batches, plan, names)
        while True:
            t0 = time.perf_counter()
            try:
                batch = next(out)
            except StopIteration:
                busy.add(time.perf_counter() - t0)
                return
            busy.add(time.perf_counter() - t0)
            yield batch

    df.mapInArrow(instrumented, schema).write.format("noop").mode("overwrite").save()
    figures["python workers in the decode generator (summed over tasks)"] = busy.value
    spark.stop()
    return figures


def run_dask(src: str, work: str, cores: int) -> dict:
    import dask.dataframe as dd
    import distributed

    import tessarik.dask

    figures = {}
    start = time.perf_counter()
    with distributed.LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        ddf = dd.read_parquet(src)
        tessarik.dask.decode(ddf.head(1000, compute=False)).map_partitions(len).compute()
        client.run(lambda: __import__("tessarik.dask"))
        figures["start"] = time.perf_counter() - start
        figures["partitions"] = ddf.npartitions
        figures["job"] = timed(lambda: tessarik.dask.decode(ddf).to_parquet(os.path.join(work, "dask-out"),
                                                                            write_index=False))
        figures["read and write without the decode"] = timed(
            lambda: ddf.to_parquet(os.path.join(work, "dask-plain"), write_index=False))
        figures["decode without the write"] = timed(
            lambda: tessarik.dask.decode(ddf).map_partitions(len).compute())
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus.txt"))
    parser.add_argument("--engine", choices=["spark", "dask"], help=argparse.SUPPRESS)
    parser.add_argument("--src", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.engine:  # one engine's run, in a process of its own
        run = run_spark if args.engine == "spark" else run_dask
        print(json.dumps(run(args.src, args.work, args.cores)))
        return

    import pyarrow as pa
    import pyarrow.parquet as pq

    vins = corpus_vins(args.corpus, args.rows)

    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "in")
        os.mkdir(src)
        per_file = -(-args.rows // args.files)
        for i in range(args.files):
            pq.write_table(pa.table({"vin": vins[i * per_file:(i + 1) * per_file]}),
                           os.path.join(src, f"part-{i:03}.parquet"))
        del vins

        env = dict(os.environ, TESSARIK_NUM_THREADS=str(args.cores))
        single = timed(lambda: subprocess.run(CLI + ["file", src, "-o", os.path.join(work, "cli.parquet")],
                                              check=True, stderr=subprocess.DEVNULL, env=env))
        engines = {}
        for engine in ("spark", "dask"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--engine", engine, "--src", src,
                                  "--work", work, "--cores", str(args.cores)],
                                 check=True, capture_output=True, text=True)
            engines[engine] = json.loads(out.stdout.strip().splitlines()[-1])

    rows = args.rows
    print(f"{rows:,} rows in {args.files} Parquet files, Parquet -> Parquet, every element column, "
          f"{args.cores} cores ({os.cpu_count()} CPUs on the machine)")
    print(f"  {'tessarik file':<34} {rows / single:>10,.0f} rows/s  {single:7.1f} s")
    for engine, label in (("spark", f"Spark local[{args.cores}]"), ("dask", f"Dask, {args.cores} workers")):
        figures = engines[engine]
        total = figures["start"] + figures["job"]
        print(f"  {label + ' (start + job)':<34} {rows / total:>10,.0f} rows/s  {total:7.1f} s"
              f"  = {total / single:.2f}x tessarik file")
        print(f"  {label + ' (job only)':<34} {rows / figures['job']:>10,.0f} rows/s  {figures['job']:7.1f} s"
              f"  = {figures['job'] / single:.2f}x tessarik file")
        for name, value in figures.items():
            if name == "partitions":
                print(f"      {name}: {value}")
            elif name != "job":
                print(f"      {name}: {value:.1f} s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Throughput of `tessarik file` against the bare `DecodeStream.to_parquet`.

    bench_cli.py [--rows 1000000] [--corpus bench/corpus.txt] [--repeat 1]

Builds a Parquet and a CSV input of --rows VINs by repeating the corpus
(bench/make_corpus.py writes it), then prints rows per second for the
in-process to_parquet and for the command line on each input and output
format. The command-line figures include starting the interpreter.
"""

from __future__ import annotations

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

import tessarik
from corpus_vins import corpus_vins

CLI = [shutil.which("tessarik")] if shutil.which("tessarik") else [sys.executable, "-m", "tessarik"]


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def cli(*args: str) -> None:
    subprocess.run(CLI + list(args), check=True, stderr=subprocess.DEVNULL)


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--corpus", default=os.path.join(here, "corpus.txt"))
    parser.add_argument("--repeat", type=int, default=1, help="runs per case; the best is shown")
    args = parser.parse_args()
    vins = corpus_vins(args.corpus, args.rows)

    with tempfile.TemporaryDirectory() as work:
        src_parquet = os.path.join(work, "in.parquet")
        src_csv = os.path.join(work, "in.csv")
        table = pa.table({"vin": vins})
        pq.write_table(table, src_parquet)
        pacsv.write_csv(table, src_csv)
        src_gz = src_csv + ".gz"
        with open(src_csv, "rb") as f, gzip.open(src_gz, "wb") as g:
            shutil.copyfileobj(f, g)
        out = lambda name: os.path.join(work, name)  # noqa: E731

        def piped() -> None:
            with open(src_csv, "rb") as f, open(out("g.csv"), "wb") as g:
                subprocess.run(CLI + ["file", "-", "-o", "-"], stdin=f, stdout=g, check=True,
                               stderr=subprocess.DEVNULL)

        cases = [
            ("to_parquet (in process)", "parquet -> parquet",
             lambda: tessarik.decode_stream(src_parquet).to_parquet(out("a.parquet"))),
            ("tessarik file", "parquet -> parquet", lambda: cli("file", src_parquet, "-o", out("b.parquet"))),
            ("tessarik file --progress", "parquet -> parquet",
             lambda: cli("file", src_parquet, "-o", out("c.parquet"), "--progress")),
            ("tessarik file", "csv -> parquet", lambda: cli("file", src_csv, "-o", out("d.parquet"))),
            ("tessarik file", "parquet -> csv", lambda: cli("file", src_parquet, "-o", out("e.csv"))),
            ("tessarik file", "csv.gz -> parquet", lambda: cli("file", src_gz, "-o", out("f.parquet"))),
            ("tessarik file - -o -", "csv -> csv (pipes)", piped),
        ]
        print(f"{args.rows:,} rows, {os.cpu_count()} CPUs, best of {args.repeat}")
        for name, formats, fn in cases:
            best = min(timed(fn) for _ in range(args.repeat))
            print(f"  {name:<26} {formats:<20} {args.rows / best:>12,.0f} rows/s  ({best:.2f} s)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Start-up cost of the command line: `tessarik decode VIN` as a whole
process against a bare `python -c pass` of the same interpreter.

    bench_startup.py [--runs 20] [--vin 1HGCM82633A004352] [--compare 'NAME=COMMAND ...']

Runs every case --runs times, interleaved so that load on the machine hits
them alike, and prints the median wall time and the median CPU time (user +
system of the process) of each, with its ratio to the bare interpreter. The
target is a ratio of at most 2 for `decode VIN`. --compare adds a command
of your own (split by spaces; e.g. an older checkout's `python -m tessarik`
run with its own PYTHONPATH) to the same table.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

CLI = [shutil.which("tessarik")] if shutil.which("tessarik") else [sys.executable, "-m", "tessarik"]


def once(command: list[str]) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of one run of `command`, output discarded."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(command)} exited {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--vin", default="1HGCM82633A004352")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=COMMAND")
    args = parser.parse_args()

    cases = {
        "python -c pass": [sys.executable, "-c", "pass"],
        "tessarik decode VIN (piped: JSON)": CLI + ["decode", args.vin],
        "tessarik decode --table VIN": CLI + ["decode", "--table", args.vin],
        "tessarik --version": CLI + ["--version"],
        "python -c 'import _tessarik'": [sys.executable, "-c", "import _tessarik"],
    }
    for spec in args.compare:
        name, _, command = spec.partition("=")
        cases[name] = command.split()
    for command in cases.values():
        once(command)  # warm the page cache
    walls: dict = {name: [] for name in cases}
    cpus: dict = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, command in cases.items():
            wall, cpu = once(command)
            walls[name].append(wall)
            cpus[name].append(cpu)

    base_wall = statistics.median(walls["python -c pass"])
    base_cpu = statistics.median(cpus["python -c pass"])
    print(f"{args.runs} runs each, interleaved; load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':40}{'wall ms':>9}{'x bare':>8}{'CPU ms':>9}{'x bare':>8}")
    for name in cases:
        wall, cpu = statistics.median(walls[name]), statistics.median(cpus[name])
        print(f"{name:40}{wall * 1e3:9.1f}{wall / base_wall:8.2f}{cpu * 1e3:9.1f}{cpu / base_cpu:8.2f}")


if __name__ == "__main__":
    main()

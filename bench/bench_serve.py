"""Throughput of `tessarik serve` under wrk: requests/s, VINs/s, p50/p99
latency and errors, for single-VIN DecodeVinValues requests, for
DecodeVINValuesBatch posts of 1,000 VINs each, and for the lookup endpoints
(GetModelsForMakeYear answering 40 to 60 models, DecodeWMI,
GetVehicleTypesForMakeId).

Starts the server on a free loopback port, loads it with wrk (Debian's
`wrk`; tools/setup.sh installs it) and stops it with SIGTERM. VINs come from
bench/corpus.txt, URL-encoded. wrk runs on the same machine and takes CPU
from the server: on a small or shared machine the figures are a floor.

    python bench/bench_serve.py [--workers N] [--connections 32] [--seconds 10]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus.txt")
SINGLE_PATHS = 2000
BATCH_BODIES = 8


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _single_script(vins):
    return _paths_script(["/api/vehicles/DecodeVinValues/" + quote(v, safe="") for v in vins])


def _paths_script(paths):
    listed = ",\n".join(_lua_string(p) for p in paths)
    return f"""
local paths = {{
{listed}
}}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
"""


def _batch_script(bodies):
    # Bodies are already form-encoded, so they hold no quote or backslash.
    listed = ",\n".join(_lua_string(b) for b in bodies)
    return f"""
local bodies = {{
{listed}
}}
local i = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
request = function()
  i = i % #bodies + 1
  return wrk.format(nil, "/api/vehicles/DecodeVINValuesBatch/", nil, bodies[i])
end
"""


def _run_wrk(url, script, connections, seconds, threads):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(script)
        path = f.name
    try:
        out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
                              "--timeout", "30s", "-s", path, url],
                             capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(path)
    return out


def _cpu_seconds(root):
    """User plus system CPU seconds of a process and its children so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields[1] is the parent pid; [11] and [12] are utime and stime.
        if int(entry) == root or int(fields[1]) == root:
            total += int(fields[11]) + int(fields[12])
    return total / ticks


def _millis(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def _figures(out):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = _millis(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = _millis(re.search(r"\s99%\s+(\S+)", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = (int(non_2xx.group(1)) if non_2xx else 0) + (
        sum(int(g) for g in socket_errors.groups()) if socket_errors else 0)
    return rps, p50, p99, errors


def _lookup_paths():
    """GET paths of the lookup runs, from the companion of the archive in use."""
    from tessarik import lookups

    found, why = lookups.load()
    if found is None:
        sys.exit(f"bench_serve: {why}")
    fifty = []
    for make in sorted(found.models_of_make, key=lambda m: -len(found.models_of_make[m])):
        name = found.makes[make]
        for year in range(2010, 2025):
            rows = found.models_for_make_year(f"make/{name}/modelyear/{year}", {})[1]
            if 40 <= len(rows) <= 60 and "/" not in name:
                fifty.append(f"/api/vehicles/GetModelsForMakeYear/make/{quote(name, safe='')}/modelyear/{year}")
        if len(fifty) >= 20:
            break
    wmis = [f"/api/vehicles/DecodeWMI/{quote(w[1], safe='')}" for w in found.wmis[:2000]]
    makes = [f"/api/vehicles/GetVehicleTypesForMakeId/{m}" for m in found.make_ids[:2000]]
    return [("GetModelsForMakeYear (40-60 rows)", fifty), ("DecodeWMI", wmis),
            ("GetVehicleTypesForMakeId", makes)]


def main():
    cpus = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=cpus, help="server processes (default: one per CPU)")
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--batch-connections", type=int, default=4)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--wrk-threads", type=int, default=min(2, cpus))
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("bench_serve: wrk is not installed (apt-get install wrk)")

    with open(CORPUS, encoding="utf-8") as f:
        corpus = [line.rstrip("\n") for line in f if line.strip()]
    singles = corpus[:SINGLE_PATHS]
    bodies = ["DATA=" + quote(";".join(corpus[(k * 1000) % len(corpus):][:1000]), safe="")
              for k in range(BATCH_BODIES)]

    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    log = tempfile.TemporaryFile()
    server = subprocess.Popen([sys.executable, "-m", "tessarik", "serve", "--port", str(port),
                               "--workers", str(args.workers)], stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(url + "/healthz", timeout=2).read()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    sys.exit("bench_serve: the server did not start")
                time.sleep(0.2)
        # Warm every worker's caches before measuring.
        _run_wrk(url, _single_script(singles), args.connections, 2, args.wrk_threads)

        print(f"tessarik serve, {args.workers} worker(s), {cpus} CPU(s), wrk {args.wrk_threads} thread(s), "
              f"{args.seconds} s per run")
        print(f"{'endpoint':<34} {'conns':>5} {'req/s':>9} {'VINs/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'errors':>6} {'server CPU us/VIN':>17} {'idle est. VINs/s':>16}")
        runs = [("DecodeVinValues (1 VIN)", _single_script(singles), args.connections, 1),
                ("DecodeVINValuesBatch (1,000 VINs)", _batch_script(bodies), args.batch_connections, 1000)]
        runs += [(label, _paths_script(paths), args.connections, 1) for label, paths in _lookup_paths()]
        for label, script, connections, per_request in runs:
            cpu0 = _cpu_seconds(server.pid)
            out = _run_wrk(url, script, connections, args.seconds, args.wrk_threads)
            cpu = _cpu_seconds(server.pid) - cpu0
            rps, p50, p99, errors = _figures(out)
            vins = rps * per_request * args.seconds
            # What the server's own CPU time implies for a machine whose CPUs
            # serve it alone (wrk and other jobs elsewhere).
            per_vin = cpu / vins * 1e6 if vins else float("nan")
            print(f"{label:<34} {connections:>5} {rps:>9.0f} {rps * per_request:>9.0f} {p50:>8.2f} "
                  f"{p99:>8.2f} {errors:>6} {per_vin:>17.1f} {cpus / per_vin * 1e6:>16.0f}")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Mutation fuzz of the run-time archive (TESSARIK_ARCHIVE).

    fuzz_archive.py ARCHIVE [--mutations N] [--jobs J] [--seed S] [--timeout T]

Each mutation changes one field of the archive: a header byte range, a root
vector's offset or count, a field of one row of any table (ids, string ids,
flags, timestamps, padding), a string-pool boundary or text byte, or a cover
VIN. Every mutation runs twice, each in a subprocess of its own that decodes
with the mutant: once with the header's SHA-256 rewritten to match the
mutated body, once with the digest zeroed, so that the structural checks
are what stands between the mutant and the decoder. A sample of mutants
keeps the original digest, which the digest check alone must refuse.

Prints the counts per outcome: signal (the process died of one), hang (no
answer within the timeout), refused (ValueError naming the file at open),
panic (a broken invariant reported as such), loaded (decoded). A signal or
a hang is a fault; the script exits non-zero when it sees one. Not a test:
it takes minutes and is run by hand. Every mutant is written to a temporary
directory before the runs start (about 2.1 times the archive's size per
mutation), and each is removed once it has run.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

# Row layouts: root field -> (table, row bytes, [(field, offset, format)]).
ROWS = {
    2: ("wmis", 40, [("id", 0, "i"), ("code", 4, "I"), ("manufacturer_id", 8, "i"), ("make_id", 12, "i"),
                     ("vehicle_type_id", 16, "i"), ("truck_type_id", 20, "i"), ("published_on", 24, "q"),
                     ("created_on", 32, "q")]),
    3: ("wmi_schemas", 20, [("id", 0, "i"), ("wmi_id", 4, "i"), ("vin_schema_id", 8, "i"),
                            ("year_from", 12, "i"), ("year_to", 16, "i")]),
    4: ("vin_schemas", 8, [("id", 0, "i"), ("to_be_qced", 4, "B"), ("pad", 5, "B")]),
    5: ("patterns", 40, [("id", 0, "i"), ("vin_schema_id", 4, "i"), ("keys", 8, "I"), ("regex", 12, "I"),
                         ("element_id", 16, "i"), ("attribute_id", 20, "I"), ("created_on", 24, "q"),
                         ("specificity", 32, "B"), ("has_class", 33, "B"), ("pad", 34, "B")]),
    6: ("elements", 36, [("id", 0, "i"), ("name", 4, "I"), ("code", 8, "I"), ("is_private", 12, "B"),
                         ("group_name", 16, "I"), ("data_type", 20, "I"), ("decode", 24, "I"),
                         ("decoded", 28, "B"), ("weight", 32, "i")]),
    7: ("make_models", 8, [("make_id", 0, "i"), ("model_id", 4, "i")]),
    8: ("wmi_makes", 8, [("wmi_id", 0, "i"), ("make_id", 4, "i")]),
    9: ("engine_models", 8, [("id", 0, "i"), ("name", 4, "I")]),
    10: ("engine_patterns", 24, [("id", 0, "i"), ("engine_model_id", 4, "i"), ("element_id", 8, "i"),
                                 ("attribute_id", 12, "I"), ("created_on", 16, "q")]),
    11: ("defaults", 32, [("id", 0, "i"), ("element_id", 4, "i"), ("vehicle_type_id", 8, "i"),
                          ("default_value", 12, "I"), ("active", 16, "B"), ("created_on", 24, "q")]),
    12: ("vin_exceptions", 8, [("vin", 0, "I"), ("check_digit", 4, "B")]),
    13: ("conversions", 16, [("id", 0, "i"), ("from_element_id", 4, "i"), ("to_element_id", 8, "i"),
                             ("formula", 12, "I")]),
    14: ("lookups", 12, [("table", 0, "H"), ("pad", 2, "H"), ("id", 4, "i"), ("name", 8, "I")]),
    15: ("cover_vins", 8, [("word", 0, "I"), ("offset", 4, "i"), ("byte0", 0, "B")]),
    16: ("vspec_schemas", 16, [("id", 0, "i"), ("make_id", 4, "i"), ("vehicle_type_id", 8, "i"),
                               ("to_be_qced", 12, "B")]),
    17: ("vspec_schema_patterns", 8, [("id", 0, "i"), ("vspec_schema_id", 4, "i")]),
    18: ("vspec_patterns", 32, [("id", 0, "i"), ("vspec_schema_pattern_id", 4, "i"), ("is_key", 8, "B"),
                                ("element_id", 12, "i"), ("attribute_id", 16, "I"), ("reserved", 20, "I"),
                                ("created_on", 24, "q")]),
    19: ("vspec_schema_models", 8, [("vspec_schema_id", 0, "i"), ("model_id", 4, "i")]),
    20: ("vspec_schema_years", 8, [("vspec_schema_id", 0, "i"), ("year", 4, "i")]),
}
ROOT_NAMES = ["string_bytes", "string_offsets"] + [ROWS[k][0] for k in range(2, 21)] + ["reserved"]

# What the child does with the mutant: every entry point that reads tables.
CHILD = r"""
import hashlib, json, sys
def report(outcome, **more):
    print(json.dumps({"outcome": outcome, **more}))
try:
    import _tessarik
    vins = sys.argv[1:]
    refused = None
    try:
        _tessarik.elements()
    except ValueError as e:
        if "TESSARIK_ARCHIVE=" not in str(e):
            raise
        refused = str(e)[:300]
    if refused is None:
        vins = vins + list(_tessarik.cover_vins())
        out = [_tessarik.decode(v, full=True) for v in vins]
        out.append(_tessarik.decode_batch(vins, full=False))
        out.append(_tessarik.decode_batch_json(vins, full=True))
        out.append([_tessarik.decode(v, year=2015) for v in vins[:3]])
        out.append(_tessarik.multi_valued())
        for gen in (lambda: _tessarik.generate(20, seed=1), _tessarik.seeded, _tessarik.pairwise):
            try:
                out.append(gen())
            except ValueError as e:  # nothing to generate from is the caller's problem
                out.append(str(e))
        digest = hashlib.sha256(json.dumps(out, sort_keys=True, default=str).encode()).hexdigest()
except BaseException as e:
    report("panic" if type(e).__name__ == "PanicException" else "error", why=f"{type(e).__name__}: {str(e)[:300]}")
else:
    if refused is None:
        report("loaded", digest=digest)
    else:
        report("refused", why=refused)
"""

VINS = ["1HGCM82633A004352", "5YJSA1E26HF000337", "1FTFW1ET5DFC10312", "JH4KA7561PC008269",
        "WVWZZZ1JZXW000001", "3VWFE21C04M000001", "1G1YY22G965104404", "KNDJP3A57H7000001"]

INTERESTING_32 = [0, 1, -1, 2, 7, 8, 64, 255, 256, 65535, 65536, 2**31 - 1, -2**31, 10**6, -10**6]


def vectors(blob: bytes) -> list:
    root = len(blob) - 176
    out = []
    for k in range(22):
        at = root + 8 * k
        rel, count = struct.unpack_from("<iI", blob, at)
        out.append((at, at + rel, count))
    return out


def mutate(blob: bytearray, rng: random.Random) -> str:
    vecs = vectors(blob)
    kind = rng.choice(["header", "root", "row", "row", "row", "row", "pool_offsets", "pool_bytes"])
    if kind == "header":
        at = rng.choice([0, 4, 8, 9, 12, 46, 48, 56, rng.randrange(64)])
        width = rng.choice([1, 4])
        blob[at:at + width] = rng.randbytes(width)
        return f"header byte {at}+{width}"
    if kind == "root":
        k = rng.randrange(22)
        at, _, count = vecs[k]
        part = rng.choice(["offset", "count"])
        at += 0 if part == "offset" else 4
        old = struct.unpack_from("<i", blob, at)[0]
        new = rng.choice([old + rng.choice([-8, -4, -1, 1, 4, 8, 40, 4096]), rng.choice(INTERESTING_32),
                          rng.randrange(-2**31, 2**31)])
        struct.pack_into("<I", blob, at, new & 0xFFFFFFFF)
        return f"root {ROOT_NAMES[k]}.{part} {old} -> {new}"
    if kind == "pool_offsets":
        _, start, count = vecs[1]
        if count == 0:
            return "noop"
        i = rng.randrange(count)
        at = start + 4 * i
        old = struct.unpack_from("<I", blob, at)[0]
        new = rng.choice([old + rng.choice([-1, 1, 1000]), rng.choice([0, 2**32 - 1, 2**31]),
                          rng.randrange(2**32)]) & 0xFFFFFFFF
        struct.pack_into("<I", blob, at, new)
        return f"string_offsets[{i}] {old} -> {new}"
    if kind == "pool_bytes":
        _, start, count = vecs[0]
        if count == 0:
            return "noop"
        i = rng.randrange(count)
        blob[start + i] = rng.choice([0, 0x28, 0x5B, 0x5D, 0x2A, 0x7C, 0x80, 0xFF, rng.randrange(256)])
        return f"string_bytes[{i}]"
    tables = [k for k in ROWS if vecs[k][2] > 0]
    k = rng.choice(tables)
    name, row_bytes, fields = ROWS[k]
    _, start, count = vecs[k]
    i = rng.randrange(count)
    field, off, fmt = rng.choice(fields)
    at = start + i * row_bytes + off
    if at + struct.calcsize(fmt) > len(blob) - 176 or at < 64:
        return "noop"
    old = struct.unpack_from("<" + fmt, blob, at)[0]
    how = rng.choice(["interesting", "step", "random", "neighbour", "swap"])
    width = struct.calcsize(fmt)
    lo, hi = (0, 2**(8 * width) - 1) if fmt.isupper() else (-2**(8 * width - 1), 2**(8 * width - 1) - 1)
    if how == "interesting":
        new = rng.choice(INTERESTING_32 + [lo, hi])
    elif how == "step":
        new = old + rng.choice([-2, -1, 1, 2, count, -count])
    elif how == "random":
        new = rng.randint(lo, hi)
    else:
        j = rng.randrange(count)
        other = start + j * row_bytes + off
        new = struct.unpack_from("<" + fmt, blob, other)[0]
        if how == "swap":
            struct.pack_into("<" + fmt, blob, other, old)
    new = min(max(new, lo), hi)
    struct.pack_into("<" + fmt, blob, at, new)
    return f"{name}[{i}].{field} {old} -> {new} ({how})"


def run_one(path: str, timeout: float) -> dict:
    env = {**os.environ, "TESSARIK_ARCHIVE": path, "TESSARIK_NUM_THREADS": "1"}
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, *VINS], capture_output=True, text=True,
                           env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"outcome": "hang"}
    finally:
        os.unlink(path)
    if r.returncode < 0:
        return {"outcome": "signal", "why": f"signal {-r.returncode}: {r.stderr[-500:]}"}
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"outcome": "error", "why": f"exit {r.returncode}: {r.stderr[-500:]}"}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("archive")
    ap.add_argument("--mutations", type=int, default=2500)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--keep-digest-every", type=int, default=10,
                    help="also run every Nth mutation with its original digest")
    args = ap.parse_args()
    original = open(args.archive, "rb").read()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="tessarik-fuzz-")
    baseline = run_one(_write(work, "baseline", original), args.timeout)
    print("baseline:", baseline["outcome"], flush=True)

    jobs = []
    for n in range(args.mutations):
        blob = bytearray(original)
        what = mutate(blob, rng)
        if what == "noop" or bytes(blob) == original:
            continue
        redigested = bytearray(blob)
        redigested[14:46] = hashlib.sha256(bytes(blob[64:])).digest()
        zeroed = bytearray(blob)
        zeroed[14:46] = bytes(32)
        jobs.append((what, "digest rewritten", _write(work, f"{n}-r", redigested)))
        jobs.append((what, "digest zeroed", _write(work, f"{n}-z", zeroed)))
        if n % args.keep_digest_every == 0:
            jobs.append((what, "digest kept", _write(work, f"{n}-k", blob)))

    counts = collections.Counter()
    faults = []
    changed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(run_one, path, args.timeout): (what, variant) for what, variant, path in jobs}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            what, variant = futures[future]
            got = future.result()
            counts[(variant, got["outcome"])] += 1
            if got["outcome"] in ("signal", "hang", "error") or (variant == "digest kept"
                                                                  and got["outcome"] == "loaded"):
                faults.append((what, variant, got))
                print("NOTE" if got["outcome"] == "loaded" else "FAULT", variant, what, got, flush=True)
            if got["outcome"] == "loaded" and got["digest"] != baseline.get("digest"):
                changed += 1
            if done % 500 == 0:
                print(f"{done}/{len(jobs)}", dict(counts), flush=True)
    os.rmdir(work)

    print(f"\n{len(jobs)} mutants ({args.mutations} mutations, seed {args.seed}) of {args.archive}")
    for variant in ("digest rewritten", "digest zeroed", "digest kept"):
        row = {o: counts[(variant, o)] for o in ("signal", "hang", "refused", "panic", "error", "loaded")}
        print(f"  {variant:17s} " + "  ".join(f"{o} {n}" for o, n in row.items()))
    print(f"  loaded mutants whose decodes differ from the original's: {changed}")
    return 1 if any(got["outcome"] in ("signal", "hang") for _, _, got in faults) else 0


def _write(work: str, name: str, data) -> str:
    path = os.path.join(work, name + ".tessarik")
    with open(path, "wb") as f:
        f.write(data)
    return path


if __name__ == "__main__":
    sys.exit(main())

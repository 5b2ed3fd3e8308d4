#!/usr/bin/env python3
"""Write the benchmark VIN corpus: synthetic VINs derived from vPIC tables.

    make_corpus.py [--db vpic-lite.sqlite[.gz]] [--count 20000] [--seed 2003]
                   [-o bench/corpus.txt]

The corpus is deterministic for a given database, count and seed. Most VINs
look like real traffic: a published WMI, a model-year code inside the range of
one of its VIN schemas, positions 4-8 and 10-17 built to satisfy one of that
schema's pattern keys, and a valid check digit. They are drawn mainly from
Model patterns, so large manufacturers (with large schemas) dominate as they
do on the road; a share is drawn uniformly over WMIs to cover the long tail
of small manufacturers, and a few percent are noise (typos, wrong check
digits, unknown WMIs, bad lengths, lower case, stray blanks).
"""

from __future__ import annotations

import argparse
import gzip
import os
import random
import shutil
import sqlite3
import sys
import tempfile
from collections import defaultdict

ALPHABET = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789"
LETTERS = "ABCDEFGHJKLMNPRSTUVWXYZ"
DIGITS = "0123456789"
YEAR_CODES = "ABCDEFGHJKLMNPRSTVWXY123456789"  # 1980 + i, cycling every 30
LAST_YEAR = 2026

VALUES = {**{d: int(d) for d in DIGITS},
          **dict(zip(LETTERS, [1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 7, 9,
                               2, 3, 4, 5, 6, 7, 8, 9]))}
WEIGHTS = [8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2]

SHARE_MODEL = 0.80   # drawn from a random Model pattern
SHARE_WMI = 0.15     # drawn from a random WMI
# the rest is noise

DEFAULT_DB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                          "..", "shared", "data", "vpic-lite.sqlite.gz")


def check_digit(vin: str) -> str:
    total = sum(WEIGHTS[i] * VALUES.get(c, 0) for i, c in enumerate(vin))
    r = total % 11
    return "X" if r == 10 else str(r)


def key_elements(key: str) -> list[str]:
    """One entry per VIN-key position: '*', '_', '#', a literal or '[...]'."""
    out, i = [], 0
    while i < len(key):
        if key[i] == "[":
            j = key.find("]", i)
            j = len(key) - 1 if j < 0 else j
            out.append(key[i:j + 1])
            i = j + 1
        else:
            out.append(key[i])
            i += 1
    return out


def class_members(cls: str) -> list[str]:
    body, members, i = cls[1:-1], [], 0
    while i < len(body):
        if i + 2 < len(body) and body[i + 1] == "-":
            members += [chr(c) for c in range(ord(body[i]), ord(body[i + 2]) + 1)]
            i += 3
        else:
            members.append(body[i])
            i += 1
    return members


def free_char(rng: random.Random, pos: int) -> str:
    """A plausible character for VIN position `pos` (1-based)."""
    if pos >= 13:
        return rng.choice(DIGITS)
    if pos == 12:
        return rng.choice(DIGITS) if rng.random() < 0.7 else rng.choice(LETTERS)
    return rng.choice(ALPHABET)


def year_code(year: int) -> str:
    return YEAR_CODES[(year - 1980) % 30]


def build_vin(rng: random.Random, wmi: str, key: str, year: int) -> str:
    vin = [""] * 17
    vin[0:3] = wmi[:3]
    fixed = set()
    # VIN-key index k addresses positions 4-8 (k 0-4), '|' (k 5), 10-17 (k 6+).
    for k, el in enumerate(key_elements(key)):
        if k == 5 or k > 13:
            continue
        idx = 3 + k
        pos = idx + 1
        if el in "*_":
            continue
        if el == "#":
            vin[idx] = rng.choice(DIGITS)
        elif el.startswith("["):
            members = class_members(el)
            usable = [c for c in members if c in ALPHABET] or members
            if not usable:
                continue
            vin[idx] = rng.choice(usable)
        else:
            vin[idx] = el
        fixed.add(pos)
    for i in range(17):
        if not vin[i]:
            vin[i] = free_char(rng, i + 1)
    if 10 not in fixed:
        vin[9] = year_code(year)
    if len(wmi) == 6:
        vin[11:14] = wmi[3:6]
    vin[8] = "0"
    text = "".join(vin)
    return text[:8] + check_digit(text) + text[9:]


def add_noise(rng: random.Random, vin: str, wmis: list[str]) -> str:
    kind = rng.randrange(7)
    chars = list(vin)
    if kind == 0:                      # wrong check digit
        chars[8] = rng.choice([c for c in DIGITS + "X" if c != vin[8]])
    elif kind == 1:                    # a typo: I, O or Q somewhere
        chars[rng.randrange(3, 17)] = rng.choice("IOQ")
    elif kind == 2:                    # unknown WMI
        chars[0:3] = "Q" + rng.choice(DIGITS) + rng.choice(LETTERS)
    elif kind == 3:                    # truncated or padded
        return vin[:rng.randrange(5, 17)] if rng.random() < 0.5 else vin + rng.choice(ALPHABET)
    elif kind == 4:                    # as typed: lower case, blanks around
        return "  " + vin.lower() + " "
    elif kind == 5:                    # two characters swapped
        i = rng.randrange(3, 16)
        chars[i], chars[i + 1] = chars[i + 1], chars[i]
    else:                              # the WMI of another manufacturer
        chars[0:3] = rng.choice(wmis)[:3]
    return "".join(chars)


def open_db(path: str) -> tuple[sqlite3.Connection, str | None]:
    if not path.endswith(".gz"):
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True), None
    fd, tmp = tempfile.mkstemp(suffix=".sqlite")
    with os.fdopen(fd, "wb") as out, gzip.open(path, "rb") as src:
        shutil.copyfileobj(src, out)
    return sqlite3.connect(tmp), tmp


def load(conn: sqlite3.Connection):
    """Published WMIs with their schema links, and the pattern keys."""
    links = defaultdict(list)   # schema -> [(wmi, year_from, year_to)]
    wmi_links = defaultdict(list)
    for code, schema, y0, y1 in conn.execute(
            "SELECT w.Wmi, ws.VinSchemaId, ws.YearFrom, ws.YearTo "
            "FROM Wmi w JOIN Wmi_VinSchema ws ON ws.WmiId = w.Id "
            "WHERE w.PublicAvailabilityDate IS NOT NULL ORDER BY ws.Id"):
        y1 = min(y1 if y1 is not None else LAST_YEAR, LAST_YEAR)
        if y0 > y1:
            continue
        links[schema].append((code, y0, y1))
        wmi_links[code].append((schema, y0, y1))
    keys = defaultdict(list)    # schema -> [keys]
    model_keys = []             # (schema, keys) of Model patterns
    for schema, key, element in conn.execute(
            "SELECT VinSchemaId, Keys, ElementId FROM Pattern ORDER BY Id"):
        if schema not in links:
            continue
        keys[schema].append(key)
        if element == 28:
            model_keys.append((schema, key))
    return links, wmi_links, keys, model_keys


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--db", default=DEFAULT_DB,
                    help="vPIC SQLite export, plain or gzipped")
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=2003)
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args(argv)
    if not os.path.exists(args.db):
        print(f"make_corpus: {args.db}: no such file", file=sys.stderr)
        return 2

    conn, tmp = open_db(args.db)
    try:
        links, wmi_links, keys, model_keys = load(conn)
    finally:
        conn.close()
        if tmp:
            os.unlink(tmp)

    rng = random.Random(args.seed)
    wmis = sorted(wmi_links)
    vins = []
    while len(vins) < args.count:
        r = rng.random()
        if r < SHARE_MODEL or r >= SHARE_MODEL + SHARE_WMI:
            schema, key = rng.choice(model_keys)
            wmi, y0, y1 = rng.choice(links[schema])
        else:
            wmi = rng.choice(wmis)
            schema, y0, y1 = rng.choice(wmi_links[wmi])
            if not keys[schema]:
                continue
            key = rng.choice(keys[schema])
        vin = build_vin(rng, wmi, key, rng.randint(y0, y1))
        if r >= SHARE_MODEL + SHARE_WMI:
            vin = add_noise(rng, vin, wmis)
        vins.append(vin)

    out = sys.stdout if args.output == "-" else open(args.output, "w", newline="\n")
    with out:
        for vin in vins:
            out.write(vin + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

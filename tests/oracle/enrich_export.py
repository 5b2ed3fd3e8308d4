"""Write a copy of a vPIC export with synthetic rows in the tables it lacks.

The lite export has no default values, VIN exceptions, vehicle-spec tables or
ErrorCode table, and none of its class keys leave the fast matcher form, so a
decoder built from it never runs those paths. This copy adds rows aimed at the
VINs of a corpus (decoded once with the reference decoder to learn their
makes, models and vehicle types), so that a module built over it can be
compared with the reference on those paths:

    python tests/oracle/enrich_export.py ../shared/data/vpic-lite.sqlite.gz /tmp/enriched.sqlite
    python tools/build_archive.py /tmp/enriched.sqlite -o /tmp/enriched.tessarik
    TESSARIK_DATA=/tmp/enriched.tessarik cmake -S . -B build-enriched -G Ninja && cmake --build build-enriched
    PYTHONPATH=build-enriched python tests/oracle/vpic_oracle.py --export /tmp/enriched.sqlite \\
        --corpus /tmp/enriched.sqlite.vins --compare 0 --mutate

The VINs the rows were made for are written next to the output (".vins").
"""

from __future__ import annotations

import argparse
import random
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vpic_oracle as vo  # noqa: E402

STAMP_OLD = "2016-05-01 08:00:00"
STAMP_MID = "2019-02-03 04:05:06.700000"
STAMP_NEW = "2024-11-30T23:59:59.999Z"


def _corpus(path: Path) -> list:
    return [line.strip() for line in path.read_text().splitlines() if line.strip()]


def _decoded(oracle: vo.VpicOracle, vins: list) -> list:
    """(vin, wmi, year, vehicle type id, model id, {element: attribute}) of VINs with a model."""
    now, cy = vo.clock_now()
    out = []
    for vin in vins:
        r = oracle.decode_full(vin, now, cy)
        attrs: dict = {}
        for e in r["elements"]:
            attrs.setdefault(e["element_id"], e["attribute_id"])
        vt, model = vo.parse_i32(attrs.get(39, "")), vo.parse_i32(attrs.get(28, ""))
        if vt is not None and model is not None and r["model_year"] is not None:
            out.append((vin, r["wmi"], r["model_year"], vt, model, attrs, set(r["error_codes"]) <= {0, 14}))
    return out


def enrich(src: Path, dst: Path, corpus: Path, seed: int = 8) -> list:
    rng = random.Random(seed)
    oracle = vo.VpicOracle(src)
    conn = sqlite3.connect(":memory:")
    oracle._ex.conn.backup(conn)
    conn.execute("DROP INDEX IF EXISTS oracle_pattern_schema")
    vins = _corpus(corpus)
    picked = _decoded(oracle, vins[::25])
    rng.shuffle(picked)
    chosen_vins: list = []

    conn.executescript("""
        CREATE TABLE DefaultValue (Id INTEGER, ElementId INTEGER, VehicleTypeId INTEGER,
          DefaultValue TEXT, IsActive INTEGER, CreatedOn TEXT, UpdatedOn TEXT);
        CREATE TABLE VinException (VIN TEXT, CheckDigit INTEGER);
        CREATE TABLE VehicleSpecSchema (Id INTEGER, MakeId INTEGER, VehicleTypeId INTEGER, TobeQCed INTEGER);
        CREATE TABLE VSpecSchemaPattern (Id INTEGER, SchemaId INTEGER);
        CREATE TABLE VehicleSpecPattern (Id INTEGER, VSpecSchemaPatternId INTEGER, IsKey INTEGER,
          ElementId INTEGER, AttributeId TEXT, CreatedOn TEXT, UpdatedOn TEXT);
        CREATE TABLE VehicleSpecSchema_Model (VehicleSpecSchemaId INTEGER, ModelId INTEGER);
        CREATE TABLE VehicleSpecSchema_Year (VehicleSpecSchemaId INTEGER, Year INTEGER);
        CREATE TABLE ErrorCode (Id INTEGER, Name TEXT);
    """)

    # Defaults: lookup "0" (Not Applicable), plain values, an inactive row, two
    # rows for one element, an element without a row, and elements most decodes fill.
    defaults = [
        (15, "0", 1, None), (36, "1", 1, STAMP_MID), (14, "4", 1, None), (33, "0", 1, None),
        (5, "0", 1, None), (114, "default note", 1, None), (38, "inactive trim", 0, None),
        (40, "2", 1, None), (40, "3", 1, STAMP_NEW), (86, "0", 1, None), (999, "0", 1, None),
        (86, "1", 1, None), (63, "0", 1, None),
    ]
    rid = 1
    for vt in (1, 2, 3, 5, 6, 7, 9, 10, 13):
        for el, value, active, updated in defaults:
            conn.execute("INSERT INTO DefaultValue VALUES (?,?,?,?,?,?,?)",
                         (rid, el, vt, value, active, STAMP_OLD, updated))
            rid += 1

    # VIN exceptions: wrong check digits made valid, a flag that is clear, and
    # a VIN listed twice (the first row decides).
    # Clean VINs first, so that the exemption also shows in the code-0 text.
    picked.sort(key=lambda p: not p[6])
    for i, (vin, *_rest) in enumerate(picked[:30]):
        wrong = vin[:8] + ("0" if vin[8] != "0" else "1") + vin[9:]
        flag = 0 if i % 5 == 4 else 1
        conn.execute("INSERT INTO VinException VALUES (?,?)", (wrong, flag))
        if i % 7 == 3:
            conn.execute("INSERT INTO VinException VALUES (?,?)", (wrong, 1 - flag))
        chosen_vins += [wrong, vin]

    # Vehicle specs, one schema per picked vehicle, with patterns that pass,
    # fail on a key, tie on dates, or have no key rows.
    sid = spid = pid = 1
    for n, (vin, wmi, year, vt, model, attrs, _clean) in enumerate(picked[30:110]):
        chosen_vins.append(vin)
        makes = oracle.makes_by_model.get(model) or sorted(
            {m for w in oracle.wmis_by_code.get(wmi, ()) for m in oracle.makes_by_wmi.get(w.id, ())})
        wmi_makes = sorted({m for w in oracle.wmis_by_code.get(wmi, ())
                            for m in oracle.makes_by_wmi.get(w.id, ())})
        make = rng.choice(wmi_makes) if wmi_makes else (makes[0] if makes else 0)
        qc = 1 if n % 11 == 10 else 0
        conn.execute("INSERT INTO VehicleSpecSchema VALUES (?,?,?,?)",
                     (sid, make, vt if n % 13 != 12 else vt + 1, qc))
        if n % 17 != 16:
            conn.execute("INSERT INTO VehicleSpecSchema_Model VALUES (?,?)", (sid, model))
        conn.execute("INSERT INTO VehicleSpecSchema_Model VALUES (?,?)", (sid, model + 1))
        kind = n % 4
        if kind == 1:
            conn.execute("INSERT INTO VehicleSpecSchema_Year VALUES (?,?)", (sid, year))
        elif kind == 2:
            conn.execute("INSERT INTO VehicleSpecSchema_Year VALUES (?,?)", (sid, year + 1))
        elif kind == 3:
            conn.execute("INSERT INTO VehicleSpecSchema_Year VALUES (?,?)", (sid, year - 30))
            conn.execute("INSERT INTO VehicleSpecSchema_Year VALUES (?,?)", (sid, year))

        text_el = next((e for e in (38, 34, 31, 77, 109, 110) if e in attrs and attrs[e]), None)
        patterns = [
            # passes: the model key, values for filled and unfilled elements
            [(1, 28, str(model), STAMP_OLD), (0, 1, "vs battery", STAMP_OLD), (0, 114, "vs note", STAMP_MID),
             (0, 38, "VS trim A", STAMP_MID), (0, 14, "2", STAMP_OLD), (0, 15, "1", STAMP_OLD),
             (0, 9, "6", STAMP_OLD), (0, 36, "2", STAMP_MID)],
            # passes too; ties with the first on element 38, larger id wins
            [(1, 28, str(model), STAMP_OLD), (1, 39, str(vt), STAMP_OLD), (0, 38, "VS trim B", STAMP_MID),
             (0, 40, "5", STAMP_NEW), (0, 114, "vs note 2", STAMP_OLD)],
            # a key that matches nothing
            [(1, 28, "999999", STAMP_OLD), (0, 61, "9", STAMP_NEW)],
            # two key rows on the same item
            [(1, 28, str(model), STAMP_OLD), (1, 28, str(model), STAMP_OLD), (0, 61, "8", STAMP_NEW)],
            # no key rows at all
            [(0, 61, "7", STAMP_NEW), (0, 121, "restraint", STAMP_NEW)],
        ]
        if text_el is not None:
            value = attrs[text_el]
            flipped = value.swapcase() if n % 2 else value.lower()
            patterns.append([(1, text_el, flipped, STAMP_OLD), (0, 181, "3", STAMP_MID),
                             (0, 38, "VS trim C", STAMP_NEW)])
            patterns.append([(1, text_el, value + "x", STAMP_OLD), (0, 182, "4", STAMP_MID)])
        for rows in patterns:
            conn.execute("INSERT INTO VSpecSchemaPattern VALUES (?,?)", (spid, sid))
            for is_key, el, attr, stamp in rows:
                conn.execute("INSERT INTO VehicleSpecPattern VALUES (?,?,?,?,?,?,?)",
                             (pid, spid, is_key, el, attr, stamp, None))
                pid += 1
            spid += 1
        sid += 1

    # Error texts as a real ErrorCode table: blanks to trim, and code 14 missing.
    for code, text in vo.BUILTIN_ERROR_TEXTS.items():
        if code != 14:
            conn.execute("INSERT INTO ErrorCode VALUES (?,?)", (code, "  " + text + "\n" if code % 2 else text))

    # Odd keys on the schemas of a few WMIs: negated and reversed classes, a
    # literal '_' and '\' inside class keys, lower case, digits masks, and an
    # engine model written with blanks and mixed case.
    odd = [("*[^A]", 114, "negated class"), ("[C-A]", 114, "reversed range"),
           ("*_[AB]", 114, "literal underscore"), ("[A-Z]**\\", 114, "trailing backslash"),
           ("*[ab]", 114, "lower class"), ("**x", 129, "lower plain"), ("[0-9A-Z]##", 129, "digits"),
           ("**[A-", 129, "unclosed"), ("[-A-C]", 129, "leading dash"),
           ("****[A-Z0-9]|[A-Y1-9]", 18, " 3306 ")]
    next_id = conn.execute("SELECT MAX(Id) FROM Pattern").fetchone()[0] + 1
    wmis = []
    for vin, wmi, *_ in picked[110:]:
        if wmi not in wmis:
            wmis.append(wmi)
            chosen_vins.append(vin)
        if len(wmis) == 6:
            break
    for wmi in wmis:
        for w in oracle.wmis_by_code.get(wmi, ()):
            for link in oracle.links_by_wmi.get(w.id, ()):
                for key, el, attr in odd:
                    conn.execute("INSERT INTO Pattern (Id, VinSchemaId, Keys, ElementId, AttributeId, CreatedOn, "
                                 "UpdatedOn) VALUES (?,?,?,?,?,?,?)",
                                 (next_id, link[2], key, el, attr, STAMP_OLD, STAMP_NEW))
                    next_id += 1

    conn.commit()
    if dst.exists():
        dst.unlink()
    out = sqlite3.connect(dst)
    conn.backup(out)
    out.close()
    return chosen_vins


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source", type=Path, help="vPIC SQLite export (.sqlite or .sqlite.gz)")
    ap.add_argument("output", type=Path, help="enriched copy to write (.sqlite)")
    ap.add_argument("--corpus", type=Path,
                    default=Path(__file__).resolve().parents[2] / "bench" / "corpus.txt")
    args = ap.parse_args(argv)
    vins = enrich(args.source, args.output, args.corpus)
    Path(str(args.output) + ".vins").write_text("\n".join(vins) + "\n")
    print(f"wrote {args.output} and {len(vins)} VINs to {args.output}.vins")
    return 0


if __name__ == "__main__":
    sys.exit(main())

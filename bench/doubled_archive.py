"""An archive with every pattern doubled, for measuring cost per output element.

Every pattern row of an element is copied onto an unused public element of
the same data type (a lookup element preferring one over the same lookup
table), so a VIN matches about twice the patterns and decodes more output
elements, while the embedded archive's own elements decode as before. Used
by the benchmarks through TESSARIK_ARCHIVE:

    python bench/doubled_archive.py OUT.tessarik [SOURCE.sqlite.gz]
    TESSARIK_ARCHIVE=OUT.tessarik python bench/bench_columnar.py ...
"""

import gzip
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "..", "shared", "data", "vpic-lite.sqlite.gz")
PUBLIC = "Decode IS NOT NULL AND Decode != '' AND COALESCE(IsPrivate, 0) = 0"


def pairs(db):
    """(used element, unused element) pairs: same data type, lookups on the
    same lookup table where one is free."""
    used = [r for r in db.execute(
        f"SELECT Id, DataType, LookupTable FROM Element WHERE {PUBLIC} "
        "AND Id IN (SELECT DISTINCT ElementId FROM Pattern) ORDER BY Id")]
    free = [r for r in db.execute(
        f"SELECT Id, DataType, LookupTable FROM Element WHERE {PUBLIC} "
        "AND Id NOT IN (SELECT DISTINCT ElementId FROM Pattern) ORDER BY Id")]
    out = []
    for element, data_type, table in used:
        pick = next((f for f in free if f[1] == data_type and f[2] == table), None)
        pick = pick or next((f for f in free if f[1] == data_type), None)
        if pick is not None:
            free.remove(pick)
            out.append((element, pick[0]))
    return out


def build(out_path, source=SOURCE):
    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "doubled.sqlite")
        with gzip.open(source, "rb") as src, open(db_path, "wb") as dst:
            shutil.copyfileobj(src, dst)
        db = sqlite3.connect(db_path)
        (next_id,) = db.execute("SELECT MAX(Id) + 1 FROM Pattern").fetchone()
        for element, target in pairs(db):
            db.execute(
                "INSERT INTO Pattern (Id, VinSchemaId, Keys, ElementId, AttributeId, CreatedOn, UpdatedOn) "
                "SELECT ? + ROW_NUMBER() OVER (ORDER BY Id), VinSchemaId, Keys, ?, AttributeId, CreatedOn, UpdatedOn "
                "FROM Pattern WHERE ElementId = ?", (next_id, target, element))
            (next_id,) = db.execute("SELECT MAX(Id) + 1 FROM Pattern").fetchone()
        db.commit()
        db.close()
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "build_archive.py"), db_path,
                        "-o", out_path], check=True)
    return out_path


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build(*sys.argv[1:])

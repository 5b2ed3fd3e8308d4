"""An archive with every pattern twice: what a richer data release costs.

NHTSA's full release fills many more elements per VIN than the embedded
subset. To see how the decode cost grows with the number of output elements,
this copies every pattern row of the reference export onto a public element
that no pattern uses, of the same data type (and the same lookup table where
one is free), and builds an archive from the result.

    python bench/doubled_archive.py [-o OUT]

Prints the archive's path; it is built once and kept (by default under the
system's temporary directory), keyed by the export's size and time.
"""

from __future__ import annotations

import argparse
import gzip
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The shared data sits beside the checkout (or beside its parent, for a worktree).
SOURCE = next((d / "shared" / "data" / "vpic-lite.sqlite.gz" for d in (ROOT.parent, ROOT.parents[1])
               if (d / "shared" / "data" / "vpic-lite.sqlite.gz").exists()),
              ROOT.parent / "shared" / "data" / "vpic-lite.sqlite.gz")


def default_path() -> Path:
    st = SOURCE.stat()
    return Path(tempfile.gettempdir()) / f"tessarik-doubled-{st.st_size}-{int(st.st_mtime)}.tessarik"


def element_pairs(db: sqlite3.Connection) -> dict[int, int]:
    """Used element id -> a free public element of the same type."""
    public = "coalesce(IsPrivate, 0) = 0 and coalesce(Decode, '') <> ''"
    used = db.execute(f"select Id, DataType, coalesce(LookupTable, '') from Element "
                      f"where Id in (select distinct ElementId from Pattern) and {public} "
                      f"order by Id").fetchall()
    free = db.execute(f"select Id, DataType, coalesce(LookupTable, '') from Element "
                      f"where Id not in (select distinct ElementId from Pattern) and {public} "
                      f"order by Id").fetchall()
    pairs: dict[int, int] = {}
    taken: set[int] = set()
    # Same lookup table first, then any element of the same data type.
    for same_table in (True, False):
        for element, data_type, table in used:
            if element in pairs:
                continue
            for other, other_type, other_table in free:
                if other in taken or other_type != data_type or (same_table and other_table != table):
                    continue
                pairs[element] = other
                taken.add(other)
                break
    return pairs


def build(out: Path) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        export = Path(tmp) / "doubled.sqlite"
        with gzip.open(SOURCE) as src, open(export, "wb") as dst:
            shutil.copyfileobj(src, dst)
        db = sqlite3.connect(export)
        pairs = element_pairs(db)
        (offset,) = db.execute("select max(Id) from Pattern").fetchone()
        db.execute("create temp table pairs (old integer primary key, new integer)")
        db.executemany("insert into pairs values (?, ?)", pairs.items())
        db.execute("insert into Pattern (Id, VinSchemaId, Keys, ElementId, AttributeId, CreatedOn, UpdatedOn) "
                   "select p.Id + ?, p.VinSchemaId, p.Keys, pairs.new, p.AttributeId, p.CreatedOn, p.UpdatedOn "
                   "from Pattern p join pairs on pairs.old = p.ElementId", (offset,))
        db.commit()
        db.close()
        partial = out.with_suffix(".partial")
        subprocess.run([sys.executable, str(ROOT / "tools" / "build_archive.py"), str(export), "-o", str(partial)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(partial, out)


def doubled_archive(out: Path | None = None) -> Path:
    out = out or default_path()
    if not out.exists():
        build(out)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", type=Path, default=None, help="where to write the archive")
    print(doubled_archive(parser.parse_args().o))
    return 0


if __name__ == "__main__":
    sys.exit(main())

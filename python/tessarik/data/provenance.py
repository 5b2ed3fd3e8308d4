"""Provenance of an archive: where its data came from and what it holds.

The archive header has almost no free bytes, so `data build` writes this
description as a small JSON file beside the archive (OUT.json), and the
module build installs the description of the embedded archive into the
package (embedded.json beside this file). A bare archive file is described
from its own bytes: size, sha256, rows per table, the latest change in the
data and the cover instant.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import struct
from pathlib import Path

from .archive import (HEADER_SIZE, MAGIC, FORMAT, ROOT_ORDER, ROOT_SIZE,
                    BuildError, _write_atomic)

ENV = "TESSARIK_ARCHIVE"
EMBEDDED_DESCRIPTION = Path(__file__).resolve().parent / "embedded.json"

# NHTSA names its monthly standalone database like vPICList_lite_2026_09.
_RELEASE = re.compile(r"vPICList_[A-Za-z]+_\d{4}_\d{2}", re.IGNORECASE)

# Row tables whose rows carry a last-change instant: (row bytes, offset).
_STAMPS = {"wmis": (40, 32), "patterns": (40, 24), "engine_patterns": (24, 16),
           "defaults": (32, 24), "vspec_patterns": (32, 24)}


def release_label(file_name: str) -> str | None:
    m = _RELEASE.search(file_name)
    return m[0] if m else None


def _iso(micros: int | None) -> str | None:
    if micros is None:
        return None
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + \
        datetime.timedelta(microseconds=micros)
    return t.isoformat().replace("+00:00", "Z")


def describe_image(image: bytes, name: str) -> dict:
    """What the bytes of an archive say about it; ValueError when they are
    not an archive."""
    if len(image) < HEADER_SIZE + ROOT_SIZE or image[:8] != MAGIC:
        raise ValueError(f"{name}: not a tessarik archive (no TESSARIK header)")
    fmt = struct.unpack_from("<I", image, 8)[0]
    if fmt != FORMAT:
        raise ValueError(f"{name}: archive format {fmt}, this version reads {FORMAT}")
    root = len(image) - ROOT_SIZE
    vectors = {}
    for k, field in enumerate(ROOT_ORDER):
        rel, count = struct.unpack_from("<iI", image, root + 8 * k)
        vectors[field] = (root + 8 * k + rel, count)
    latest = None
    view = memoryview(image)
    for field, (size, at) in _STAMPS.items():
        pos, count = vectors[field]
        if count == 0:
            continue
        end = pos + size * count
        if pos < HEADER_SIZE or end > root:
            raise ValueError(f"{name}: corrupt archive ({field} lies outside the file)")
        layout = struct.Struct(f"<{at}xq{size - at - 8}x")
        top = max(v for (v,) in layout.iter_unpack(view[pos:end]))
        latest = top if latest is None else max(latest, top)
    cover = struct.unpack_from("<q", image, 48)[0]
    return {
        "archive": name,
        "size": len(image),
        "sha256": hashlib.sha256(image).hexdigest(),
        "format": fmt,
        "latest_change": _iso(latest),
        "cover_instant": _iso(cover * 1_000_000) if cover > 0 else None,
        "tables": {field: count for field, (_, count) in vectors.items()
                   if field != "reserved"},
    }


# Elements every decode fills from the VIN and the WMI table alone: make,
# manufacturer and vehicle type (from a WMI row), the model year, and the
# error and correction elements.
_FROM_WMI = (26, 27, 39)
_ALWAYS = (29, 142, 143, 144, 156, 191, 196)

# (row bytes, offset of the element id, offset and value of a flag the row
# must carry to fill anything) of the rows that fill an element.
_FILLERS = {"patterns": (40, 16, None), "engine_patterns": (24, 8, None),
            "defaults": (32, 4, (16, 1)), "vspec_patterns": (32, 12, (8, 0))}


def _chunks(view: memoryview, size: int):
    return (view[i:i + size] for i in range(0, len(view), size))


def element_coverage(image: bytes) -> list[dict]:
    """The public elements of an archive in id order, each with whether the
    archive can fill it: a pattern, engine pattern, active default or
    vehicle-spec value row names it, a conversion fills it from an element
    that has data, or the decoder derives it (see _FROM_WMI, _ALWAYS)."""
    root = len(image) - ROOT_SIZE
    vectors = {}
    for k, field in enumerate(ROOT_ORDER):
        rel, count = struct.unpack_from("<iI", image, root + 8 * k)
        vectors[field] = (root + 8 * k + rel, count)
    view = memoryview(image)

    def rows(field: str, size: int):
        pos, count = vectors[field]
        return view[pos:pos + size * count] if count else view[0:0]

    strings_at, _ = vectors["string_bytes"]
    offsets_at, offsets = vectors["string_offsets"]

    def text(sid: int) -> str:
        if sid + 1 >= offsets:
            return ""
        a, b = struct.unpack_from("<II", image, offsets_at + 4 * sid)
        return bytes(view[strings_at + a:strings_at + b]).decode("utf-8", "replace")

    filled: set[int] = set()
    for field, (size, at, flag) in _FILLERS.items():
        if flag is None:
            layout = struct.Struct(f"<{at}xi{size - at - 4}x")
            filled.update(v for (v,) in layout.iter_unpack(rows(field, size)))
        else:
            flag_at, want = flag
            filled.update(struct.unpack_from("<i", row, at)[0]
                          for row in _chunks(rows(field, size), size) if row[flag_at] == want)
    filled.update(_ALWAYS)
    if vectors["wmis"][1]:
        filled.update(_FROM_WMI)
    conversions = list(struct.iter_unpack("<iiiI", rows("conversions", 16)))
    grew = True
    while grew:  # a conversion may feed another
        grew = False
        for _, source, target, _ in conversions:
            if source in filled and target not in filled:
                filled.add(target)
                grew = True

    out = []
    # (id, name, code, is_private, group, data type, decode, decoded, weight)
    for row in struct.iter_unpack("<iIIB3xIIIB3xi", rows("elements", 36)):
        element_id, name, private, decode, decoded = row[0], row[1], row[3], row[6], row[7]
        if decoded and not private and text(decode):  # public, as elements() lists them
            out.append({"id": element_id, "name": text(name), "has_data": element_id in filled})
    return sorted(out, key=lambda e: e["id"])


def describe(image: bytes, name: str, source: str | None) -> dict:
    """The full description of an archive built from `source`."""
    desc = describe_image(image, name)
    desc["elements"] = element_coverage(image)
    # The header's digest of everything after it: with the size, enough for
    # the command line to trust this description without hashing the file.
    desc["content_sha256"] = image[14:46].hex()
    if source is not None:
        file_name = os.path.basename(source)
        desc["source"] = file_name
        desc["release"] = release_label(file_name)
    return desc


def write_sidecar(out: str, image: bytes, source: str) -> None:
    """OUT.json beside a freshly built archive OUT; without it the archive
    is not published either."""
    desc = describe(image, os.path.basename(out), source)
    try:
        _write_atomic(out + ".json", (json.dumps(desc, indent=2) + "\n").encode())
    except BaseException:
        os.unlink(out)
        raise


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise OSError(e.errno, f"{path}: cannot read the archive ({e.strerror})") from None


def describe_file(path: str) -> dict:
    """The description of an archive file: its sidecar's source and release
    when OUT.json is there and matches the file, else what the file says."""
    image = _read(path)
    desc = describe_image(image, path)
    try:
        with open(path + ".json", encoding="utf-8") as f:
            side = json.load(f)
    except (OSError, ValueError):
        side = None
    if isinstance(side, dict) and side.get("sha256") == desc["sha256"]:
        for key in ("source", "release", "elements"):
            if key in side:
                desc[key] = side[key]
    if "elements" not in desc:  # a bare archive: scanned once, here
        desc["elements"] = element_coverage(image)
    return desc


def write_description(archive: str, out: str) -> None:
    """Writes the description of `archive` (with its sidecar's source, if
    any) to `out`: how the module build describes the embedded archive."""
    desc = describe_file(archive)
    desc["archive"] = os.path.basename(archive)
    try:
        _write_atomic(out, (json.dumps(desc, indent=2) + "\n").encode())
    except BuildError as e:
        raise OSError(str(e)) from None


def info(archive: str | None = None) -> dict:
    """The description of `archive`, or of the archive decodes use now: the
    file named by TESSARIK_ARCHIVE when it is set, else the embedded one.
    "in_use" says which. Raises OSError or ValueError for a file that
    cannot be read or is not an archive."""
    if archive is not None:
        desc = describe_file(archive)
        desc["in_use"] = "file"
        return desc
    chosen = os.environ.get(ENV)
    if chosen:
        desc = describe_file(chosen)
        desc["in_use"] = ENV
        return desc
    try:
        with open(EMBEDDED_DESCRIPTION, encoding="utf-8") as f:
            desc = json.load(f)
    except OSError as e:
        raise OSError(e.errno, f"the description of the embedded archive is not installed "
                      f"({EMBEDDED_DESCRIPTION}: {e.strerror})") from None
    desc["in_use"] = "embedded"
    return desc


def render(desc: dict) -> str:
    """`desc` as the lines `tessarik data info` prints."""
    where = {"embedded": "embedded in the module",
             ENV: f"{ENV}={desc['archive']}",
             "file": desc["archive"]}[desc["in_use"]]
    lines = [("archive", where if desc["in_use"] != "embedded"
              else f"{desc['archive']} ({where})")]
    lines.append(("source", desc.get("source") or "(not recorded)"))
    lines.append(("release", desc.get("release") or "(none in the source name)"))
    lines.append(("latest change", desc.get("latest_change") or "(no dated rows)"))
    lines.append(("cover instant", desc.get("cover_instant") or "(no cover corpus)"))
    if "elements" in desc:
        have = sum(1 for e in desc["elements"] if e["has_data"])
        lines.append(("elements", f"{have} of {len(desc['elements'])} have data "
                                  "(tessarik elements shows which)"))
    lines.append(("size", f"{desc['size']:,} bytes"))
    lines.append(("sha256", desc["sha256"]))
    out = [f"{k:16}{v}" for k, v in lines]
    out.append("rows")
    out += [f"  {name:22}{count:>12,}" for name, count in desc["tables"].items()]
    return "\n".join(out) + "\n"

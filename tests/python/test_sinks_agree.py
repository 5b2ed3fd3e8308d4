"""Every output of a decode agrees with the full record it flattens.

The attribute dicts, the JSON texts of both shapes and the web service's
flat objects are written without building the full record where they can.
This decodes a large generated corpus through every path and checks each
output byte for byte against the one derived, in Python, from the full
records: the check that keeps the paths from drifting apart.
"""

import json

import pytest

import _tessarik
import tessarik
from tessarik import serve

from sample_vins import generated_corpus


CORPUS = generated_corpus(10_000)


def _flatten(full, multi):
    """The attribute shape of a full record: a variable's first value, or all
    its values for a multi-valued one, in element order."""
    attributes = {}
    for e in full["elements"]:
        name = e["variable"]
        if name in multi:
            attributes.setdefault(name, []).append(e["value"])
        else:
            attributes.setdefault(name, e["value"])
    head = {k: v for k, v in full.items() if k != "elements"}
    head["attributes"] = attributes
    return head


def _dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def _ordered(obj):
    """Dicts as lists of pairs, so that comparing also compares key order."""
    if isinstance(obj, dict):
        return [(k, _ordered(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return [_ordered(v) for v in obj]
    return obj


@pytest.fixture(scope="module", params=["no years", "caller years"])
def decoded(request):
    vins, years = CORPUS
    years = None if request.param == "no years" else years
    full = tessarik.decode_batch(vins, years=years, full=True)
    multi = set(tessarik.multi_valued())
    return vins, years, full, [_flatten(r, multi) for r in full]


def test_batch_paths_agree_with_full_records(decoded):
    vins, years, full, flat = decoded
    assert tessarik.decode_batch_json(vins, years=years, full=True) == _dump(full)
    assert tessarik.decode_batch_json(vins, years=years) == _dump(flat)
    # Compared as pairs, one record at a time, so a failure names its VIN.
    for vin, got, want in zip(vins, tessarik.decode_batch(vins, years=years), flat):
        assert _ordered(got) == _ordered(want), vin


def test_single_calls_agree_with_full_records(decoded):
    vins, years, full, flat = decoded
    step = 7  # every path of the batch, a sample of the one-VIN calls
    for i in range(0, len(vins), step):
        year = years[i] if years else None
        assert _ordered(tessarik.decode(vins[i], year=year)) == _ordered(flat[i]), vins[i]
        assert _ordered(tessarik.decode(vins[i], year=year, full=True)) == _ordered(full[i]), vins[i]
        assert tessarik.decode_json(vins[i], year=year) == _dump(flat[i]), vins[i]
        assert tessarik.decode_json(vins[i], year=year, full=True) == _dump(full[i]), vins[i]


def test_values_objects_agree_with_full_records(decoded):
    vins, years, full, _ = decoded
    catalogue = serve.Catalogue(_tessarik.elements(), _tessarik.multi_valued())
    writer = serve.ValuesWriter(*catalogue.values_layout())
    want = _dump([catalogue.values_object(r, v) for r, v in zip(full, vins)])
    assert writer.results(vins, years).decode("utf-8") == want

"""decode and decode_json: argument handling, dict shapes, JSON agreement."""

import json
import sys
import threading
import time

import pytest

import _tessarik
from sample_vins import BASE, VINS

HEAD_KEYS = ["vin", "wmi", "descriptor", "model_year", "error_codes", "check_digit_valid",
             "corrected_vin"]
ELEMENT_KEYS = ["group_name", "variable", "value", "element_id", "attribute_id", "code",
                "data_type", "decode", "source", "pattern_id", "vin_schema_id", "keys",
                "created_on", "wmi_id", "to_be_qced"]

@pytest.fixture(scope="module")
def vins():
    return VINS


def test_dict_shapes_have_their_keys_in_order(vins):
    for vin in vins:
        flat = _tessarik.decode(vin)
        assert list(flat) == HEAD_KEYS + ["attributes"]
        assert all(isinstance(v, (str, list)) for v in flat["attributes"].values())
        full = _tessarik.decode(vin, full=True)
        assert list(full) == HEAD_KEYS + ["elements"]
        for element in full["elements"]:
            assert list(element) == ELEMENT_KEYS


class VinText(str):
    """A str subclass, as some callers' VIN texts are."""


@pytest.mark.parametrize("given", [BASE[0], VinText(BASE[0]), " " + BASE[0].lower() + "\t"])
def test_the_vin_in_a_dict_is_a_plain_str_of_the_canonical_text(given):
    # The dicts share the caller's VIN str when it already reads as the
    # canonical VIN: never a subclass, never the text as given.
    dicts = [_tessarik.decode(given), _tessarik.decode(given, full=True),
             *_tessarik.decode_batch([given]), *_tessarik.decode_batch([given], full=True)]
    for d in dicts:
        assert type(d["vin"]) is str and d["vin"] == BASE[0]


def test_multi_valued_attributes_are_lists():
    names = set(_tessarik.multi_valued())
    seen = set()
    for vin in VINS:
        for name, value in _tessarik.decode(vin)["attributes"].items():
            if name in names:
                assert isinstance(value, list) and value, (vin, name)
                seen.add(name)
            else:
                assert isinstance(value, str), (vin, name)
    assert seen, "the cover VINs decode at least one multi-valued attribute"


def test_element_texts_are_shared_objects_per_thread():
    texts = ["group_name", "variable", "code", "data_type", "decode"]
    first = {}
    for vin in VINS[:60]:
        for element in _tessarik.decode(vin, full=True)["elements"]:
            ref = first.setdefault(element["element_id"], element)
            for key in texts:
                assert element[key] is ref[key], (element["element_id"], key)
    assert len(first) > 20


def test_element_texts_are_released_when_their_thread_ends():
    kept = []

    def work():
        elements = _tessarik.decode(BASE[0], full=True)["elements"]
        # A text long enough not to be one of CPython's shared singletons.
        kept.append(max((e["code"] for e in elements), key=len))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    # Our variable, getrefcount's argument, and nothing else once the
    # thread's cache is gone (its destructor runs as the OS thread exits,
    # which can be just after join returns).
    text = kept.pop()
    deadline = time.monotonic() + 10
    while sys.getrefcount(text) > 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    refs = sys.getrefcount(text)
    assert refs == 2


@pytest.mark.parametrize("full", [False, True])
def test_json_text_parses_to_the_dict(vins, full):
    for vin in vins:
        for year in (None, 2012):
            text = _tessarik.decode_json(vin, year=year, full=full)
            assert isinstance(text, str)
            assert json.loads(text) == _tessarik.decode(vin, year=year, full=full), (vin, year)


def test_year_none_is_the_same_as_no_year():
    for vin in VINS[::9]:
        assert _tessarik.decode(vin, year=None) == _tessarik.decode(vin)
        assert _tessarik.decode_json(vin, year=None, full=True) == _tessarik.decode_json(vin, full=True)


def test_vin_by_keyword_and_extreme_years():
    vin = BASE[0]
    assert _tessarik.decode(vin=vin, year=2020) == _tessarik.decode(vin, year=2020)
    for year in (-(2**31), 2**31 - 1):
        assert list(_tessarik.decode(vin, year=year)) == HEAD_KEYS + ["attributes"]


@pytest.mark.parametrize("fn", [_tessarik.decode, _tessarik.decode_json])
@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "vin"),
    ((123,), {}, TypeError, "vin"),
    ((b"1HGCM82633A004352",), {}, TypeError, "vin"),
    (("1HGCM82633A004352", 2020), {}, TypeError, "positional"),
    (("1HGCM82633A004352",), {"year": "2020"}, TypeError, "year"),
    (("1HGCM82633A004352",), {"year": 2020.0}, TypeError, "year"),
    (("1HGCM82633A004352",), {"year": 2**31}, OverflowError, "year"),
    (("1HGCM82633A004352",), {"year": -(2**31) - 1}, OverflowError, "year"),
    (("1HGCM82633A004352",), {"full": None}, TypeError, "full"),
    (("1HGCM82633A004352",), {"full": 1}, TypeError, "full"),
    (("1HGCM82633A004352",), {"fulll": True}, TypeError, "fulll"),
    (("1HGCM82633A004352",), {"vin": "x"}, TypeError, "vin"),
    (("1HG\ud800",), {}, ValueError, "argument 'vin'.*surrogates"),
])
def test_bad_arguments(fn, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        fn(*args, **kwargs)


def test_numpy_bool_is_accepted_for_full():
    np = pytest.importorskip("numpy")
    vin = BASE[0]
    assert _tessarik.decode(vin, full=np.bool_(True)) == _tessarik.decode(vin, full=True)


def test_signatures():
    assert _tessarik.decode.__text_signature__ == "(vin, *, year=None, full=False)"
    assert _tessarik.decode_json.__text_signature__ == "(vin, *, year=None, full=False)"
    assert _tessarik.decode.__doc__.startswith("Decode a single VIN to a dict.\n")

"""The corpus functions: generate, sweep, pairwise and seeded."""

import datetime

import pytest

import _tessarik
import tessarik

UTC = datetime.timezone.utc
NOW = datetime.datetime(2025, 6, 1, tzinfo=UTC)


def test_generate_is_deterministic_per_seed_and_instant():
    first = _tessarik.generate(5, seed=1, now=NOW)
    assert len(first) == 5
    assert _tessarik.generate(5, seed=1, now=NOW) == first
    assert _tessarik.generate(5, seed=2, now=NOW) != first
    # A naive date-time is UTC; an aware one counts by its instant.
    naive = datetime.datetime(2025, 6, 1)
    plus_two = datetime.datetime(2025, 6, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    assert _tessarik.generate(5, seed=1, now=naive) == first
    assert _tessarik.generate(5, seed=1, now=plus_two) == first
    assert _tessarik.generate(0) == []


def attributes(vin):
    return _tessarik.decode(vin)


@pytest.mark.parametrize(
    "filters, holds",
    [
        ({}, lambda d: True),
        ({"min_year": 2015, "max_year": 2017}, lambda d: 2015 <= d["model_year"] <= 2017),
        ({"year": 2021}, lambda d: d["model_year"] == 2021),
        ({"make": "honda"}, lambda d: d["attributes"]["Make"].lower() == "honda"),
        ({"vehicle_type": 2}, lambda d: d["attributes"]["Vehicle Type"] == "PASSENGER CAR"),
        ({"wmi": "1g1"}, lambda d: d["wmi"] == "1G1"),
        ({"wmi": "1m9903"}, lambda d: d["wmi"] == "1M9903"),
    ],
)
def test_generated_vins_pass_their_check_digit_and_filters(filters, holds):
    vins = _tessarik.generate(40, seed=7, now=NOW, **filters)
    assert len(vins) == 40
    for vin in vins:
        d = attributes(vin)
        assert len(vin) == 17 and d["check_digit_valid"], vin
        assert holds(d), (vin, filters)


@pytest.mark.parametrize(
    "filters",
    [
        {"wmi": "ABT"},  # in the data, never published
        {"wmi": "lrw"},
        {"wmi": "XP7"},
        {"wmi": "ZZZ"},
        {"make": "no such make"},
        {"year": 2015, "min_year": 2016},  # empty window
        {"min_year": 2020, "max_year": 2019},
    ],
)
def test_filters_that_match_nothing_give_an_empty_list(filters):
    assert _tessarik.generate(5, now=NOW, **filters) == []


def test_before_the_epoch_nothing_is_published():
    assert _tessarik.generate(5, now=datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)) == []


class _Unreadable:
    @property
    def tzinfo(self):
        raise RuntimeError("tzinfo read")


def test_generate_argument_errors():
    # The size check comes before the clock argument is even looked at.
    with pytest.raises(ValueError, match=r"^n=10000001 is too large; generate at most 10000000 VINs per call$"):
        _tessarik.generate(10_000_001, now=_Unreadable())
    assert tessarik.GENERATE_MAX == 10_000_000
    assert not hasattr(_tessarik, "GENERATE_MAX")
    with pytest.raises(RuntimeError, match="tzinfo read"):
        _tessarik.generate(1, now=_Unreadable())
    with pytest.raises(AttributeError):
        _tessarik.generate(1, now="2025-06-01")
    for kwargs, error, name in [
        ({"n": -1}, OverflowError, "n"),
        ({"n": 2**64}, OverflowError, "n"),
        ({"n": "5"}, TypeError, "n"),
        ({"n": 1, "seed": None}, TypeError, "seed"),
        ({"n": 1, "year": 2**31}, OverflowError, "year"),
        ({"n": 1, "wmi": 5}, TypeError, "wmi"),
    ]:
        with pytest.raises(error, match=name):
            _tessarik.generate(**kwargs)


def test_sweep_dimensions():
    engine = _tessarik.sweep(["engine"])
    wmi = _tessarik.sweep(("wmi",))
    assert engine and wmi
    assert _tessarik.sweep(["engine", "wmi"]) == engine + wmi
    assert _tessarik.sweep([]) == []
    with pytest.raises(ValueError, match=r"^unknown dimension: Engine$"):
        _tessarik.sweep(["wmi", "Engine"])
    with pytest.raises(TypeError):
        _tessarik.sweep("wmi")
    with pytest.raises(TypeError):
        _tessarik.sweep(["wmi", 3])


def test_pairwise_limit():
    rows = _tessarik.pairwise(limit=10)
    assert len(rows) == 10
    assert all(len(v) == 17 for v in rows)
    with pytest.raises(TypeError):
        _tessarik.pairwise(10)


@pytest.fixture(scope="module")
def seeded_corpus():
    return _tessarik.seeded()


def test_seeded_is_distinct_and_limit_cuts_a_prefix(seeded_corpus):
    assert len(set(seeded_corpus)) == len(seeded_corpus)
    assert _tessarik.seeded(limit=100) == seeded_corpus[:100]


def test_seeded_small_manufacturer_vins_keep_their_wmi(seeded_corpus):
    small = [v for v in seeded_corpus[:200_000] if v[2] == "9"]
    assert small
    decoded = _tessarik.decode_batch(small[:2000])
    unknown = [d["vin"] for d in decoded if 7 in d["error_codes"]]
    assert unknown == []

"""decode_batch, decode_batch_json and the worker pool; elements and multi_valued."""

import collections.abc
import hashlib
import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import _tessarik
from sample_vins import BASE, VINS

HERE = os.path.dirname(os.path.abspath(__file__))


def years_for(vins):
    return [None if i % 3 == 0 else 1995 + i % 31 for i in range(len(vins))]


@pytest.mark.parametrize("full", [False, True])
def test_batch_equals_single_decodes(full):
    years = years_for(VINS)
    got = _tessarik.decode_batch(VINS, years=years, full=full)
    assert got == [_tessarik.decode(v, year=y, full=full) for v, y in zip(VINS, years)]
    assert _tessarik.decode_batch(VINS, full=full) == [_tessarik.decode(v, full=full) for v in VINS]


@pytest.mark.parametrize("full", [False, True])
def test_batch_json_parses_to_the_batch(full):
    years = years_for(VINS)
    text = _tessarik.decode_batch_json(VINS, years=years, full=full)
    assert text.startswith("[{") and text.endswith("}]") and "\n" not in text
    assert not text.isascii()
    assert json.loads(text) == _tessarik.decode_batch(VINS, years=years, full=full)
    ascii_only = _tessarik.decode_batch_json(BASE[:5], full=full)
    assert ascii_only.isascii()
    assert json.loads(ascii_only) == _tessarik.decode_batch(BASE[:5], full=full)


def test_batch_json_of_many_megabytes_equals_the_single_texts():
    # ~40 MB of text: the workers' text blocks fill up and new ones follow.
    vins = VINS * 35
    singles = {v: _tessarik.decode_json(v, full=True) for v in VINS}
    assert _tessarik.decode_batch_json(vins, full=True) == "[" + ",".join(singles[v] for v in vins) + "]"


def test_shuffling_the_input_shuffles_the_output():
    vins = VINS + VINS[:20]  # duplicates too
    years = years_for(vins)
    expected = _tessarik.decode_batch(vins, years=years)
    perm = list(range(len(vins)))
    random.Random(5).shuffle(perm)
    got = _tessarik.decode_batch([vins[i] for i in perm], years=[years[i] for i in perm])
    assert got == [expected[i] for i in perm]


def test_empty_and_single_batches():
    assert _tessarik.decode_batch([]) == []
    assert _tessarik.decode_batch([], years=[], full=True) == []
    assert _tessarik.decode_batch_json([]) == "[]"
    assert _tessarik.decode_batch_json(()) == "[]"
    assert _tessarik.decode_batch(["1"]) == [_tessarik.decode("1")]
    assert json.loads(_tessarik.decode_batch_json([""], full=True)) == [_tessarik.decode("", full=True)]


def test_years_apply_per_vin():
    vin = BASE[0]
    got = _tessarik.decode_batch([vin, vin], years=[None, 2015])
    assert got == [_tessarik.decode(vin), _tessarik.decode(vin, year=2015)]


class VinSeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


def test_any_sequence_is_accepted():
    vins = BASE[:3]
    expected = _tessarik.decode_batch(vins)
    assert _tessarik.decode_batch(tuple(vins)) == expected
    assert _tessarik.decode_batch(VinSeq(vins), years=VinSeq([None] * 3)) == expected
    assert _tessarik.decode_batch(vins, years=(None, None, None)) == expected


@pytest.mark.parametrize("fn", [_tessarik.decode_batch, _tessarik.decode_batch_json])
@pytest.mark.parametrize("args, kwargs, error, text", [
    (("1HGCM82633A004352",), {}, TypeError, "vins"),
    ((iter(["1HGCM82633A004352"]),), {}, TypeError, "vins"),
    ((["1HGCM82633A004352", 5],), {}, TypeError, "vins"),
    ((["1HGCM82633A004352", None],), {}, TypeError, "vins"),
    ((["1HGCM82633A004352", "\udcff"],), {}, ValueError, "argument 'vins'"),
    ((["a"],), {"years": "2"}, TypeError, "years"),
    ((["a"],), {"years": 2015}, TypeError, "years"),
    ((["a"],), {"years": ["2015"]}, TypeError, "years"),
    ((["a"],), {"years": [2**31]}, OverflowError, "years"),
    ((["a"],), {"full": None}, TypeError, "full"),
    ((["a"], [2015]), {}, TypeError, "positional"),
    ((), {}, TypeError, "vins"),
    ((["a", "b"],), {"years": [2015]},
     ValueError, r"^years has 1 entries but vins has 2; pass one entry \(int or None\) per VIN$"),
    ((["a"],), {"years": []},
     ValueError, r"^years has 0 entries but vins has 1; pass one entry \(int or None\) per VIN$"),
])
def test_bad_arguments(fn, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        fn(*args, **kwargs)


def test_a_year_whose_index_shrinks_the_list_is_safe():
    years = [None, None, None]

    class Sneaky:
        def __index__(self):
            years.clear()
            return 2015

    years[0] = Sneaky()
    got = _tessarik.decode_batch(BASE[:3], years=years)
    assert got == [_tessarik.decode(v, year=y) for v, y in zip(BASE[:3], [2015, None, None])]


def test_threads_share_the_pool():
    expected = _tessarik.decode_batch_json(VINS)
    results = [None] * 6
    errors = []

    def work(k):
        try:
            for _ in range(3):
                results[k] = (_tessarik.decode_batch_json(VINS), _tessarik.decode_batch(VINS[:40]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    single = [_tessarik.decode(v) for v in VINS[:40]]
    for text, dicts in results:
        assert text == expected
        assert dicts == single


def run_child(code, env=None):
    """Runs `code` in a fresh interpreter with this module; returns stdout."""
    full_env = dict(os.environ)
    for name in ("TESSARIK_NUM_THREADS", "RAYON_NUM_THREADS"):
        full_env.pop(name, None)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_tessarik.__file__), HERE, full_env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


WORKERS_AND_OUTPUT = """
    import hashlib, os, _tessarik
    from sample_vins import VINS
    before = len(os.listdir("/proc/self/task"))
    text = _tessarik.decode_batch_json(VINS * 3, full=True)
    workers = len(os.listdir("/proc/self/task")) - before
    print(workers, hashlib.sha256(text.encode()).hexdigest())
"""


@pytest.mark.parametrize("env, workers", [
    ({"TESSARIK_NUM_THREADS": "1"}, 1),
    ({"TESSARIK_NUM_THREADS": "2"}, 2),
    ({"TESSARIK_NUM_THREADS": "3", "RAYON_NUM_THREADS": "1"}, 3),
    ({"RAYON_NUM_THREADS": "2"}, 2),
    ({"TESSARIK_NUM_THREADS": "junk", "RAYON_NUM_THREADS": "1"}, 1),
    ({"TESSARIK_NUM_THREADS": "0"}, len(os.sched_getaffinity(0))),
    ({}, len(os.sched_getaffinity(0))),
])
def test_worker_count_follows_the_environment_and_not_the_output(env, workers):
    count, digest = run_child(WORKERS_AND_OUTPUT, env).split()
    assert int(count) == workers
    expected = _tessarik.decode_batch_json(VINS * 3, full=True)
    assert digest == hashlib.sha256(expected.encode()).hexdigest()


def test_batch_in_a_forked_child_and_parent_afterwards():
    out = run_child("""
        import json, os, _tessarik
        from sample_vins import VINS
        expected = _tessarik.decode_batch_json(VINS)   # the parent's pool exists now
        threads = len(os.listdir("/proc/self/task"))
        pid = os.fork()
        if pid == 0:
            ok = _tessarik.decode_batch_json(VINS) == expected
            ok = ok and _tessarik.decode_batch(VINS[:5]) == json.loads(expected)[:5]
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        assert _tessarik.decode_batch_json(VINS) == expected
        assert len(os.listdir("/proc/self/task")) == threads   # same pool, no new workers
        print("ok")
    """, {"TESSARIK_NUM_THREADS": "2"})
    assert out.strip() == "ok"


def test_signatures():
    assert _tessarik.decode_batch.__text_signature__ == "(vins, *, years=None, full=False)"
    assert _tessarik.decode_batch_json.__text_signature__ == "(vins, *, years=None, full=False)"
    assert _tessarik.elements.__text_signature__ == "()"
    assert _tessarik.multi_valued.__text_signature__ == "()"


def test_elements_catalogue():
    elements = _tessarik.elements()
    assert elements is not _tessarik.elements() and elements == _tessarik.elements()
    assert len(elements) == 140
    for e in elements:
        assert list(e) == ["variable", "element_id", "group_name", "code", "data_type", "decode"]
        assert e["decode"] != ""
    assert elements[0] == {"variable": "Other Battery Info", "element_id": 1,
                           "group_name": "Mechanical / Battery", "code": "BatteryInfo",
                           "data_type": "string", "decode": "Pattern"}
    ids = [e["element_id"] for e in elements]
    assert len(set(ids)) == len(ids)
    # Every variable a decode reports is in the catalogue.
    names = {e["variable"] for e in elements}
    for vin in BASE:
        assert set(_tessarik.decode(vin)["attributes"]) <= names


def test_multi_valued_catalogue():
    assert _tessarik.multi_valued() == [
        "Note", "Other Restraint System Info", "Other Engine Info", "Other Bus Info",
        "Other Motorcycle Info", "Other Trailer Info", "Active Safety System Note",
    ]
    by_name = {e["variable"]: e["element_id"] for e in _tessarik.elements()}
    assert [by_name[n] for n in _tessarik.multi_valued()] == [114, 121, 129, 150, 154, 155, 169]


PLACEHOLDER = os.environ.get("TESSARIK_PLACEHOLDER_MODULE_DIR")


@pytest.mark.skipif(not PLACEHOLDER, reason="TESSARIK_PLACEHOLDER_MODULE_DIR names no placeholder build")
def test_placeholder_archive_fails_every_decode_after_argument_checks():
    script = textwrap.dedent("""
        import _tessarik as t
        calls = [
            lambda: t.decode("1HGCM82633A004352"), lambda: t.decode_json("x", full=True),
            lambda: t.decode_batch([]), lambda: t.decode_batch_json(["x"], years=[None]),
            t.elements, t.multi_valued,
        ]
        for call in calls * 2:   # the module stays usable after each failure
            try:
                call()
            except Exception as e:
                raise SystemExit(f"ordinary exception {e!r}")
            except BaseException as e:
                assert "placeholder" in str(e).lower(), str(e)
            else:
                raise SystemExit("no error")
        for call, error in [(lambda: t.decode_batch("x"), TypeError),
                            (lambda: t.decode_batch(["a", "b"], years=[1]), ValueError),
                            (lambda: t.decode(1), TypeError)]:
            try:
                call()
            except error:
                continue
            raise SystemExit(f"no {error.__name__}")
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=PLACEHOLDER)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, cwd=PLACEHOLDER, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"

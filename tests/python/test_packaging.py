"""The package as users install it: its metadata, what importing it loads,
its types, the wheel on its own, and its Arrow libraries beside anyone
else's."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _tessarik
import tessarik
from sample_vins import BASE

ROOT = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2]))
VINS = BASE[:12] + ["", "NOT A VIN"]
# A venv holding nothing but the built wheel (tests/run_all.sh makes it).
WHEEL_PYTHON = os.environ.get("TESSARIK_WHEEL_PYTHON")


def python(code, executable=sys.executable, **kwargs):
    return subprocess.run([executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          **kwargs)


def test_one_version_everywhere():
    assert importlib.metadata.version("tessarik") == _tessarik.__version__ == tessarik.__version__


def test_import_loads_no_arrow_and_help_lists_only_the_package_modules():
    run = python("""
        import importlib.util, pkgutil, pydoc, sys
        import tessarik
        libs = [line.split("/")[-1] for line in open("/proc/self/maps") if "/" in line]
        print(any(n.startswith("libarrow") for n in libs), any(n.startswith("libparquet") for n in libs),
              "pyarrow" in sys.modules)
        # Every module help() lists is Python source of the package, none a
        # private library that would fail to import.
        print(all(importlib.util.find_spec(f"tessarik.{m.name}").origin.endswith(".py")
                  for m in pkgutil.iter_modules(tessarik.__path__)))
        print("libtessarik" in pydoc.render_doc(tessarik))
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["False False False", "True", "False"]


def test_stubs_match_the_module_and_type_a_caller(tmp_path):
    pytest.importorskip("mypy")
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_tessarik"], cwd=tmp_path,
                              capture_output=True, text=True)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    usage = ROOT / "tests" / "typing" / "usage.py"
    strict = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache")]
    checked = subprocess.run(strict + [str(usage)], cwd=tmp_path, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # The stubs are really read: a wrong call is caught.
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import tessarik\ntessarik.decode(17, year='2015')\n")
    caught = subprocess.run(strict + [str(wrong)], cwd=tmp_path, capture_output=True, text=True)
    assert caught.returncode == 1
    assert caught.stdout.count("error: Argument") == 2, caught.stdout


@pytest.mark.parametrize("global_arrow", [False, True], ids=["pyarrow-local", "pyarrow-global"])
def test_beside_a_pyarrow_of_any_version_batches_pass_both_ways(tmp_path, global_arrow):
    """pyarrow's Arrow and the module's own private copy in one process, even
    when pyarrow's was loaded into the global symbol scope."""
    pytest.importorskip("pyarrow")
    run = python(f"""
        import os, sys
        if {global_arrow}:
            sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
        import pyarrow as pa, pyarrow.parquet as pq
        sys.setdlopenflags(os.RTLD_NOW)
        import _tessarik
        vins = {VINS!r}
        table = pa.table({{"id": range(len(vins)), "vin": vins}})
        out = pa.table(_tessarik.decode_stream(table, columns=["Make", 29]))
        expected = _tessarik.decode_batch(vins)
        assert out.column("vin").to_pylist() == vins
        assert out.column("Make").to_pylist() == [r["attributes"].get("Make") or None for r in expected]
        assert out.column("decoded_model_year").to_pylist() == [r["model_year"] for r in expected]
        pq.write_table(table, {str(tmp_path / "in.parquet")!r})
        written = _tessarik.decode_stream({str(tmp_path / "in.parquet")!r}, columns=["Make", 29])
        written.to_parquet({str(tmp_path / "out.parquet")!r})
        assert pq.read_table({str(tmp_path / "out.parquet")!r}).equals(out)
        libs = {{line.split()[-1] for line in open("/proc/self/maps") if "libarrow" in line}}
        print(pa.__version__, sorted(os.path.basename(p) for p in libs))
    """)
    assert run.returncode == 0, run.stderr
    version, libs = run.stdout.split(" ", 1)
    major, minor = map(int, version.split(".")[:2])
    assert f"'libarrow.so.{major}{minor:02d}'" in libs and "'libarrow-tessarik.so." in libs, run.stdout


@pytest.mark.skipif(not WHEEL_PYTHON, reason="TESSARIK_WHEEL_PYTHON names no wheel-only venv")
def test_the_wheel_alone_runs_the_cli_and_a_columnar_round_trip(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    bindir = Path(WHEEL_PYTHON).parent
    alone = python("""
        import importlib.metadata as m
        names = {d.metadata["Name"] for d in m.distributions()} - {"pip", "setuptools"}
        print(sorted(names))
    """, WHEEL_PYTHON)
    assert alone.stdout.split() == ["['tessarik']"], alone.stdout + alone.stderr

    cli = subprocess.run([bindir / "tessarik", "decode", "--table", "1HGCM82633A004352"], capture_output=True,
                         text=True)
    assert cli.returncode == 0, cli.stderr
    assert "Make  " in cli.stdout and "HONDA" in cli.stdout

    src, dst = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pq.write_table(pa.table({"vin": VINS}), src)
    trip = python(f"""
        import tessarik
        print(tessarik.decode_stream({str(src)!r}).to_parquet({str(dst)!r}))
    """, WHEEL_PYTHON)
    assert trip.stdout.split() == [str(len(VINS))], trip.stderr
    # The same bytes as this environment's build writes.
    here = tmp_path / "here.parquet"
    tessarik.decode_stream(str(src)).to_parquet(str(here))
    assert dst.read_bytes() == here.read_bytes()
    assert pq.read_table(dst).column("vin").to_pylist() == VINS

    # The web service's batch writer finds the core library wherever the
    # repaired wheel put it.
    values = python("""
        from tessarik._values import ValuesWriter
        print(ValuesWriter(["Make", "VIN"], [(26, 0, -1, False)], 1).results(["1HGCM82633A004352"]).decode())
    """, WHEEL_PYTHON)
    assert values.stdout.split() == ['[{"Make":"HONDA","VIN":"1HGCM82633A004352"}]'], values.stderr

"""The module frame: import, version, the fatal-error exception, cover_vins."""

import os
import subprocess
import sys
import textwrap

import pytest

import _tessarik


def test_version_and_no_generate_max_attribute():
    assert _tessarik.__version__ == "2.1.0"
    assert not hasattr(_tessarik, "GENERATE_MAX")
    assert _tessarik.__doc__ == ""


def test_module_attributes_in_their_fixed_order():
    public = [name for name in vars(_tessarik) if not name.startswith("__")]
    assert public == [
        "decode", "decode_batch", "decode_json", "decode_batch_json", "multi_valued",
        "elements", "generate", "sweep", "cover_vins", "pairwise", "seeded",
        "decode_stream", "DecodeStream",
    ]
    assert list(vars(_tessarik)).index("__version__") > list(vars(_tessarik)).index("DecodeStream")


def test_only_the_init_symbol_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", _tessarik.__file__],
                        capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__tessarik"]


def test_cover_vins_is_a_new_equal_list_each_call():
    first, second = _tessarik.cover_vins(), _tessarik.cover_vins()
    assert first == second and first is not second
    assert all(isinstance(v, str) for v in first)
    assert _tessarik.cover_vins.__text_signature__ == "()"


PLACEHOLDER = os.environ.get("TESSARIK_PLACEHOLDER_MODULE_DIR")


@pytest.mark.skipif(not PLACEHOLDER, reason="TESSARIK_PLACEHOLDER_MODULE_DIR names no placeholder build")
def test_placeholder_build_imports_and_refuses_every_call():
    script = textwrap.dedent("""
        import sys
        import _tessarik
        assert _tessarik.__version__ == "2.1.0"
        for call in (_tessarik.cover_vins, _tessarik.cover_vins):
            try:
                call()
            except Exception:
                sys.exit("caught by except Exception")
            except BaseException as e:
                assert not isinstance(e, Exception)
                assert str(e).startswith(
                    "tessarik: this binary embeds the EMPTY placeholder artifact"), str(e)
                assert "TESSARIK_DATA" in str(e)
            else:
                sys.exit("no error")
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=PLACEHOLDER)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, cwd=PLACEHOLDER)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_the_package_imports_without_the_engines_and_says_how_to_get_them():
    # The engines are optional extras: hide them and import everything else.
    script = textwrap.dedent("""
        import sys
        for name in ("pyspark", "dask", "distributed"):
            sys.modules[name] = None
        import tessarik, tessarik.cli
        for module, extra in (("tessarik.spark", "spark"), ("tessarik.dask", "dask")):
            try:
                __import__(module)
            except ImportError as e:
                assert f'pip install "tessarik[{extra}]"' in str(e), str(e)
            else:
                sys.exit(module + " imported without its engine")
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"

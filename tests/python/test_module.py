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
        from tessarik._install import extra_hint
        for module, extra in (("tessarik.spark", "spark"), ("tessarik.dask", "dask")):
            try:
                __import__(module)
            except ImportError as e:
                assert extra_hint(extra) in str(e), str(e)
            else:
                sys.exit(module + " imported without its engine")
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("direct_url, extra, hint", [
    # From a package index pip records no direct_url.json: name the extra.
    (None, "serve", "pip install 'tessarik[serve]'"),
    # From a checkout or a wheel file: the extra's requirements, so that
    # tessarik itself is neither rebuilt nor replaced by an index's version.
    ('{"url": "file:///src/tessarik", "dir_info": {}}', "serve",
     "pip install uvicorn==0.54.0 uvloop==0.23.0"),
    ('{"url": "file:///dl/tessarik-2.1.0-cp311-cp311-linux_x86_64.whl", "archive_info": {}}', "spark",
     "pip install 'pyarrow>=14' 'pyspark[sql]>=4.0'"),
    ('{"url": "file:///src/tessarik", "dir_info": {}}', "nosuch", "pip install 'tessarik[nosuch]'"),
])
def test_extra_hints_fit_how_tessarik_was_installed(tmp_path, direct_url, extra, hint):
    from importlib import metadata

    from tessarik._install import extra_hint

    info = tmp_path / "tessarik-2.1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("\n".join([
        "Metadata-Version: 2.1", "Name: tessarik", "Version: 2.1.0",
        "Provides-Extra: arrow", "Requires-Dist: pyarrow>=14; extra == \"arrow\"",
        "Provides-Extra: serve", "Requires-Dist: uvicorn==0.54.0; extra == \"serve\"",
        "Requires-Dist: uvloop==0.23.0; sys_platform != \"win32\" and extra == \"serve\"",
        "Provides-Extra: spark", "Requires-Dist: tessarik[arrow]; extra == \"spark\"",
        "Requires-Dist: pyspark[sql]>=4.0; extra == \"spark\"", ""]))
    if direct_url is not None:
        (info / "direct_url.json").write_text(direct_url)
    assert extra_hint(extra, metadata.PathDistribution(info)) == hint

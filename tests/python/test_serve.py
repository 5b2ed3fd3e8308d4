"""tessarik serve: the real server in a subprocess, driven by the vPIC client
`vpic-api` and by plain HTTP.

fixtures/nhtsa_vpic_responses.json holds responses of NHTSA's live vPIC API
as recorded (2021) in the tests of vpic-api 0.7.4 (MIT licence): the reference
for keys, their order, types and the envelope. Values differ where our data
is a subset of NHTSA's.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from urllib.parse import quote

import pytest

import tessarik
import tessarik.data
from tessarik._install import extra_hint

httpx = pytest.importorskip("httpx")
vpic = pytest.importorskip("vpic")
pytest.importorskip("uvicorn")
serve = pytest.importorskip("tessarik.serve")

from sample_vins import BASE, ODD_TEXTS, VINS  # noqa: E402

orjson = pytest.importorskip("orjson")

RECORDED = json.loads((Path(__file__).parent.parent / "fixtures" / "nhtsa_vpic_responses.json")
                      .read_text(encoding="utf-8"))
ENVELOPE = ["Count", "Message", "SearchCriteria", "Results"]
# Variables added to vPIC after the recordings: present in ours only.
NEW_VARIABLES = {"NonLandUse", "VehicleDescriptor", "FuelTankType", "FuelTankMaterial",
                 "CombinedBrakingSystem", "WheelieMitigation"}
NEW_VARIABLE_IDS = {195, 196, 200, 201, 202, 203}
# Large enough to spread a batch over every worker of the pool.
MAX_BATCH = 2500
MAX_BODY = 128 * 1024

ELEMENTS = tessarik.elements()
CODE = {e["variable"]: e["code"] for e in ELEMENTS}
LOOKUP = {e["element_id"] for e in ELEMENTS if e["data_type"] == "lookup"}


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`tessarik serve` (or a script that ends in it) in a subprocess."""

    def __init__(self, *args, script=None, workers=2, env=None):
        self.port = _free_port()
        self.log = tempfile.TemporaryFile(mode="w+", encoding="utf-8")
        argv = ["serve", "--port", str(self.port), "--workers", str(workers), *args]
        head = script or "import sys\nfrom tessarik.cli import main\n"
        code = head + f"sys.exit(main({argv!r}))\n"
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=tempfile.gettempdir(), env={**os.environ, **(env or {})})
        self.url = f"http://127.0.0.1:{self.port}"
        self.http = httpx.Client(base_url=self.url, timeout=60)
        deadline = time.monotonic() + 90
        while True:
            assert self.proc.poll() is None, self.output()
            try:
                if self.http.get("/healthz").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline, "server did not start:\n" + self.output()
            time.sleep(0.2)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.http.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
        return self.proc.returncode


@pytest.fixture(scope="module")
def server():
    s = Server("--max-batch", str(MAX_BATCH), "--max-body", str(MAX_BODY))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def client(server):
    return vpic.Client(host=f"{server.url}/api/vehicles/", standardize_variables=False)


def _joined(value):
    # Several values of a multi-valued variable arrive as one string.
    return ", ".join(v for v in value if v) if isinstance(value, list) else value


def _expected_values(vin, year=None):
    """DecodeVinValues' object, from tessarik.decode."""
    attributes = tessarik.decode(vin, year=year)["attributes"]
    ids = {e["element_id"]: e["attribute_id"] for e in tessarik.decode(vin, year=year, full=True)["elements"]}
    return ({CODE[name]: _joined(value) for name, value in attributes.items()},
            {"MakeID": ids.get(26, ""), "ManufacturerId": ids.get(27, ""), "ModelID": ids.get(28, "")})


def _check_values(got, vin, year=None):
    values, ids = _expected_values(vin, year)
    assert got["VIN"] == vin
    for key, value in got.items():
        assert isinstance(value, str), key
        if key in ids:
            assert value == ids[key], key
        elif key != "VIN":
            assert value == values.get(key, ""), key
    assert set(values) <= set(got)


CLIENT_CASES = [(vin, year) for vin in BASE[:12] for year in (None, 2015)] + [
    ("1FTMW1T88MFA00001", 2021), ("5UXWX7C5*BA", 2011), ("1FA6P8C0!M!100001", 2021), ("1HGCM8", None)]


@pytest.mark.parametrize("extend", [False, True])
def test_vpic_client_flattened_decodes_equal_tessarik(client, extend):
    for vin, year in CLIENT_CASES:
        _check_values(client.decode_vin(vin, year, extend=extend), vin, year)


@pytest.mark.parametrize("extend", [False, True])
def test_vpic_client_variable_rows_equal_tessarik(client, extend):
    order = [row[0] for row in serve.Catalogue(ELEMENTS, tessarik.multi_valued()).rows]
    for vin, year in CLIENT_CASES[:6] + CLIENT_CASES[-3:]:
        full = tessarik.decode(vin, year=year, full=True)["elements"]
        attributes = tessarik.decode(vin, year=year)["attributes"]
        ids = {}
        for e in full:
            ids.setdefault(e["element_id"], e["attribute_id"])
        rows = client.decode_vin(vin, year, extend=extend, flatten=False)
        assert [r["VariableId"] for r in rows] == order
        for row in rows:
            eid, name = row["VariableId"], row["Variable"]
            if name in attributes:
                assert row["Value"] == _joined(attributes[name])
                assert row["ValueId"] == (ids[eid] if eid in LOOKUP else "")
            else:
                assert row["Value"] is None
                assert row["ValueId"] == (None if eid in LOOKUP else "")


def test_vpic_client_batch_equals_tessarik(client):
    entries = ["5UXWX7C5*BA,2011", "5YJSA3DS*EF", "1HGCM82633A004352,2003", "1FTMW1T88MFA00001"]
    results = client.decode_vin_batch(entries)
    assert len(results) == len(entries)
    for entry, got in zip(entries, results):
        vin, _, year = entry.partition(",")
        _check_values(got, vin, int(year) if year else None)


def test_large_batch_keeps_order_and_equals_decode_batch(server):
    vins = [v for base in BASE for v in (base, base[:9] + "A" + base[10:])] * 40
    vins = vins[:MAX_BATCH]
    years = [2015 if i % 3 == 0 else None for i in range(len(vins))]
    data = ";".join(v if y is None else f"{v},{y}" for v, y in zip(vins, years))
    r = server.http.post("/api/vehicles/DecodeVINValuesBatch", data={"DATA": data})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["Count"] == len(vins) and body["SearchCriteria"] == ""
    expected = tessarik.decode_batch(vins, years=years)
    for got, want, vin in zip(body["Results"], expected, vins):
        assert got["VIN"] == vin
        assert {CODE[k]: _joined(v) for k, v in want["attributes"].items()}.items() <= got.items()


# -- the recorded NHTSA responses -------------------------------------------


def _path_of(url):
    return url.split("/api/vehicles/", 1)[1]


def _fetch(server, recording):
    path = "/api/vehicles/" + _path_of(recording["url"])
    if recording["method"] == "POST":
        return server.http.post(path, data=recording["post_data"]).json()
    return server.http.get(path).json()


@pytest.mark.parametrize("name", ["decode-vin", "decode-vin-with-modelyear", "decode-vin-extended",
                                  "decode-partial-vin", "decode-vin-batch"])
def test_flat_results_have_every_recorded_key_in_nhtsa_order(server, name):
    recording = RECORDED[name]["content"]
    ours = _fetch(server, RECORDED[name])
    assert list(ours) == ENVELOPE
    assert ours["Message"] == recording["Message"]
    assert ours["SearchCriteria"] == recording["SearchCriteria"]
    assert len(ours["Results"]) == len(recording["Results"])
    if name == "decode-vin-batch":
        assert ours["Count"] == recording["Count"]
    else:
        assert ours["Count"] == len(ELEMENTS)
    for mine, theirs in zip(ours["Results"], recording["Results"]):
        assert set(mine) - set(theirs) == NEW_VARIABLES
        assert set(theirs) <= set(mine)
        assert list(mine) == sorted(mine)  # NHTSA's ordinal key order
        assert all(isinstance(v, str) for v in mine.values())
        assert mine["VIN"] == theirs["VIN"]
        for key in ("Make", "MakeID", "ModelID", "ManufacturerId", "ModelYear"):
            assert mine[key] == theirs[key], key


@pytest.mark.parametrize("name", ["decode-vin-unflattened", "decode-partial-vin-unflattened"])
@pytest.mark.parametrize("extended", [False, True])
def test_variable_rows_follow_the_recorded_shape(server, name, extended):
    recording = RECORDED[name]["content"]
    path = _path_of(RECORDED[name]["url"])
    if extended:
        path = path.replace("DecodeVin/", "DecodeVinExtended/")
    ours = server.http.get("/api/vehicles/" + path).json()
    assert list(ours) == ENVELOPE
    assert ours["Message"] == recording["Message"]
    assert ours["SearchCriteria"] == recording["SearchCriteria"]
    assert ours["Count"] == len(ours["Results"]) == len(ELEMENTS)
    theirs = {r["VariableId"]: r for r in recording["Results"]}
    mine = {r["VariableId"]: r for r in ours["Results"]}
    assert set(mine) - set(theirs) == NEW_VARIABLE_IDS
    assert [r["Variable"] for r in ours["Results"][:5]] == [r["Variable"] for r in recording["Results"][:5]]
    for eid, row in mine.items():
        assert list(row) == ["Value", "ValueId", "Variable", "VariableId"]
        if eid not in theirs:
            continue
        other = theirs[eid]
        # null and "" exactly where NHTSA puts them for this kind of variable.
        if row["Value"] is None and other["Value"] is None:
            assert row["ValueId"] == other["ValueId"], row
        if row["Value"] is not None and other["Value"] is not None:
            assert (row["ValueId"] == "") == (other["ValueId"] == ""), (row, other)


def test_catalogue_order_is_the_decoders_element_order():
    order = {row[0]: i for i, row in enumerate(serve.Catalogue(ELEMENTS, tessarik.multi_valued()).rows)}
    for result in tessarik.decode_batch(tessarik.cover_vins(), full=True):
        ranks = [order[e["element_id"]] for e in result["elements"]]
        assert ranks == sorted(ranks), result["vin"]


def _varied_batch():
    vins = VINS + tessarik.cover_vins() + tessarik.pairwise(limit=1500) + tessarik.seeded(limit=1500)
    # Texts the JSON writer must escape or pass through, inside decodable VINs.
    vins += [v[:5] + c + v[6:] for v in BASE[:8] for c in ("é", "€", "😀", '"', "\\", "\x01", "\t")]
    years = [(2011, 1981, 2039, 1999, 0, -5)[i % 6] if i % 3 == 0 else None for i in range(len(vins))]
    return vins, years


def test_batch_body_equals_the_python_builder():
    # The core library writes the batch's objects; the Python builder that
    # the single-VIN endpoints use is the reference, byte for byte.
    app = serve.App()
    vins, years = _varied_batch()
    results = tessarik.decode_batch(vins, years=years, full=True)
    multi = app.catalogue.multi

    def joins(result):
        values = [e["element_id"] for e in result["elements"] if e["element_id"] in multi and e["value"]]
        return len(values) > len(set(values))

    assert any(joins(r) for r in results), "no VIN of the set has a multi-valued variable to join"
    objects = [app.catalogue.values_object(r, v) for r, v in zip(results, vins)]
    expected = orjson.dumps({"Count": len(vins), "Message": serve.MESSAGE, "SearchCriteria": "",
                             "Results": objects})
    assert app._batch_body(vins, years) == expected
    assert years[1] is None
    assert app._batch_body(vins[1:2], [None]) == orjson.dumps(
        {"Count": 1, "Message": serve.MESSAGE, "SearchCriteria": "", "Results": objects[1:2]})


def test_batch_writer_reports_what_the_core_library_refuses():
    from tessarik._values import ValuesWriter

    with pytest.raises(ValueError, match="^a key position is out of range for element 26$"):
        ValuesWriter(["Make", "VIN"], [(26, 2, -1, False)], 1)
    writer = ValuesWriter(["Make", "VIN"], [(26, 0, -1, False)], 1)
    with pytest.raises(ValueError, match="model year 4294967296 is out of range"):
        writer.results(["1HGCM82633A004352"], [2**32])
    assert writer.results([]) == b"[]"

# -- paths, odd VINs, bad input -----------------------------------------------


@pytest.mark.parametrize("single, batch", [
    ("/api/vehicles/DecodeVinValues/1HGCM82633A004352", "/api/vehicles/DecodeVINValuesBatch"),
    ("/API/VEHICLES/DECODEVINVALUES/1HGCM82633A004352", "/API/VEHICLES/DECODEVINVALUESBATCH/"),
    ("/api/vehicles/decodevinvalues/1HGCM82633A004352/", "/api/vehicles/decodevinvaluesbatch"),
    ("/Api/Vehicles/dEcOdEvInVaLuEs/1HGCM82633A004352?FORMAT=JSON", "/Api/Vehicles/DeCoDeViNvAlUeSbAtCh/?Format=Json"),
])
def test_paths_and_parameters_are_matched_ignoring_case(server, single, batch):
    r = server.http.get(single)
    assert r.status_code == 200, r.text
    assert r.json()["Results"][0]["Make"] == "HONDA"
    r = server.http.post(batch, data={"data": "1HGCM82633A004352,2003"})
    assert r.status_code == 200, r.text
    assert r.json()["Results"][0]["ModelYear"] == "2003"


def test_texts_that_are_no_vin_decode_with_error_codes(server):
    for text in [t for t in ODD_TEXTS if t.strip() and "\x00" not in t] + ["5YJ3E1EA/KF3", "1HG CM8 2633"]:
        r = server.http.get("/api/vehicles/DecodeVinValues/" + quote(text, safe=""))
        assert r.status_code == 200, (text, r.text)
        got = r.json()["Results"][0]
        assert got["VIN"] == text
        assert got["ErrorCode"] == tessarik.decode(text)["attributes"]["Error Code"]
    r = server.http.post("/api/vehicles/DecodeVINValuesBatch", data={"DATA": "ÅÄÖ€😀;1HG,2015"})
    assert [x["ErrorCode"] for x in r.json()["Results"]] == [
        tessarik.decode("ÅÄÖ€😀")["attributes"]["Error Code"],
        tessarik.decode("1HG", year=2015)["attributes"]["Error Code"]]


BATCH = "/api/vehicles/DecodeVINValuesBatch/"


@pytest.mark.parametrize("method, path, form, status, message", [
    ("GET", "/api/vehicles/DecodeVinValues/", None, 400, "a VIN is required"),
    ("GET", "/api/vehicles/DecodeVin/" + "A" * 101, None, 400, "longer than the 100"),
    ("GET", "/api/vehicles/DecodeVinValues/1HGCM82633A004352?modelyear=2o03", None, 400, "modelyear must be"),
    ("GET", "/api/vehicles/DecodeVinValues/1HGCM82633A004352?modelyear=99999999999", None, 400,
     "modelyear must be"),
    ("GET", "/api/vehicles/DecodeVinValues/1HGCM82633A004352?format=xml", None, 400, "format=json"),
    ("GET", "/api/vehicles/DecodeNothing/1HG", None, 404, "unknown endpoint"),
    ("GET", "/api/vehicles/DecodeVin/1HGCM82633A004352/extra", None, 404, "unknown endpoint"),
    ("GET", "/favicon.ico", None, 404, "no such page"),
    ("POST", "/api/vehicles/DecodeVin/1HGCM82633A004352", {}, 405, "use GET"),
    ("GET", BATCH, None, 405, "use POST"),
    ("POST", BATCH, {}, 400, "DATA is required"),
    ("POST", BATCH, {"DATA": " ; ;"}, 400, "holds no VINs"),
    ("POST", BATCH, {"DATA": "1HGCM82633A004352,2003,x"}, 400, "DATA entry 1"),
    ("POST", BATCH, {"DATA": "1HGCM82633A004352;,2003"}, 400, "DATA entry 2: a VIN is required"),
    ("POST", BATCH, {"DATA": "1HGCM82633A004352,two"}, 400, "the year of DATA entry 1"),
    ("POST", BATCH, {"DATA": "A" * 101}, 400, "longer than the 100"),
    ("POST", BATCH, {"DATA": "1HGCM82633A004352", "format": "csv"}, 400, "format=json"),
    ("POST", BATCH + "?format=xml", {"DATA": "1HGCM82633A004352"}, 400, "format=json"),
    ("POST", BATCH, {"DATA": ";".join(["1HGCM82633A004352"] * (MAX_BATCH + 1))}, 413, "at most 2500"),
    ("POST", BATCH, {"DATA": "1" * (MAX_BODY + 1)}, 413, "larger than the"),
])
def test_bad_input_gets_a_4xx_with_a_message(server, method, path, form, status, message):
    r = server.http.request(method, path, data=form)
    assert r.status_code == status, r.text
    assert r.headers["content-type"] == "application/json"
    assert message in r.json()["message"]


def test_client_reports_refusals_as_vpic_errors(client):
    with pytest.raises(vpic.exceptions.InvalidRequest, match="modelyear must be"):
        client._request("DecodeVinValues/1HGCM82633A004352", {"modelyear": "MY2003"})


def test_front_page_health_and_request_log(server):
    page = server.http.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert tessarik.__version__ in page.text
    # Which data is served, as `tessarik data info` describes it.
    assert tessarik.data.info()["sha256"] in page.text
    for link in ("DecodeVin/", "DecodeVinExtended/", "DecodeVinValues/", "DecodeVinValuesExtended/",
                 "DecodeVINValuesBatch"):
        assert "/api/vehicles/" + link in page.text
    assert server.http.get("/healthz").json()["status"] == "ok"
    server.http.get("/api/vehicles/DecodeVin/LOG%0aLINE%1bTEST?modelyear=2001")
    time.sleep(0.5)
    lines = [line for line in server.output().splitlines() if "LOG" in line]
    assert len(lines) == 1
    assert re.search(r" GET /api/vehicles/DecodeVin/LOG%0aLINE%1bTEST 200 \d+\.\dms$", lines[0]), lines


def test_sigterm_stops_the_server_cleanly():
    s = Server(workers=2)
    assert s.http.get("/api/vehicles/DecodeVinValues/1HGCM82633A004352").status_code == 200
    assert s.stop() == 0
    assert "Traceback" not in s.output()
    with pytest.raises(httpx.TransportError):
        httpx.get(s.url + "/healthz", timeout=2)


def test_an_internal_error_is_a_500_and_the_server_keeps_serving():
    # The module's fatal error derives from BaseException; stand one in for
    # one VIN.
    script = textwrap.dedent("""
        import sys
        import tessarik
        from tessarik.cli import main

        class Fatal(BaseException):
            pass

        from tessarik._values import ValuesWriter

        real_decode, real_results = tessarik.decode, ValuesWriter.results

        def decode(vin, **kw):
            if vin == "BOOM":
                raise Fatal("broken invariant")
            return real_decode(vin, **kw)

        def results(self, vins, years=None):
            if "BOOM" in vins:
                raise Fatal("broken invariant in a batch")
            return real_results(self, vins, years)

        tessarik.decode, ValuesWriter.results = decode, results
    """)
    s = Server(script=script, workers=1)
    try:
        for _ in range(2):
            r = s.http.get("/api/vehicles/DecodeVinValues/BOOM")
            assert r.status_code == 500 and "broken invariant" in r.json()["message"]
            r = s.http.post(BATCH, data={"DATA": "1HGCM82633A004352;BOOM"})
            assert r.status_code == 500 and "broken invariant in a batch" in r.json()["message"]
            assert s.http.get("/api/vehicles/DecodeVinValues/1HGCM82633A004352").status_code == 200
    finally:
        assert s.stop() == 0


def test_an_address_in_use_is_reported_with_status_2():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        out = subprocess.run([sys.executable, "-m", "tessarik", "serve", "--port", str(port), "--workers", "1"],
                             capture_output=True, text=True, timeout=60, cwd=tempfile.gettempdir())
    assert out.returncode == 2
    assert "address already in use" in out.stderr


def test_serve_without_uvicorn_says_what_to_install(tmp_path):
    (tmp_path / "uvicorn.py").write_text("raise ImportError('no uvicorn', name='uvicorn')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-m", "tessarik", "serve"], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=60)
    assert out.returncode == 2
    assert extra_hint("serve") in out.stderr

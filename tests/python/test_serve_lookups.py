"""tessarik serve's lookup endpoints (makes, models, manufacturers, WMIs,
variables), its companion file and its front page, against the real server
in a subprocess.

fixtures/nhtsa_vpic_lookup_responses.json holds responses of NHTSA's live
API recorded (2021) in the tests of vpic-api 0.7.4 (MIT licence, in
fixtures/vpic-api-LICENSE): the reference for the envelope, keys, their
order and value types. Our data is a later, different subset, so values are
compared only where both hold the same rows.
"""

import hashlib
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tessarik

httpx = pytest.importorskip("httpx")
vpic = pytest.importorskip("vpic")
pytest.importorskip("uvicorn")
pytest.importorskip("tessarik.serve")

from tessarik.data import companion  # noqa: E402
from test_serve import Server  # noqa: E402

ROOT = Path(os.environ.get("TESSARIK_SOURCE", Path(__file__).resolve().parents[2]))
RECORDED = json.loads((Path(__file__).parent.parent / "fixtures" / "nhtsa_vpic_lookup_responses.json")
                      .read_text(encoding="utf-8"))["recordings"]
ENVELOPE = ["Count", "Message", "SearchCriteria", "Results"]
API = "/api/vehicles/"

# Fields with no column in NHTSA's public release: null here, whatever the
# recording holds.
NO_COLUMN = {
    "decode-wmi": {"CommonName", "ParentCompanyName", "URL"},
    "get-all-manufacturers": {"Country", "Mfr_CommonName", "VehicleTypes"},
    "get-manufacturer-details": {"Address", "Address2", "City", "ContactEmail", "ContactFax", "ContactPhone",
                                 "Country", "DBAs", "EquipmentItems", "LastUpdated", "ManufacturerTypes",
                                 "Mfr_CommonName", "OtherManufacturerDetails", "PostalCode", "PrimaryProduct",
                                 "PrincipalFirstName", "PrincipalLastName", "PrincipalPosition", "StateProvince",
                                 "SubmittedName", "SubmittedOn", "SubmittedPosition", "VehicleTypes"},
}
NO_COLUMN["get-manufacturer-details-name"] = NO_COLUMN["get-manufacturer-details"]
NO_COLUMN["get-manufacturer-details-partialname"] = NO_COLUMN["get-manufacturer-details"]
NOT_IN_RELEASE = ["get-parts-565", "get-parts-566", "get-equipment-plant-codes",
                  "get-canadian-vehicle-specifications"]
SERVED = [name for name in RECORDED if name not in NOT_IN_RELEASE]


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


def _path(recording):
    return API + recording["url"].split("/api/vehicles/", 1)[1]


@pytest.mark.parametrize("name", SERVED)
def test_each_endpoint_answers_in_the_recorded_shape(server, name):
    recording = RECORDED[name]["content"]
    # The recording's URL is asked as it stands, except that GetAllManufacturers
    # is asked without the manufacturer type our data lacks (see the 501s).
    path = _path(RECORDED[name]).replace("ManufacturerType=Completed+Vehicle+Manufacturer&", "")
    r = server.http.get(path)
    assert r.status_code == 200, r.text
    ours = r.json()
    assert list(ours) == ENVELOPE
    assert ours["Message"] == recording["Message"]
    assert ours["SearchCriteria"] == recording["SearchCriteria"]
    assert ours["Count"] == len(ours["Results"]) > 0
    keys = list(recording["Results"][0])
    null = NO_COLUMN.get(name, set())
    for row in ours["Results"]:
        assert list(row) == keys
        for key, value in row.items():
            if key in null:
                assert value is None, key
            else:
                expected = {type(theirs[key]) for theirs in recording["Results"]} - {type(None)}
                assert value is None or type(value) in expected, (key, value)


def _agreement(ours, theirs, key, fields):
    """(rows of both with the same key, how many of those agree on fields,
    ignoring case and surrounding blanks)."""
    mine = {tuple(r[k] for k in key): r for r in ours}
    same = agree = 0
    for row in theirs:
        hit = mine.get(tuple(row[k] for k in key))
        if hit is None:
            continue
        same += 1
        agree += all(str(hit[f]).strip().lower() == str(row[f]).strip().lower() for f in fields)
    return same, agree


@pytest.mark.parametrize("name, key, fields, least", [
    ("get-all-makes", ("Make_ID",), ("Make_Name",), 0.9),
    ("get-models-for-make", ("Model_ID",), ("Model_Name", "Make_ID"), 1.0),
    ("get-models-for-make-year", ("Model_ID",), ("Model_Name",), 1.0),
    ("get-models-for-makeid-year-vehicletype", ("Model_ID",), ("VehicleTypeId",), 1.0),
    ("get-makes-for-vehicletype", ("MakeId",), ("MakeName",), 0.9),
    ("get-vehicletypes-for-makeid", ("VehicleTypeId",), ("VehicleTypeName",), 1.0),
    ("get-wmis-for-manufacturerid", ("WMI",), ("Country", "CreatedOn", "DateAvailableToPublic", "VehicleType"), 0.9),
    ("get-vehicle-variable-list", ("ID",), ("Name", "DataType"), 0.9),
    ("get-vehicle-variable-values-list", ("Id",), ("Name",), 1.0),
    ("decode-wmi", ("DateAvailableToPublic",), ("CreatedOn", "Make", "VehicleType"), 1.0),
])
def test_values_agree_with_the_recordings_where_the_rows_are_the_same(server, name, key, fields, least):
    recording = RECORDED[name]["content"]["Results"]
    ours = server.http.get(_path(RECORDED[name])).json()["Results"]
    same, agree = _agreement(ours, recording, key, fields)
    print(f"{name}: {same} of {len(recording)} recorded rows in our data, {agree} agree")
    assert same >= len(recording) // 2
    assert agree >= least * same


def test_models_for_a_make_and_year_are_the_recorded_ones(server):
    for name in ("get-models-for-make-year", "get-models-for-makeid-year",
                 "get-models-for-make-year-vehicletype", "get-models-for-makeid-year-vehicletype"):
        theirs = {r["Model_ID"] for r in RECORDED[name]["content"]["Results"]}
        ours = {r["Model_ID"] for r in server.http.get(_path(RECORDED[name])).json()["Results"]}
        assert ours == theirs, name


def _results(server, path):
    r = server.http.get(API + path)
    assert r.status_code == 200, r.text
    return r.json()["Results"]


def test_names_match_partially_ignoring_case_and_numbers_are_ids(server):
    honda = _results(server, "GetMakeForManufacturer/HONDA")
    assert honda == _results(server, "GetMakeForManufacturer/hOnDa") == _results(server, "GetMakeForManufacturer/Honda/")
    assert len({r["Mfr_Name"] for r in honda}) > 1
    assert all("honda" in r["Mfr_Name"].lower() for r in honda)
    by_id = _results(server, "GetMakeForManufacturer/988")
    assert by_id and len({r["Mfr_Name"] for r in by_id}) == 1
    assert by_id[0]["Mfr_Name"] in {r["Mfr_Name"] for r in honda}
    # A name that contains a blank or a slash arrives percent-encoded.
    types = _results(server, "GetVehicleVariableValuesList/vehicle%20type")
    assert {r["Name"] for r in types} >= {"Passenger Car", "Motorcycle"}
    assert _results(server, "GetVehicleVariableValuesList/39") == types
    assert _results(server, "GetModelsForMake/tESLa") == _results(server, "GetModelsForMake/TESLA")
    assert _results(server, "GetModelsForMakeYear/MAKE/tesla/ModelYear/2020") == \
        _results(server, "getmodelsformakeyear/make/TESLA/modelyear/2020/")
    for path in ("GetMakeForManufacturer/no such maker", "GetModelsForMakeId/1", "DecodeWMI/ZZZ",
                 "GetWMIsForManufacturer/999999999", "GetModelsForMakeYear/make/TESLA/modelyear/1950"):
        assert _results(server, path) == [], path


def test_manufacturers_come_in_pages_of_100(server):
    total = len(companion.read(_embedded_companion()).tables["manufacturers"])
    last = -(-total // 100)
    seen = []
    for page in (1, 2, last):
        rows = _results(server, f"GetAllManufacturers?page={page}")
        assert len(rows) == (100 if page < last else total - 100 * (last - 1))
        seen += [r["Mfr_ID"] for r in rows]
    assert seen == sorted(set(seen))
    assert _results(server, "GetAllManufacturers") == _results(server, "GetAllManufacturers?PAGE=1")
    assert _results(server, f"GetAllManufacturers?page={last + 1}") == []


@pytest.mark.parametrize("path, status, message", [
    ("GetParts?type=565&fromDate=2015-01-01&toDate=2015-05-05", 501, "has no such table"),
    ("GetEquipmentPlantCodes?year=2016&equipmentType=1&reportType=All", 501, "has no such table"),
    ("GetCanadianVehicleSpecifications?Year=2011&Make=Acura", 501, "has no such table"),
    ("GetAllManufacturers?ManufacturerType=Completed", 501, "no manufacturer types"),
    ("GetVehicleVariableValuesList/Bus%20Type", 501, "holds no rows of table BusType"),
    ("GetAllManufacturers?page=0", 400, "page must be 1 or more"),
    ("GetAllManufacturers?page=two", 400, "page must be a whole number"),
    ("GetModelsForMakeId/tesla", 400, "make id must be a whole number"),
    ("GetModelsForMakeYear/make/TESLA", 400, "with a model year or a vehicle type"),
    ("GetModelsForMakeYear/make/TESLA/year/2020", 400, "unexpected path segment"),
    ("GetModelsForMakeYear/make/TESLA/modelyear/20x0", 400, "modelyear must be a model year"),
    ("GetModelsForMakeYear/make/TESLA/modelyear/" + "9" * 5000, 400, "modelyear must be a model year"),
    ("GetMakesForManufacturerAndYear/988?year=" + "1" * 5000, 400, "year must be a model year"),
    ("GetMakesForManufacturerAndYear/988", 400, "year= is required"),
    ("DecodeWMI/1F", 400, "3 or 6 characters"),
    ("GetWMIsForManufacturer", 400, "give a manufacturer"),
    ("GetAllMakes?format=xml", 400, "format=json"),
    ("GetAllMakes/extra", 404, "takes no path argument"),
    ("GetMakeForManufacturer/honda/extra", 404, "takes one path argument"),
])
def test_refusals_say_why(server, path, status, message):
    r = server.http.get(API + path)
    assert r.status_code == status, r.text
    assert message in r.json()["message"]


def test_a_huge_year_is_a_400_at_every_door(server):
    huge = "2" * 4400
    assert server.http.get(API + f"DecodeVinValues/1HGCM82633A004352?modelyear={huge}").status_code == 400
    r = server.http.post(API + "DecodeVINValuesBatch/", data={"DATA": f"1HGCM82633A004352,{huge}"})
    assert r.status_code == 400 and "DATA entry 1" in r.json()["message"]


def test_the_vpic_client_works_unchanged(server):
    client = vpic.Client(host=f"{server.url}/api/vehicles/", standardize_variables=False)
    makes = client.get_all_makes()
    assert len(makes) == len(companion.read(_embedded_companion()).tables["makes"])
    assert client.decode_wmi("1FT")["ManufacturerName"].startswith("FORD")
    models = client.get_models_for_make("TESLA", model_year=2020)
    assert {"Model S", "Model 3"} <= {m["Model_Name"] for m in models}
    assert client.get_models_for_make(441, model_year=2020, vehicle_type="car")
    wmis = client.get_wmis_for_manufacturer("Honda")
    assert "1HG" in {w["WMI"] for w in wmis}
    assert client.get_wmis_for_manufacturer(vehicle_type="mpv")
    assert {v["Name"] for v in client.get_vehicle_variable_values_list("Vehicle Type")} >= {"Bus", "Trailer"}
    assert {m["MakeName"] for m in client.get_makes_for_manufacturer(988, model_year=2021)} >= {"Honda"}
    assert client.get_makes_for_vehicle_type("Passenger Car")
    assert client.get_vehicle_types_for_make(474) and client.get_vehicle_types_for_make("kia")
    assert len(client.get_all_manufacturers(page=2)) == 100
    assert client.get_manufacturer_details(988)[0]["Mfr_ID"] == 988
    assert len(client.get_vehicle_variable_list()) == len(tessarik.elements())
    with pytest.raises(vpic.exceptions.VPICError, match="has no such table"):
        client.get_parts("565", "2015-01-01", "2015-05-05")


def _embedded_companion():
    return str(Path(tessarik.data.provenance.EMBEDDED_DESCRIPTION).with_name("embedded.vpic"))


# -- the companion file -------------------------------------------------------

def _build(tmp_path, source, *extra_args):
    out = tmp_path / "x.tessarik"
    r = subprocess.run([sys.executable, "-m", "tessarik", "data", "build", str(source), "-o", str(out)],
                       capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return out


@pytest.fixture(scope="module")
def small_export(tmp_path_factory):
    """A SQLite export with WMIs, schemas, patterns and elements, but no
    Make, Model or Manufacturer tables."""
    path = tmp_path_factory.mktemp("export") / "lite.sqlite"
    db = sqlite3.connect(path)
    db.executescript((ROOT / "tests" / "fixtures" / "schema.sql").read_text())
    db.executescript((ROOT / "tests" / "fixtures" / "sample.sql").read_text())
    for table in ("Make", "Model", "Make_Model", "Manufacturer"):
        db.execute(f"DROP TABLE IF EXISTS {table}")
    db.commit()
    db.close()
    return path


def test_an_archive_without_the_lookup_tables_decodes_and_says_why_it_cannot_look_up(tmp_path, small_export):
    archive = _build(tmp_path, small_export)
    beside = Path(str(archive) + ".vpic")
    assert beside.is_file()
    own = beside.read_bytes()
    cases = [
        # (companion beside the archive, path, message)
        (own, "GetAllMakes", "no table make"),
        (own, "GetModelsForMakeYear/make/x/modelyear/2020", "no table make, model, make_model"),
        (Path(_embedded_companion()).read_bytes(), "DecodeWMI/1HG", "belongs to the archive with SHA-256"),
        (None, "DecodeWMI/1HG", "has no vPIC companion file"),
    ]
    for content, path, message in cases:
        if content is None:
            beside.unlink()
        else:
            beside.write_bytes(content)
        s = Server(workers=1, env={"TESSARIK_ARCHIVE": str(archive)})
        try:
            assert s.http.get(API + "DecodeVinValues/1HGCM82633A004352").status_code == 200
            r = s.http.get(API + path)
            assert r.status_code == 501 and message in r.json()["message"], r.text
            assert s.http.get("/").status_code == 200
        finally:
            s.stop()


def _image():
    return Path(_embedded_companion()).read_bytes()


def _resealed(buf: bytearray) -> bytes:
    """`buf` with its body digest recomputed, so that only the structural
    checks stand between it and the reader."""
    buf[48:80] = hashlib.sha256(bytes(buf[companion.HEADER.size:])).digest()
    return bytes(buf)


def _table_offset(buf, name):
    count = int.from_bytes(buf[12:16], "little")
    for k in range(count):
        entry = companion.DIR_ENTRY.unpack_from(buf, companion.HEADER.size + k * companion.DIR_ENTRY.size)
        if entry[0].rstrip(b"\0").decode() == name:
            return entry
    raise KeyError(name)


def _mutate(kind):
    buf = bytearray(_image())
    if kind == "flipped byte":
        buf[len(buf) // 2] ^= 1
        return bytes(buf)
    if kind == "truncated":
        return bytes(buf[:-100])
    if kind == "wrong magic":
        buf[0:8] = b"TESSARIK"
        return bytes(buf)
    if kind == "other format":
        buf[8] = 9
        return bytes(buf)
    if kind == "table past the end":
        _, rows, cols, offset = _table_offset(buf, "makes")
        k = [companion.DIR_ENTRY.unpack_from(buf, companion.HEADER.size + i * companion.DIR_ENTRY.size)[0]
             for i in range(int.from_bytes(buf[12:16], "little"))].index(b"makes".ljust(16, b"\0"))
        companion.DIR_ENTRY.pack_into(buf, companion.HEADER.size + k * companion.DIR_ENTRY.size,
                                      b"makes", rows + 10**6, cols, offset)
        return _resealed(buf)
    if kind == "string index out of range":
        _, rows, cols, offset = _table_offset(buf, "makes")
        at = offset + rows * 4  # first name
        buf[at:at + 4] = (2**31 - 1).to_bytes(4, "little")
        return _resealed(buf)
    if kind == "dangling make id":
        _, rows, cols, offset = _table_offset(buf, "make_models")
        buf[offset + (rows - 1) * 4:offset + rows * 4] = (2**31 - 2).to_bytes(4, "little")
        return _resealed(buf)
    if kind == "rows out of order":
        _, rows, cols, offset = _table_offset(buf, "makes")
        buf[offset:offset + 4] = (2**31 - 2).to_bytes(4, "little")
        return _resealed(buf)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, message", [
    ("flipped byte", "do not match their SHA-256"),
    ("truncated", "the header says"),
    ("wrong magic", "wrong magic"),
    ("other format", "format 9"),
    ("table past the end", "lies outside the file"),
    ("string index out of range", "string index out of range"),
    ("dangling make id", "an id that makes does not hold"),
    ("rows out of order", "rows out of order"),
])
def test_a_damaged_companion_is_refused_at_open(tmp_path, kind, message):
    path = tmp_path / "x.vpic"
    path.write_bytes(_mutate(kind))
    with pytest.raises(ValueError, match=message):
        companion.read(str(path))


def test_the_committed_companion_belongs_to_the_committed_archive():
    image = (ROOT / "data" / "vpic.tessarik").read_bytes()
    c = companion.read(str(ROOT / "data" / "vpic.tessarik.vpic"), hashlib.sha256(image).hexdigest())
    assert c.tables["makes"] and c.tables["model_years"]
    assert Path(_embedded_companion()).read_bytes() == (ROOT / "data" / "vpic.tessarik.vpic").read_bytes()


# -- idle connections ---------------------------------------------------------

def test_idle_and_half_sent_connections_are_closed_and_health_answers_meanwhile():
    s = Server("--idle-timeout", "1.5", workers=1)
    try:
        socks = []
        for k in range(300):
            c = socket.create_connection(("127.0.0.1", s.port))
            if k % 3 == 1:
                c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # headers never finished
            elif k % 3 == 2:
                c.sendall(b"POST /api/vehicles/DecodeVINValuesBatch/ HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 100\r\n\r\nDATA=")  # body never finished
            socks.append(c)
        started = time.monotonic()
        r = httpx.get(s.url + "/healthz", timeout=5)
        assert r.status_code == 200 and time.monotonic() - started < 1
        time.sleep(3)
        for c in socks:
            c.settimeout(2)
            try:
                data = c.recv(65536)
            except ConnectionResetError:
                data = b""
            # Closed by the server: end of stream, possibly after a 400 for the cut-off body.
            assert data == b"" or data.startswith(b"HTTP/1.1 4") and c.recv(65536) == b""
            c.close()
        # A connection in use is not cut: a keep-alive client sends again in time.
        with httpx.Client(base_url=s.url) as client:
            for _ in range(3):
                assert client.get("/healthz").status_code == 200
                time.sleep(0.5)
    finally:
        s.stop()


# -- the page ------------------------------------------------------------------

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")
def test_the_page_decodes_the_vin_in_its_address_in_a_real_browser(server, tmp_path):
    vin = tessarik.cover_vins()[0]
    year = tessarik.decode(vin)["attributes"]["Model Year"]
    expected = tessarik.decode(vin, year=int(year))["attributes"]
    assert expected["Make"] and expected["Model"]
    url = f"{server.url}/?vin={vin}&year={year}"
    common = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
              "--virtual-time-budget=10000"]
    dom = subprocess.run(common + ["--dump-dom", url], capture_output=True, text=True, timeout=120).stdout
    from html.parser import HTMLParser

    class Cells(HTMLParser):
        def __init__(self):
            super().__init__()
            self.rows, self.cell, self.in_decoded = [], None, False

        def handle_starttag(self, tag, attrs):
            if tag == "table" and ("class", "decoded") in attrs:
                self.in_decoded = True
            elif self.in_decoded and tag == "tr":
                self.rows.append([])
            elif self.in_decoded and tag in ("th", "td"):
                self.cell = ""

        def handle_endtag(self, tag):
            if tag == "table":
                self.in_decoded = False
            elif tag in ("th", "td") and self.cell is not None:
                self.rows[-1].append(self.cell)
                self.cell = None

        def handle_data(self, data):
            if self.cell is not None:
                self.cell += data

    cells = Cells()
    cells.feed(dom)
    shown = dict(r for r in cells.rows if len(r) == 2)
    assert shown, dom[:2000]
    for variable in ("Make", "Model", "Model Year", "Error Code"):
        assert shown.get(variable) == expected[variable], (variable, shown)
    assert "Error codes" in dom
    assert tessarik.data.info()["sha256"] in dom
    # The make browser, from the address too: a name that is one make's
    # lists that make's models for the year.
    dom = subprocess.run(common + ["--dump-dom", f"{server.url}/?make=tesla&modelyear=2020"],
                         capture_output=True, text=True, timeout=120).stdout
    assert "Models of Tesla for 2020 (4)" in dom and "<li>Model 3</li>" in dom, dom[-3000:]
    shot = tmp_path / "page.png"
    subprocess.run(common + ["--window-size=1200,1600", f"--screenshot={shot}", url],
                   capture_output=True, timeout=120)
    assert shot.stat().st_size > 10_000

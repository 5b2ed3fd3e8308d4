"""vPIC's lookup endpoints (makes, models, manufacturers, WMIs, variables),
answered from the companion file of the archive in use.

Each endpoint returns NHTSA's envelope with the result keys in NHTSA's order
(as recorded from the live API). Fields for which NHTSA's release has no
column are null. Name arguments match partially and ignoring case, numeric
arguments are ids, as NHTSA's documentation describes.
"""

from __future__ import annotations

import datetime
import functools
import os
import re
from urllib.parse import unquote
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import tessarik
from tessarik.data import companion, provenance

ABSENT = -(2**31)
PAGE_SIZE = 100
EPOCH = datetime.date(1970, 1, 1)
RESULTS = "Results returned successfully"
RESPONSE = "Response returned successfully"
# Keys of NHTSA's manufacturer details with no column in its release's
# Manufacturer table (which holds an id and a name); they are null here.
DETAIL_KEYS = ("Address", "Address2", "City", "ContactEmail", "ContactFax", "ContactPhone", "Country",
               "DBAs", "EquipmentItems", "LastUpdated", "ManufacturerTypes", "Mfr_CommonName", "Mfr_ID",
               "Mfr_Name", "OtherManufacturerDetails", "PostalCode", "PrimaryProduct", "PrincipalFirstName",
               "PrincipalLastName", "PrincipalPosition", "StateProvince", "SubmittedName", "SubmittedOn",
               "SubmittedPosition", "VehicleTypes")
# Endpoints of NHTSA's API whose tables its public release does not carry.
NOT_IN_RELEASE = {
    "getparts": "GetParts",
    "getequipmentplantcodes": "GetEquipmentPlantCodes",
    "getcanadianvehiclespecifications": "GetCanadianVehicleSpecifications",
}


class Refused(Exception):
    """A request refused with this status and message (serve's HttpError)."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _day(days: int) -> Optional[str]:
    return None if days == ABSENT else (EPOCH + datetime.timedelta(days=days)).isoformat()


def _is_id(text: str) -> bool:
    return text.isascii() and text.isdigit() and len(text) <= 10


def parse_int(text: str, what: str) -> int:
    text = text.strip()
    if not re.fullmatch(r"[0-9]{1,10}", text) or int(text) > 2**31 - 1:
        raise Refused(400, f"{what} must be a whole number such as 474, not {text[:40]!r}")
    return int(text)


class Lookups:
    """Indexes over one companion file, built once per process."""

    def __init__(self, comp: companion.Companion, today: Callable[[], int]) -> None:
        t = comp.tables
        self.today = today
        self.makes: Dict[int, str] = dict(t["makes"])
        self.models: Dict[int, str] = dict(t["models"])
        self.mfrs: Dict[int, str] = dict(t["manufacturers"])
        self.vtypes: Dict[int, str] = dict(t["vehicle_types"])
        self.countries: Dict[int, str] = dict(t["countries"])
        self.make_ids = [r[0] for r in t["makes"]]
        self.mfr_ids = [r[0] for r in t["manufacturers"]]
        self._make_lower = [(i, n.lower()) for i, n in t["makes"]]
        self._mfr_lower = [(i, n.lower()) for i, n in t["manufacturers"]]
        self.models_of_make = _group(t["make_models"])
        self.makes_of_mfr = _group(t["mfr_makes"])
        self.mfrs_of_make: Dict[int, List[int]] = _group((b, a) for a, b in t["mfr_makes"])
        self.vtypes_of_make = _group(t["make_vtypes"])
        self.makes_of_vtype = _group((b, a) for a, b in t["make_vtypes"])
        self.model_years: Dict[int, List[tuple]] = _group((r[0], r[1:]) for r in t["model_years"])
        self.mfr_years: Dict[int, List[tuple]] = _group((r[0], r[1:]) for r in t["mfr_make_years"])
        # WMI rows: (id, code, mfr, make, vtype, country, created, updated, public)
        self.wmis = t["wmis"]
        self.wmi_by_code = {r[1].upper(): r for r in t["wmis"]}
        self.wmis_of_mfr = _group((r[2], r) for r in t["wmis"])
        self.makes_of_wmi = _group(t["wmi_makes"])
        self.elements = {r[0]: r for r in t["elements"]}
        self.element_by_name = {r[1].lower(): r for r in t["elements"]}
        self.values = _group((r[0], (r[1], r[2])) for r in t["element_values"])
        self.present = {name for (name,) in t["source_tables"]}
        self.catalogue = sorted(tessarik.elements(), key=lambda e: e["element_id"])
        self.make_matches = functools.lru_cache(maxsize=4096)(self._make_matches)
        # Drop-downs ask the same few makes and years over and over.
        self._models = functools.lru_cache(maxsize=8192)(self._model_rows)
        self.mfr_matches = functools.lru_cache(maxsize=4096)(self._mfr_matches)

    # -- name matching ------------------------------------------------------

    def _make_matches(self, text: str) -> Tuple[int, ...]:
        q = text.strip().lower()
        return tuple(i for i, n in self._make_lower if q in n) if q else ()

    def _mfr_matches(self, text: str) -> Tuple[int, ...]:
        q = text.strip().lower()
        return tuple(i for i, n in self._mfr_lower if q in n) if q else ()

    def _mfr_arg(self, text: str) -> Sequence[int]:
        if _is_id(text.strip()):
            i = int(text.strip())
            return (i,) if i in self.mfrs else ()
        return self.mfr_matches(text)

    def _vtype_arg(self, text: str) -> Tuple[int, ...]:
        text = text.strip()
        if _is_id(text):
            return (int(text),) if int(text) in self.vtypes else ()
        q = text.lower()
        return tuple(i for i, n in sorted(self.vtypes.items()) if q and q in n.lower())

    @staticmethod
    def _public(wmi: tuple, today: int) -> bool:
        # The decoder resolves a WMI only once NHTSA made it public; so do these lists.
        return wmi[8] != ABSENT and wmi[8] <= today

    # -- endpoints ----------------------------------------------------------

    def decode_wmi(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        code = rest.strip()
        if len(code) not in (3, 6):
            raise Refused(400, f"DecodeWMI: a WMI has 3 or 6 characters, not {len(code)}")
        w = self.wmi_by_code.get(code.upper())
        results = []
        if w is not None and self._public(w, self.today()):
            make_ids = [w[3]] if w[3] in self.makes else sorted(self.makes_of_wmi.get(w[0], ()))
            results.append({
                "CommonName": None, "CreatedOn": _day(w[6]), "DateAvailableToPublic": _day(w[8]),
                "Make": ", ".join(self.makes[m] for m in make_ids) or None,
                "ManufacturerName": self.mfrs.get(w[2]), "ParentCompanyName": None, "URL": None,
                "UpdatedOn": _day(w[7]), "VehicleType": self.vtypes.get(w[4])})
        return RESULTS, results, f"WMI:{code}"

    def wmis_for_manufacturer(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        vtype_text = query.get("vehicletype", "").strip()
        mfr_text = rest.strip()
        if not mfr_text and not vtype_text:
            raise Refused(400, "GetWMIsForManufacturer: give a manufacturer (id or name) or "
                                    "vehicleType=")
        if mfr_text:
            rows = [w for m in self._mfr_arg(mfr_text) for w in self.wmis_of_mfr.get(m, ())]
        else:
            rows = list(self.wmis)
        criteria = []
        if mfr_text:
            criteria.append(f"Manufacturer: {mfr_text}")
        if vtype_text:
            wanted = set(self._vtype_arg(vtype_text))
            rows = [w for w in rows if w[4] in wanted]
            criteria.append(f"VehicleType: {vtype_text}")
        today = self.today()
        rows = [w for w in rows if self._public(w, today)]
        rows.sort(key=lambda w: (self.mfrs.get(w[2], ""), w[6], w[0]))
        results = [{"Country": self.countries.get(w[5]), "CreatedOn": _day(w[6]),
                    "DateAvailableToPublic": _day(w[8]),
                    "Id": w[2] if w[2] != ABSENT else None, "Name": self.mfrs.get(w[2]),
                    "UpdatedOn": _day(w[7]), "VehicleType": self.vtypes.get(w[4]), "WMI": w[1]}
                   for w in rows]
        return RESPONSE, results, " | ".join(criteria)

    def all_makes(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, Optional[str]]:
        return RESPONSE, [{"Make_ID": i, "Make_Name": self.makes[i]} for i in self.make_ids], None

    def make_for_manufacturer(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetMakeForManufacturer", "a manufacturer (id or name)")
        pairs = sorted((make, mfr) for mfr in self._mfr_arg(text) for make in self.makes_of_mfr.get(mfr, ()))
        return RESULTS, [{"Make_ID": make, "Make_Name": self.makes[make], "Mfr_Name": self.mfrs[mfr]}
                         for make, mfr in pairs], f"Manufacturer:{text}"

    def makes_for_manufacturer_and_year(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetMakesForManufacturerAndYear", "a manufacturer (id or name)")
        if not query.get("year", "").strip():
            raise Refused(400, "GetMakesForManufacturerAndYear: the parameter year= is required")
        year = parse_year_value(query["year"], "year")
        pairs = sorted({(make, mfr) for mfr in self._mfr_arg(text)
                        for make, lo, hi in self.mfr_years.get(mfr, ()) if lo <= year <= hi})
        return RESPONSE, [{"MakeId": make, "MakeName": self.makes[make], "MfrId": mfr,
                           "MfrName": self.mfrs[mfr]} for make, mfr in pairs], \
            f"Manufacturer : {text}, Year: {year}"

    def makes_for_vehicle_type(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetMakesForVehicleType", "a vehicle type")
        pairs = sorted((make, vt) for vt in self._vtype_arg(text) for make in self.makes_of_vtype.get(vt, ()))
        return RESPONSE, [{"MakeId": make, "MakeName": self.makes[make], "VehicleTypeId": vt,
                           "VehicleTypeName": self.vtypes[vt]} for make, vt in pairs], \
            f"Vehicle Type: {text}"

    def vehicle_types_for_make(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetVehicleTypesForMake", "a make name")
        return RESPONSE, [{"MakeId": make, "MakeName": self.makes[make], "VehicleTypeId": vt,
                           "VehicleTypeName": self.vtypes[vt]}
                          for make in self.make_matches(text) for vt in self.vtypes_of_make.get(make, ())], \
            f"Make: {text}"

    def vehicle_types_for_make_id(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        make = parse_int(_required(rest, "GetVehicleTypesForMakeId", "a make id"), "the make id")
        return RESPONSE, [{"VehicleTypeId": vt, "VehicleTypeName": self.vtypes[vt]}
                          for vt in self.vtypes_of_make.get(make, ())], f"Make ID: {make}"

    def _model_rows(self, makes: Tuple[int, ...], year: Optional[int], vtypes: Optional[Tuple[int, ...]]
                    ) -> List[Dict[str, Any]]:
        rows = []
        for make in makes:
            name = self.makes[make]
            if year is None and vtypes is None:
                rows += [{"Make_ID": make, "Make_Name": name, "Model_ID": m, "Model_Name": self.models[m]}
                         for m in self.models_of_make.get(make, ())]
                continue
            found = sorted({(model, vt) for model, vt, lo, hi in self.model_years.get(make, ())
                            if (year is None or lo <= year <= hi) and (vtypes is None or vt in vtypes)})
            if vtypes is None:
                seen = sorted({model for model, _ in found})
                rows += [{"Make_ID": make, "Make_Name": name, "Model_ID": m, "Model_Name": self.models[m]}
                         for m in seen]
            else:
                rows += [{"Make_ID": make, "Make_Name": name, "Model_ID": m, "Model_Name": self.models[m],
                          "VehicleTypeId": vt, "VehicleTypeName": self.vtypes[vt]} for m, vt in found]
        return rows

    def models_for_make(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetModelsForMake", "a make name")
        return RESPONSE, self._models(self.make_matches(text), None, None), f"Make:{text}"

    def models_for_make_id(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        make = parse_int(_required(rest, "GetModelsForMakeId", "a make id"), "the make id")
        return RESPONSE, self._models((make,) if make in self.makes else (), None, None), f"Make:{make}"

    def _year_segments(self, name: str, rest: str, first: str) -> Tuple[str, Optional[int], Optional[str]]:
        """make|makeId/X[/modelyear/Y][/vehicletype/Z] -> (X, Y, Z)."""
        parts = [unquote(p, errors="replace") for p in rest.split("/")]
        if parts and parts[-1] == "":
            parts.pop()
        usage = (f"{name}/{first}/{{value}}[/modelyear/{{year}}][/vehicletype/{{type}}], with a model "
                 f"year or a vehicle type or both")
        if len(parts) % 2 or len(parts) < 4:
            raise Refused(400, f"{name}: the path must read {usage}")
        seen: Dict[str, str] = {}
        for key, value in zip(parts[::2], parts[1::2]):
            key = key.lower()
            if key not in (first.lower(), "modelyear", "vehicletype") or key in seen:
                raise Refused(400, f"{name}: unexpected path segment {key[:40]!r}; the path must read "
                                        f"{usage}")
            seen[key] = value
        if first.lower() not in seen or not seen[first.lower()].strip():
            raise Refused(400, f"{name}: the path must read {usage}")
        year = parse_year_value(seen["modelyear"], "modelyear") if "modelyear" in seen else None
        return seen[first.lower()].strip(), year, seen.get("vehicletype")

    def models_for_make_year(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text, year, vtype = self._year_segments("GetModelsForMakeYear", rest, "make")
        rows = self._models(self.make_matches(text), year, self._vtype_arg(vtype) if vtype else None)
        return RESULTS, rows, _criteria(f"Make:{text}", year, vtype)

    def models_for_make_id_year(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text, year, vtype = self._year_segments("GetModelsForMakeIdYear", rest, "makeId")
        make = parse_int(text, "the make id")
        rows = self._models((make,) if make in self.makes else (), year,
                            self._vtype_arg(vtype) if vtype else None)
        return RESULTS, rows, _criteria(f"Make ID:{make}", year, vtype)

    def all_manufacturers(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, None]:
        if query.get("manufacturertype", "").strip():
            raise Refused(501, "GetAllManufacturers: the local data has no manufacturer types "
                                    "(NHTSA's public release carries no such table), so "
                                    "ManufacturerType= cannot be answered; leave it out to list all "
                                    "manufacturers")
        page = parse_int(query.get("page", "1") or "1", "page")
        if page < 1:
            raise Refused(400, "page must be 1 or more")
        ids = self.mfr_ids[(page - 1) * PAGE_SIZE:page * PAGE_SIZE]
        return RESPONSE, [{"Country": None, "Mfr_CommonName": None, "Mfr_ID": i, "Mfr_Name": self.mfrs[i],
                           "VehicleTypes": None} for i in ids], None

    def manufacturer_details(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, None]:
        text = _required(rest, "GetManufacturerDetails", "a manufacturer (id or name)")
        template = dict.fromkeys(DETAIL_KEYS)
        results = []
        for i in self._mfr_arg(text):
            row = template.copy()
            row["Mfr_ID"], row["Mfr_Name"] = i, self.mfrs[i]
            results.append(row)
        return RESPONSE, results, None

    def vehicle_variable_list(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, None]:
        results = []
        for e in self.catalogue:
            row = self.elements.get(e["element_id"])
            results.append({"DataType": e["data_type"], "Description": row[2] if row else None,
                            "GroupName": e["group_name"] or None, "ID": e["element_id"],
                            "Name": e["variable"]})
        return RESULTS, results, None

    def vehicle_variable_values_list(self, rest: str, query: Dict[str, str]) -> Tuple[str, Any, str]:
        text = _required(rest, "GetVehicleVariableValuesList", "a variable name or id").strip()
        row = self.elements.get(int(text)) if _is_id(text) else self.element_by_name.get(text.lower())
        criteria = f"Variable:{text}"
        if row is None or not row[6]:
            return RESULTS, [], criteria
        if row[7] <= 0:
            raise Refused(501, f"GetVehicleVariableValuesList: the local data holds no rows of "
                                    f"table {row[6]}, the values of {row[1]!r}")
        return RESULTS, [{"ElementName": row[1], "Id": vid, "Name": name}
                         for vid, name in self.values.get(row[0], ())], criteria


ENDPOINTS: Dict[str, Tuple[str, Callable[..., Tuple[str, Any, Optional[str]]], Tuple[str, ...]]] = {
    # lower-case path name: (NHTSA's spelling, method, the vPIC tables it
    # cannot answer without); all answer GET.
    "decodewmi": ("DecodeWMI", Lookups.decode_wmi, ("wmi",)),
    "getwmisformanufacturer": ("GetWMIsForManufacturer", Lookups.wmis_for_manufacturer,
                               ("wmi", "manufacturer")),
    "getallmakes": ("GetAllMakes", Lookups.all_makes, ("make",)),
    "getmakeformanufacturer": ("GetMakeForManufacturer", Lookups.make_for_manufacturer,
                               ("manufacturer", "make", "manufacturer_make")),
    "getmakesformanufacturerandyear": ("GetMakesForManufacturerAndYear",
                                       Lookups.makes_for_manufacturer_and_year, ("manufacturer", "make")),
    "getmakesforvehicletype": ("GetMakesForVehicleType", Lookups.makes_for_vehicle_type,
                               ("make", "vehicletype")),
    "getvehicletypesformake": ("GetVehicleTypesForMake", Lookups.vehicle_types_for_make,
                               ("make", "vehicletype")),
    "getvehicletypesformakeid": ("GetVehicleTypesForMakeId", Lookups.vehicle_types_for_make_id,
                                 ("make", "vehicletype")),
    "getmodelsformake": ("GetModelsForMake", Lookups.models_for_make, ("make", "model", "make_model")),
    "getmodelsformakeid": ("GetModelsForMakeId", Lookups.models_for_make_id, ("make", "model", "make_model")),
    "getmodelsformakeyear": ("GetModelsForMakeYear", Lookups.models_for_make_year,
                             ("make", "model", "make_model")),
    "getmodelsformakeidyear": ("GetModelsForMakeIdYear", Lookups.models_for_make_id_year,
                               ("make", "model", "make_model")),
    "getallmanufacturers": ("GetAllManufacturers", Lookups.all_manufacturers, ("manufacturer",)),
    "getmanufacturerdetails": ("GetManufacturerDetails", Lookups.manufacturer_details, ("manufacturer",)),
    "getvehiclevariablelist": ("GetVehicleVariableList", Lookups.vehicle_variable_list, ("element",)),
    "getvehiclevariablevalueslist": ("GetVehicleVariableValuesList", Lookups.vehicle_variable_values_list,
                                     ("element",)),
}
# Endpoints that take no path argument.
NO_ARGUMENT = {"getallmakes", "getallmanufacturers", "getvehiclevariablelist"}


def _required(rest: str, name: str, what: str) -> str:
    if not rest.strip():
        raise Refused(400, f"{name}: {what} is required: {name}/{{value}}")
    return rest


def _criteria(head: str, year: Optional[int], vtype: Optional[str]) -> str:
    parts = [head]
    if year is not None:
        parts.append(f"ModelYear:{year}")
    if vtype is not None:
        parts.append(f"VehicleType:{vtype}")
    return " | ".join(parts)


def parse_year_value(text: str, what: str) -> int:
    """A model year given as a path segment or parameter."""
    text = text.strip()
    # Checked before int(): a text of thousands of digits is no year, and
    # int() refuses it with an error of its own.
    if not re.fullmatch(r"[0-9]{1,4}", text):
        raise Refused(400, f"{what} must be a model year such as 2020, not {text[:40]!r}")
    return int(text)


def _group(pairs: Iterable[Tuple[Any, Any]]) -> Dict[Any, List[Any]]:
    out: Dict[Any, List[Any]] = {}
    for key, value in pairs:
        out.setdefault(key, []).append(value)
    return out


def _today() -> int:
    return (datetime.datetime.now(datetime.timezone.utc).date() - EPOCH).days


def companion_path() -> Tuple[Optional[str], str]:
    """(path of the companion of the archive in use or None, the archive's
    SHA-256)."""
    desc = provenance.info()
    if desc["in_use"] == "embedded":
        path = os.path.join(os.path.dirname(provenance.EMBEDDED_DESCRIPTION), "embedded" + companion.SUFFIX)
    else:
        path = companion.path_beside(desc["archive"])
    return (path if os.path.isfile(path) else None), desc["sha256"]


def load() -> Tuple[Optional[Lookups], str]:
    """The lookups of the archive in use, or None and why there are none.
    A companion that is damaged or belongs to another archive is refused
    (ValueError), as a damaged archive is."""
    path, sha = companion_path()
    if path is None:
        return None, ("the archive in use has no vPIC companion file (the tables of makes, models, "
                      "manufacturers, WMIs and variables); `tessarik data build` writes one beside the "
                      "archive as OUT.vpic")
    return Lookups(companion.read(path, sha), _today), ""

"""``tessarik serve``: NHTSA's vPIC VIN-decoding web API, answered locally
from the reference data this module decodes with.

Clients of NHTSA's public API change the base URL and nothing else: the
paths (matched ignoring case, as NHTSA matches them), the query and form
parameters, the response envelope and the keys of every result are NHTSA's.

The app is a plain ASGI callable served by uvicorn; response bodies are
written with orjson, except a batch's results, which the core library
decodes and writes as JSON on its worker pool with the interpreter lock
released, off the event loop (tessarik._values). Single-VIN requests decode
inline (well under a millisecond) and scale with uvicorn worker processes.
"""

from __future__ import annotations

import asyncio
import os
import re
import signal
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple
from urllib.parse import parse_qsl, unquote

import orjson

import tessarik
from tessarik import data, lookups, page
from tessarik.data.archive import BUILTIN_ERROR_CODES
from tessarik._values import ValuesWriter

API_PREFIX = "/api/vehicles/"
MESSAGE = ("Results returned successfully. NOTE: Any missing decoded values should be interpreted as "
           "NHTSA does not have data on the specific variable. Missing value should NOT be interpreted "
           "as an indication that a feature or technology is unavailable for a vehicle.")
FORMATS = ("json",)
# Longer path or form values are refused rather than decoded: no VIN, even
# a garbled one, is that long, and the decoder's work grows with the text.
MAX_VIN_LENGTH = 100
DEFAULT_MAX_BATCH = 10_000
DEFAULT_MAX_BODY = 1 << 20
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Limits reach the app through the environment because uvicorn's worker
# processes build their own app from an import string.
MAX_BATCH_ENV = "TESSARIK_SERVE_MAX_BATCH"
MAX_BODY_ENV = "TESSARIK_SERVE_MAX_BODY"
# A connection that has not sent a complete request this many seconds after
# it opened (or after its last response) is closed.
DEFAULT_IDLE_TIMEOUT = 10.0
# Connections and requests in progress per worker above which uvicorn
# answers 503 at once rather than queueing.
DEFAULT_CONCURRENCY = 1000

# The decoder orders its output elements by this group rank, then by element
# id; a group not listed ranks after all of them.
GROUP_ORDER = (
    "", "General", "Exterior / Body", "Exterior / Dimension", "Exterior / Truck", "Exterior / Trailer",
    "Exterior / Wheel tire", "Exterior / Motorcycle", "Exterior / Bus", "Interior", "Interior / Seat",
    "Mechanical / Transmission", "Mechanical / Drivetrain", "Mechanical / Brake", "Mechanical / Battery",
    "Mechanical / Battery / Charger", "Engine", "Passive Safety System",
    "Passive Safety System / Air Bag Location", "Active Safety System",
    "Active Safety System / Maintaining Safe Distance", "Active Safety System / Forward Collision Prevention",
    "Active Safety System / Lane and Side Assist", "Active Safety System / Backing Up and Parking",
    "Active Safety System / 911 Notification", "Active Safety System / Lighting Technologies", "Internal",
)
UNKNOWN_GROUP_RANK = 99

# NHTSA's flat results name the lookup ids of make, manufacturer and model.
ID_KEYS = {26: "MakeID", 27: "ManufacturerId", 28: "ModelID"}
# Keys of NHTSA's flat results that no public variable of ours fills: the
# NCSA variables of the Extended forms and three retired variables. They stay
# as empty strings so that clients reading them keep working.
ALWAYS_EMPTY_KEYS = ("NCSABodyType", "NCSAMake", "NCSAModel", "NCSANote", "NCSAMapExcApprovedBy",
                     "NCSAMapExcApprovedOn", "NCSAMappingException",
                     "AdaptiveHeadlights", "CashForClunkers", "DriverAssist")
# Several values of one multi-valued variable become one string.
MULTI_SEPARATOR = ", "

SINGLE_ENDPOINTS = {
    # lower-case path name: (spelling in messages, flat results?)
    "decodevin": ("DecodeVin", False),
    "decodevinextended": ("DecodeVinExtended", False),
    "decodevinvalues": ("DecodeVinValues", True),
    "decodevinvaluesextended": ("DecodeVinValuesExtended", True),
}
BATCH_ENDPOINT = "decodevinvaluesbatch"
FORM_TYPE = "application/x-www-form-urlencoded"
ERROR_CODE_ELEMENT = 143


class HttpError(Exception):
    """A request the service refuses: answered with this status and message."""

    def __init__(self, status: int, message: str, headers: Sequence[Tuple[bytes, bytes]] = ()) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = list(headers)


def _group_rank(group: str) -> int:
    try:
        return GROUP_ORDER.index(group)
    except ValueError:
        return UNKNOWN_GROUP_RANK


class Catalogue:
    """What the response builders need to know about the public variables."""

    def __init__(self, elements: List[Dict[str, Any]], multi_valued: List[str]) -> None:
        ordered = sorted(elements, key=lambda e: (_group_rank(e["group_name"]), e["element_id"]))
        # (element id, variable name, has a lookup table) in output order.
        self.rows = [(e["element_id"], e["variable"], e["data_type"] == "lookup") for e in ordered]
        self.code = {e["element_id"]: e["code"] for e in elements}
        multi = set(multi_valued)
        self.multi = {e["element_id"] for e in elements if e["variable"] in multi}
        keys = set(self.code.values()) | set(ID_KEYS.values()) | {"VIN"} | set(ALWAYS_EMPTY_KEYS)
        # NHTSA lists the keys of a flat result in ordinal order.
        self.template = dict.fromkeys(sorted(keys), "")

    def decoded(self, result: Dict[str, Any]) -> Dict[int, Tuple[str, str]]:
        """Element id -> (value, attribute id) of a full-shape decode result.

        A single-valued variable keeps its first value, as the attribute shape
        does; the non-empty values of a multi-valued one are joined.
        """
        found: Dict[int, Tuple[str, str]] = {}
        for e in result["elements"]:
            eid = e["element_id"]
            seen = found.get(eid)
            if seen is None:
                found[eid] = (e["value"], e["attribute_id"])
            elif eid in self.multi and e["value"]:
                found[eid] = (seen[0] + MULTI_SEPARATOR + e["value"] if seen[0] else e["value"], seen[1])
        return found

    def variable_rows(self, result: Dict[str, Any]) -> List[Dict[str, Any]]:
        """DecodeVin's Results: one row per public variable.

        A variable the decode did not reach has the value null, and the value
        id null when it names a lookup table, else ""; a reached one has its
        value, and its lookup id when it has a lookup table.
        """
        found = self.decoded(result)
        rows = []
        for eid, variable, lookup in self.rows:
            hit = found.get(eid)
            if hit is None:
                value, value_id = None, (None if lookup else "")
            else:
                value, value_id = hit[0], (hit[1] if lookup else "")
            rows.append({"Value": value, "ValueId": value_id, "Variable": variable, "VariableId": eid})
        return rows

    def values_layout(self) -> Tuple[List[str], List[Tuple[int, int, int, bool]], int]:
        """What values_object does, for the core library's writer: the keys in
        order, (element id, value key, id key, multi-valued) per element that
        fills a key, and the VIN's key."""
        keys = list(self.template)
        at = {key: i for i, key in enumerate(keys)}
        targets = [(eid, at[self.code[eid]] if eid in self.code else -1,
                    at[ID_KEYS[eid]] if eid in ID_KEYS else -1, eid in self.multi)
                   for eid in sorted(set(self.code) | set(ID_KEYS))]
        return keys, targets, at["VIN"]

    def values_object(self, result: Dict[str, Any], vin: str) -> Dict[str, str]:
        """DecodeVinValues' result: every key present, "" when empty."""
        out = self.template.copy()
        code = self.code
        for eid, (value, attribute_id) in self.decoded(result).items():
            key = code.get(eid)
            if key is not None:
                out[key] = value
            id_key = ID_KEYS.get(eid)
            if id_key is not None:
                out[id_key] = attribute_id
        out["VIN"] = vin
        return out


def parse_year(text: str, what: str) -> Optional[int]:
    """A caller's model year: blank means none; anything but an integer is refused."""
    text = text.strip()
    if not text:
        return None
    # The length is checked before int(), which refuses texts of thousands
    # of digits with an error of its own.
    if (not re.fullmatch(r"[+-]?[0-9]+", text) or len(text.lstrip("+-").lstrip("0")) > 10
            or not INT32_MIN <= int(text) <= INT32_MAX):
        raise HttpError(400, f"{what} must be a model year such as 2011, not {text[:40]!r}")
    return int(text)


def check_vin(vin: str, where: str) -> str:
    if not vin:
        raise HttpError(400, f"{where}: a VIN is required")
    if len(vin) > MAX_VIN_LENGTH:
        raise HttpError(400, f"{where}: a VIN of {len(vin)} characters is longer than the "
                             f"{MAX_VIN_LENGTH} this service accepts")
    return vin


def parse_batch(data: Optional[str], max_batch: int) -> Tuple[List[str], List[Optional[int]]]:
    """The VINs and caller years of a batch's DATA field: VIN[,year];VIN[,year];..."""
    if data is None:
        raise HttpError(400, "the form field DATA is required: VIN[,year];VIN[,year];...")
    entries = [entry.strip() for entry in data.split(";")]
    # A trailing or doubled separator leaves blank entries; they name no VIN.
    entries = [entry for entry in entries if entry]
    if not entries:
        raise HttpError(400, "DATA holds no VINs: send VIN[,year];VIN[,year];...")
    if len(entries) > max_batch:
        raise HttpError(413, f"DATA holds {len(entries)} VINs; this service decodes at most "
                             f"{max_batch} per request")
    vins: List[str] = []
    years: List[Optional[int]] = []
    for number, entry in enumerate(entries, 1):
        parts = entry.split(",")
        if len(parts) > 2:
            raise HttpError(400, f"DATA entry {number} ({entry[:MAX_VIN_LENGTH]!r}) is not VIN or VIN,year")
        vins.append(check_vin(parts[0].strip(), f"DATA entry {number}"))
        years.append(parse_year(parts[1], f"the year of DATA entry {number}") if len(parts) == 2 else None)
    return vins, years


def _first_params(pairs: List[Tuple[str, str]]) -> Dict[str, str]:
    # Parameter names are matched ignoring case, as NHTSA does; the first
    # occurrence of a name wins.
    params: Dict[str, str] = {}
    for name, value in pairs:
        params.setdefault(name.lower(), value)
    return params


def check_format(params: Dict[str, str]) -> None:
    fmt = params.get("format", "json").strip().lower() or "json"
    if fmt not in FORMATS:
        raise HttpError(400, f"format {fmt!r} is not served here; this service answers "
                             f"{', '.join('format=' + f for f in FORMATS)}")


def _printable(text: str) -> str:
    # The log line must stay one line whatever a client sent.
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _is_shutdown(e: BaseException) -> bool:
    # The module's fatal error derives from BaseException too; everything
    # else outside Exception is the process or the loop stopping.
    return isinstance(e, (KeyboardInterrupt, SystemExit, GeneratorExit, asyncio.CancelledError))


def describe_archive() -> List[Tuple[str, str]]:
    """(label, text) lines about the reference data being served, as
    `tessarik data info` describes it."""
    lines = [("tessarik", tessarik.__version__)]
    try:
        desc = data.info()
    except (OSError, ValueError) as e:
        return lines + [("archive", f"cannot be described: {e}")]
    where = "embedded in the module" if desc["in_use"] == "embedded" else desc["archive"]
    lines += [("archive", where),
              ("source", desc.get("source") or "(not recorded)"),
              ("release", desc.get("release") or "(none in the source name)"),
              ("latest change", desc.get("latest_change") or "(no dated rows)"),
              ("size", f"{desc['size']:,} bytes"),
              ("sha256", desc["sha256"])]
    lines += [(f"{name} rows", f"{count:,}") for name, count in desc["tables"].items()]
    return lines


class App:
    """The ASGI application."""

    def __init__(self, max_batch: int = DEFAULT_MAX_BATCH, max_body: int = DEFAULT_MAX_BODY,
                 log: Optional[Callable[[str], Any]] = None) -> None:
        self.max_batch = max_batch
        self.max_body = max_body
        self.log = log or (lambda line: sys.stderr.write(line))
        self.catalogue = Catalogue(tessarik.elements(), tessarik.multi_valued())
        # Batch results are decoded and written as JSON by the core library.
        self.values = ValuesWriter(*self.catalogue.values_layout())
        self.count = len(self.catalogue.rows)
        try:
            self.lookups, self.no_lookups = lookups.load()
        except (OSError, ValueError) as e:
            # The decoding endpoints keep working; the lookups say why they cannot.
            self.lookups, self.no_lookups = None, f"the vPIC companion file was refused: {e}"
            self.log(f"tessarik serve: warning: {self.no_lookups}\n")
        self.page = self._page().encode("utf-8")

    # -- ASGI ---------------------------------------------------------------

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] == "lifespan":
            await self._lifespan(receive, send)
            return
        if scope["type"] != "http":
            return
        started = time.perf_counter()
        raw_path = (scope.get("raw_path") or scope["path"].encode("utf-8")).decode("utf-8", "replace")
        headers: List[Tuple[bytes, bytes]] = []
        content_type = b"application/json"
        try:
            status, body, content_type = await self._dispatch(scope, raw_path, receive)
        except HttpError as e:
            status, body, headers = e.status, self._error_body(e.message), e.headers
        except BaseException as e:
            if _is_shutdown(e):
                raise
            status, body = 500, self._error_body(f"internal error: {e}")
        await send({"type": "http.response.start", "status": status,
                    "headers": [(b"content-type", content_type),
                                (b"content-length", str(len(body)).encode())] + headers})
        await send({"type": "http.response.body", "body": body})
        elapsed = (time.perf_counter() - started) * 1000
        self.log(f"{time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} {scope['method']} "
                 f"{_printable(raw_path)} {status} {elapsed:.1f}ms\n")

    async def _lifespan(self, receive, send) -> None:
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return

    @staticmethod
    def _error_body(message: str) -> bytes:
        # The shape of NHTSA's error answers, which vPIC clients read.
        return orjson.dumps({"message": message, "messageDetail": ""})

    # -- routing ------------------------------------------------------------

    async def _dispatch(self, scope, raw_path: str, receive) -> Tuple[int, bytes, bytes]:
        method = scope["method"]
        lower = raw_path.lower()
        if raw_path == "/":
            self._allow(method, "GET")
            return 200, self.page, b"text/html; charset=utf-8"
        if lower == "/healthz":
            self._allow(method, "GET")
            return 200, orjson.dumps({"status": "ok", "version": tessarik.__version__}), b"application/json"
        if not lower.startswith(API_PREFIX):
            raise HttpError(404, f"no such page: {raw_path[:200]}; the VIN endpoints are under {API_PREFIX}")
        name, _, rest = raw_path[len(API_PREFIX):].partition("/")
        endpoint = name.lower()
        query = _first_params(parse_qsl(scope["query_string"].decode("utf-8", "replace"), keep_blank_values=True))
        if endpoint in lookups.ENDPOINTS or endpoint in lookups.NOT_IN_RELEASE:
            self._allow(method, "GET")
            return 200, self._lookup(endpoint, rest, query), b"application/json"
        if endpoint == BATCH_ENDPOINT and not rest:
            self._allow(method, "POST")
            return 200, await self._batch(scope, query, receive), b"application/json"
        spec = SINGLE_ENDPOINTS.get(endpoint)
        vin = rest[:-1] if rest.endswith("/") else rest
        if spec is None or "/" in vin:
            raise HttpError(404, f"unknown endpoint {raw_path[:200]}; served here: "
                                 + ", ".join(f"{API_PREFIX}{s}/{{VIN}}" for s, _ in SINGLE_ENDPOINTS.values())
                                 + f", POST {API_PREFIX}DecodeVINValuesBatch, "
                                 + ", ".join(f"{API_PREFIX}{s}" for s, *_ in lookups.ENDPOINTS.values()))
        self._allow(method, "GET")
        return 200, self._single(spec, unquote(vin, errors="replace"), query), b"application/json"

    @staticmethod
    def _allow(method: str, allowed: str) -> None:
        if method != allowed:
            raise HttpError(405, f"method {method} is not allowed here; use {allowed}",
                            [(b"allow", allowed.encode())])

    # -- endpoints ----------------------------------------------------------

    def _single(self, spec: Tuple[str, bool], vin: str, query: Dict[str, str]) -> bytes:
        name, flat = spec
        check_vin(vin, name)
        check_format(query)
        year = parse_year(query.get("modelyear", ""), "modelyear")
        result = tessarik.decode(vin, year=year, full=True)
        if flat:
            results: Any = [self.catalogue.values_object(result, vin)]
            criteria = f"VIN(s): {vin}"
        else:
            results = self.catalogue.variable_rows(result)
            criteria = f"VIN:{vin}"
        return orjson.dumps({"Count": self.count, "Message": MESSAGE, "SearchCriteria": criteria,
                             "Results": results})

    def _lookup(self, endpoint: str, rest: str, query: Dict[str, str]) -> bytes:
        if endpoint in lookups.NOT_IN_RELEASE:
            raise HttpError(501, f"{lookups.NOT_IN_RELEASE[endpoint]} is not served here: NHTSA's public "
                                 f"vPIC release, which the local data comes from, has no such table")
        name, method, needs = lookups.ENDPOINTS[endpoint]
        check_format(query)
        if self.lookups is None:
            raise HttpError(501, f"{name} is not served: {self.no_lookups}")
        missing = [table for table in needs if table not in self.lookups.present]
        if missing:
            raise HttpError(501, f"{name} is not served: the local data has no table "
                                 f"{', '.join(missing)} (the source it was built from lacks it)")
        if endpoint in lookups.NO_ARGUMENT and rest.strip("/"):
            raise HttpError(404, f"{name} takes no path argument: {API_PREFIX}{name}")
        if endpoint not in ("getmodelsformakeyear", "getmodelsformakeidyear"):
            if rest.endswith("/"):
                rest = rest[:-1]
            if "/" in rest:
                raise HttpError(404, f"{name} takes one path argument: {API_PREFIX}{name}/{{value}}")
            rest = unquote(rest, errors="replace")
        try:
            message, results, criteria = method(self.lookups, rest, query)
        except lookups.Refused as e:
            raise HttpError(e.status, e.message) from None
        return orjson.dumps({"Count": len(results), "Message": message, "SearchCriteria": criteria,
                             "Results": results})

    async def _batch(self, scope, query: Dict[str, str], receive) -> bytes:
        content_type = self._header(scope, b"content-type").split(";")[0].strip().lower()
        if content_type not in ("", FORM_TYPE):
            raise HttpError(415, f"send the batch as an {FORM_TYPE} form (DATA=VIN[,year];...), "
                                 f"not {content_type}")
        body = await self._read_body(scope, receive)
        form = _first_params(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        check_format({"format": form["format"]} if "format" in form else query)
        vins, years = parse_batch(form.get("data"), self.max_batch)
        loop = asyncio.get_running_loop()
        # Off the event loop: the decode releases the interpreter lock, and
        # the loop keeps serving other requests meanwhile.
        return await loop.run_in_executor(None, self._batch_body, vins, years)

    def _batch_body(self, vins: List[str], years: List[Optional[int]]) -> bytes:
        # The envelope as orjson writes it, around the objects' JSON array.
        return b'{"Count":%d,"Message":%s,"SearchCriteria":"","Results":%s}' % (
            len(vins), orjson.dumps(MESSAGE), self.values.results(vins, years))

    @staticmethod
    def _header(scope, name: bytes) -> str:
        for key, value in scope["headers"]:
            if key.lower() == name:
                return value.decode("latin-1")
        return ""

    async def _read_body(self, scope, receive) -> bytes:
        too_large = HttpError(413, f"the request body is larger than the {self.max_body} bytes "
                                   f"this service accepts")
        declared = self._header(scope, b"content-length")
        if declared.strip().isdigit() and int(declared) > self.max_body:
            raise too_large
        chunks: List[bytes] = []
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                raise HttpError(400, "the client closed the connection before sending the whole body")
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > self.max_body:
                raise too_large
            chunks.append(chunk)
            if not message.get("more_body", False):
                return b"".join(chunks)

    # -- the front page -----------------------------------------------------

    def _page(self) -> str:
        example = next(iter(tessarik.cover_vins()), "1FTMW1T88MFA00001")
        groups = {e["element_id"]: e["group_name"] or "General" for e in tessarik.elements()}
        errors = {str(code): text.strip() for code, text in BUILTIN_ERROR_CODES}
        if self.lookups is not None:
            errors.update((str(vid), name.strip()) for vid, name in self.lookups.values.get(ERROR_CODE_ELEMENT, ()))
        endpoints = ([f"GET {API_PREFIX}{name}/{{VIN}}" for name, _ in SINGLE_ENDPOINTS.values()]
                     + [f"GET {API_PREFIX}{name}" for name, *_ in lookups.ENDPOINTS.values()])
        return page.render(example=example, about=describe_archive(), groups=groups, errors=errors,
                           fill=element_fill(), lookups_note=self.no_lookups,
                           endpoints=endpoints, max_batch=self.max_batch)


def element_fill() -> Optional[List[Dict[str, Any]]]:
    """{"id", "name", "has_data"} per variable of the archive in use, from
    its description; None when the archive cannot be read."""
    try:
        return data.info().get("elements")
    except (OSError, ValueError):
        return None


def _env_int(name: str, default: int) -> int:
    text = os.environ.get(name)
    return default if text is None else int(text)


def create_app() -> App:
    """The app as `tessarik serve` configures it (uvicorn's factory)."""
    return App(max_batch=_env_int(MAX_BATCH_ENV, DEFAULT_MAX_BATCH),
               max_body=_env_int(MAX_BODY_ENV, DEFAULT_MAX_BODY))


def run(host: str, port: int, workers: int, max_batch: Optional[int] = None,
        max_body: Optional[int] = None, idle_timeout: float = DEFAULT_IDLE_TIMEOUT,
        limit_concurrency: int = DEFAULT_CONCURRENCY) -> None:
    """Serve until SIGINT or SIGTERM."""
    import uvicorn

    os.environ[MAX_BATCH_ENV] = str(DEFAULT_MAX_BATCH if max_batch is None else max_batch)
    os.environ[MAX_BODY_ENV] = str(DEFAULT_MAX_BODY if max_body is None else max_body)
    _raise_file_limit()
    # uvicorn shuts down gracefully on SIGINT and SIGTERM and then raises the
    # signal again for the handler it found. Stopping is how a server's work
    # ends, so that handler does nothing and the command exits with 0.
    previous = {sig: signal.signal(sig, _ignore) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        # Our own request log replaces uvicorn's access log.
        uvicorn.run("tessarik.serve:create_app", factory=True, host=host, port=port, workers=workers,
                    access_log=False, log_level="info", server_header=False,
                    http=idle_timeout_protocol(), timeout_keep_alive=idle_timeout,
                    limit_concurrency=limit_concurrency)
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _raise_file_limit() -> None:
    # Every open connection holds a descriptor; at the usual soft limit of
    # 1024 a crowd of idle clients would leave none for the next one.
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        except (ValueError, OSError):
            pass


class _IdleTimeout:
    """Closes a connection that has not sent a complete request within the
    keep-alive timeout of its opening or of its last response.

    uvicorn arms its keep-alive timer only after a response and disarms it
    on the first byte of the next request, so on its own a client that
    connects and sends nothing, or half a request, holds its connection for
    ever. Trickling bytes does not re-arm this timer."""

    def connection_made(self, transport) -> None:  # type: ignore[no-untyped-def]
        super().connection_made(transport)  # type: ignore[misc]
        self._arm_idle()

    def on_response_complete(self) -> None:
        super().on_response_complete()  # type: ignore[misc]
        self._arm_idle()

    def connection_lost(self, exc) -> None:  # type: ignore[no-untyped-def]
        timer = getattr(self, "_idle_timer", None)
        if timer is not None:
            timer.cancel()
        super().connection_lost(exc)  # type: ignore[misc]

    def _arm_idle(self) -> None:
        timer = getattr(self, "_idle_timer", None)
        if timer is not None:
            timer.cancel()
        self._idle_timer = self.loop.call_later(self.timeout_keep_alive, self._idle_expired)

    def _idle_expired(self) -> None:
        self._idle_timer = None
        cycle = self.cycle
        if cycle is not None and not cycle.more_body and not cycle.response_complete:
            return  # a whole request arrived and is being answered
        if not self.transport.is_closing():
            self.transport.close()


try:
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

    class IdleTimeoutHttpTools(_IdleTimeout, HttpToolsProtocol):  # type: ignore[misc]
        pass
except ImportError:  # uvicorn without httptools
    IdleTimeoutHttpTools = None  # type: ignore[assignment,misc]

try:
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class IdleTimeoutH11(_IdleTimeout, H11Protocol):  # type: ignore[misc]
        pass
except ImportError:
    IdleTimeoutH11 = None  # type: ignore[assignment,misc]


def idle_timeout_protocol() -> type:
    """uvicorn's HTTP protocol class (httptools when installed, as uvicorn
    itself prefers) with the idle timeout."""
    return IdleTimeoutHttpTools or IdleTimeoutH11


def _ignore(signum: int, frame: Any) -> None:
    pass

// The corpus functions generate, sweep, pairwise and seeded: argument
// conversion, the clock, and the list of VIN texts. The work itself runs in
// the core (generate.h) with the interpreter lock released.
// Module layer (the CPython bindings of _tessarik).
#include <cmath>
#include <limits>

#include "functions.h"
#include "generate/generate.h"
#include "engine/lib.h"

namespace tessarik::py {

namespace {

// Builds the returned list of str, one per VIN. PyList_New leaves every slot empty and
// PyList_SET_ITEM takes over each new reference, so if new_str throws partway the list is dropped
// with its remaining slots still empty. signal_point gets each index before its item is made.
Ref vin_list(const std::vector<std::string>& vins) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(vins.size())));
  for (size_t i = 0; i < vins.size(); ++i) {
    signal_point(i);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(vins[i]).release());
  }
  return list;
}

// Whole seconds of a date-time; a naive one is read as UTC. Errors raised
// by the date-time's own methods propagate unchanged.
int64_t timestamp_seconds(PyObject* now) {
  // Starts as a borrowed reference to `now` and is replaced only for a naive date-time, so an
  // aware one's own timestamp() is used as given.
  Ref moment = Ref::borrow(now);
  Ref tzinfo = own(PyObject_GetAttrString(now, "tzinfo"));
  // A naive datetime's timestamp() would be read in local time, so it is first given
  // tzinfo=timezone.utc through replace().
  if (tzinfo.get() == Py_None) {
    Ref datetime = own(PyImport_ImportModule("datetime"));
    Ref timezone = own(PyObject_GetAttrString(datetime.get(), "timezone"));
    Ref utc = own(PyObject_GetAttrString(timezone.get(), "utc"));
    Ref replace = own(PyObject_GetAttrString(now, "replace"));
    Ref no_args = own(PyTuple_New(0));
    Ref kwargs = own(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "tzinfo", utc.get()) < 0) throw PyErrorSet{};
    // replace() is called with an empty tuple and a keyword dict because tzinfo must be passed by
    // keyword.
    moment = own(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
  }
  Ref stamp = own(PyObject_CallMethod(moment.get(), "timestamp", nullptr));
  const double seconds = PyFloat_AsDouble(stamp.get());
  // -1.0 is both PyFloat_AsDouble's error sentinel and a legal timestamp, so only a pending error
  // marks failure.
  if (seconds == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  if (std::isnan(seconds)) return 0;
  // Floor rather than truncation: -1.5 becomes -2, the start of the second holding the moment,
  // where a cast would give -1.
  const double floored = std::floor(seconds);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (floored >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is itself the smallest int64 and converts exactly, so only values strictly below it
  // saturate; 1e19 on the other side returns the maximum.
  if (floored < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(floored);
}

// Both counts are 1 for generate: only `n` may be passed by position and it must be present, while
// every other parameter is keyword-only and may be left out.
const Signature kGenerateSig{
    "generate", {"n", "seed", "wmi", "make", "year", "min_year", "max_year", "vehicle_type", "now"}, 1, 1};
const Signature kSweepSig{"sweep", {"dimensions"}, 1, 0};
// With both counts 0, `limit` can only be passed by keyword, and pairwise(5) raises TypeError from
// parse_args.
const Signature kPairwiseSig{"pairwise", {"limit"}, 0, 0};
const Signature kSeededSig{"seeded", {"limit"}, 0, 0};

// Shared by pairwise and seeded. An absent `limit` gives 0, but an explicit None is not treated as
// absent: to_u64 rejects it as not an integer.
uint64_t limit_arg(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> a = parse_args(sig, args, nargs, kwnames);
  return a[0] != nullptr ? to_u64(a[0], "limit") : 0;
}

}  // namespace

PyObject* generate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    std::vector<PyObject*> a = parse_args(kGenerateSig, args, nargs, kwnames);
    GenerateRequest request;
    // `n` is required, so parse_args has already raised if slot 0 is empty.
    request.n = to_u64(a[0], "n");
    // `seed` only overwrites the request's default when it is passed; None is rejected like any
    // other non-integer.
    if (a[1] != nullptr) request.seed = to_u64(a[1], "seed");
    // The to_opt_ converters map both an absent argument and None to an empty optional.
    request.wmi = to_opt_text(a[2], "wmi");
    request.make = to_opt_text(a[3], "make");
    request.year = to_opt_i32(a[4], "year");
    request.min_year = to_opt_i32(a[5], "min_year");
    request.max_year = to_opt_i32(a[6], "max_year");
    request.vehicle_type = to_opt_i32(a[7], "vehicle_type");
    // A `now` of None is treated the same as no `now`.
    PyObject* now = a[8] != nullptr && a[8] != Py_None ? a[8] : nullptr;

    const Db& db = Db::embedded();
    // Checked before the clock is read or any work starts; n equal to kGenerateMax is still
    // accepted.
    if (request.n > kGenerateMax) {
      raise(PyExc_ValueError, "n=" + std::to_string(request.n) + " is too large; generate at most " +
                                  std::to_string(kGenerateMax) + " VINs per call");
    }
    // timestamp_seconds calls Python methods, so the frozen clock is worked out here while the
    // lock is still held, before interruptible.
    const Clock clock = now != nullptr ? clock_at(timestamp_seconds(now)) : read_clock();
    // The lambda captures only C++ values (db, clock, request) and no Python object. The VINs come
    // back as std::strings, and the list is made from them afterwards.
    const auto vins = interruptible([&] { return tessarik::generate(db, clock, request); });
    return vin_list(vins).release();
  });
}

PyObject* sweep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    std::vector<PyObject*> a = parse_args(kSweepSig, args, nargs, kwnames);
    std::vector<std::string> names;
    // `dimensions` left out or None selects every dimension.
    const bool all = a[0] == nullptr || a[0] == Py_None;
    if (!all) {
      // A snapshot, so that converting one item cannot change the others.
      Ref items = own(PySequence_Tuple(to_sequence(a[0], "dimensions").get()));
      const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
      // Every item must be a str. to_text copies it into names, so the names outlive `items`, and
      // an error names the argument "dimensions".
      for (Py_ssize_t i = 0; i < n; ++i) names.push_back(to_text(PyTuple_GET_ITEM(items.get(), i), "dimensions"));
    }
    const Db& db = Db::embedded();
    // An empty sequence clears this vector and does not fall back to all dimensions.
    std::vector<Dimension> dimensions(kAllDimensions.begin(), kAllDimensions.end());
    if (!all) {
      dimensions.clear();
      for (const std::string& name : names) {
        // Unknown names raise ValueError. Duplicates are kept, so a name given twice is passed to
        // the core twice.
        const auto d = parse_dimension(name);
        if (!d) raise(PyExc_ValueError, "unknown dimension: " + name);
        dimensions.push_back(*d);
      }
    }
    // Unlike generate, sweep always reads the current clock; it cannot be frozen.
    const auto vins = interruptible([&] { return tessarik::sweep(db, read_clock(), dimensions); });
    return vin_list(vins).release();
  });
}

PyObject* pairwise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    const uint64_t limit = limit_arg(kPairwiseSig, args, nargs, kwnames);
    const Db& db = Db::embedded();
    const auto vins = interruptible([&] { return tessarik::pairwise(db, read_clock(), limit); });
    return vin_list(vins).release();
  });
}

PyObject* seeded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    const uint64_t limit = limit_arg(kSeededSig, args, nargs, kwnames);
    const Db& db = Db::embedded();
    const auto vins = interruptible([&] { return tessarik::seeded(db, read_clock(), limit); });
    return vin_list(vins).release();
  });
}

// The first line followed by "--" and a blank line is CPython's text-signature form, which
// inspect.signature reads in place of the docstring's start.
const char kGenerateDoc[] =
    "generate(n, *, seed=0, wmi=None, make=None, year=None, min_year=None, max_year=None, "
    "vehicle_type=None, now=None)\n"
    "--\n"
    "\n"
    "Generate `n` valid VINs, deterministic for a given `seed`.\n"
    "\n"
    "Each VIN comes from a real WMI, a schema that WMI uses, and one of that\n"
    "schema's patterns, so it decodes to real attributes rather than to an\n"
    "unknown-manufacturer error. Filters are conjunctive; `vehicle_type` is a\n"
    "VehicleType row id (2 = passenger car, 7 = MPV), and `year` (exact) or\n"
    "`min_year`/`max_year` (an inclusive range) and `make` are what the VIN\n"
    "decodes to \xe2\x80\x94 not merely the position-10 character or the WMI's\n"
    "make links. Returns fewer than `n` when the filter matches nothing \xe2\x80\x94\n"
    "including a `wmi` that is in the data but not published yet, which the\n"
    "decoder refuses to resolve and this refuses to emit. Every position a\n"
    "pattern leaves open is randomized (serial digits, unpinned VDS/plant\n"
    "positions, free key choices), so repeats are vanishingly rare \xe2\x80\x94 but nothing\n"
    "dedups; `seeded` is the deduplicated corpus. Raises `ValueError` when `n`\n"
    "exceeds `GENERATE_MAX`.\n"
    "\n"
    "`now` freezes the clock the core function otherwise reads here, which is what\n"
    "makes a seeded fixture reproducible past a year rollover. A `now` before the\n"
    "Unix epoch leaves every WMI's publication date in the future, so nothing is\n"
    "drawable and the result is empty rather than an error.";

const char kSweepDoc[] =
    "sweep(dimensions=None)\n"
    "--\n"
    "\n"
    "One VIN per row of every requested data dimension \xe2\x80\x94 the brute-force list.\n"
    "\n"
    "`dimensions` names any of `wmi`, `pattern`, `engine`, `vspec`, `exception`,\n"
    "`default`; omit it for all six. This is large (the `pattern` dimension alone\n"
    "is ~545k VINs), so ask for one dimension at a time unless you want the lot.";

const char kPairwiseDoc[] =
    "pairwise(*, limit=0)\n"
    "--\n"
    "\n"
    "Every pair of descriptor character-classes each schema can distinguish.\n"
    "\n"
    "The full output space cannot be enumerated \xe2\x80\x94 elements driven by disjoint\n"
    "descriptor positions vary independently, so their values multiply. This is\n"
    "the strongest coverage that is finite: strength-2 covering arrays, which buy\n"
    "the interactions the decoder's own logic turns on (dedup, tiebreaks, an\n"
    "element read while resolving a sibling) at roughly 3x the row sweep.";

const char kSeededDoc[] =
    "seeded(*, limit=0)\n"
    "--\n"
    "\n"
    "Every decoding rule matched *and* every 2-way descriptor interaction covered,\n"
    "in one corpus.\n"
    "\n"
    "Each rule's own key seeds a VIN \xe2\x80\x94 the positions it pins stay pinned, so the\n"
    "rule is guaranteed to match \xe2\x80\x94 and the positions it leaves free are chosen to\n"
    "knock out outstanding class pairs. Cheaper than sweeping and pairing\n"
    "separately, and stronger per VIN: the freed positions make sibling rules\n"
    "co-match instead of being padding chosen so nothing else does.";

}  // namespace tessarik::py

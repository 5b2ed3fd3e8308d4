// decode_batch and decode_batch_json, which decode on the worker pool with the
// interpreter lock released, and the two catalogues elements and
// multi_valued. Module layer (the CPython bindings of _tessarik).
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "functions.h"
#include "json_array.h"
#include "engine/lib.h"
#include "runtime/batch.h"
#include "archive/tables.h"

namespace tessarik::py {

namespace {

// Everything a batch needs, copied out of the Python objects so that the
// decode can run without the interpreter lock.
struct BatchArgs {
  Ref vin_strs;  // the caller's VINs as a tuple, which the dicts may share
  std::vector<std::string> vins;
  std::vector<std::optional<int32_t>> years;  // empty when not given
  Shape shape = Shape::kAttributes;
};

// The items of a sequence argument as a tuple: a snapshot that converting an
// item (an `__index__` may run Python code) cannot shrink under us.
Ref sequence_items(PyObject* o, const char* arg) {
  Ref seq = to_sequence(o, arg);
  return own(PySequence_Tuple(seq.get()));
}

BatchArgs batch_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::vector<PyObject*> a = parse_args(sig, args, nargs, kwnames);
  BatchArgs out;

  out.vin_strs = sequence_items(a[0], "vins");
  const Py_ssize_t n = PyTuple_GET_SIZE(out.vin_strs.get());
  out.vins.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.vins.push_back(to_text(PyTuple_GET_ITEM(out.vin_strs.get(), i), "vins"));
  }

  const bool has_years = a[1] != nullptr && a[1] != Py_None;
  Py_ssize_t years_len = 0;
  if (has_years) {
    Ref years = sequence_items(a[1], "years");
    years_len = PyTuple_GET_SIZE(years.get());
    out.years.reserve(static_cast<size_t>(years_len));
    for (Py_ssize_t i = 0; i < years_len; ++i) {
      out.years.push_back(to_opt_i32(PyTuple_GET_ITEM(years.get(), i), "years"));
    }
  }

  if (a[2] != nullptr && to_bool(a[2], "full")) out.shape = Shape::kFull;

  if (has_years && years_len != n) {
    raise(PyExc_ValueError, "years has " + std::to_string(years_len) + " entries but vins has " +
                                std::to_string(n) + "; pass one entry (int or None) per VIN");
  }
  return out;
}

// Holds the cyclic garbage collector off while a batch's dicts are built.
// Every new list and dict counts towards a collection, and each collection
// walks the result list built so far, which made full-shape marshalling about
// half collector work. Nothing built here can form a cycle, and no Python
// code runs in between, so nothing is missed; a collector the caller had
// disabled stays disabled.
class CollectorPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
#else
  CollectorPause() : was_enabled_(false) {}  // no C API to pause it before 3.10
#endif
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The dict of each record, at its input position; `vins` is the tuple of the
// caller's VINs. The records come in the order the workers decoded them in
// (record k is that of input position order[k]) and so allocated their
// memory in: walking them in input order instead jumps about the heap, and
// waiting for memory was most of the time spent here.
template <class Record>
Ref to_dicts(const std::vector<Record>& records, const std::vector<uint32_t>& order,
             PyObject* vins) {
  CollectorPause pause;
  const size_t n = records.size();
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t k = 0; k < n; ++k) {
    signal_point(k);
    const uint32_t i = order[k];
    PyObject* vin = PyTuple_GET_ITEM(vins, static_cast<Py_ssize_t>(i));
    PyObject* dict;
    if constexpr (std::is_same_v<Record, FlatResult>) {
      if (k + 8 < n) prefetch_record(records[k + 8]);
      if (k + 4 < n) prefetch_texts(records[k + 4]);
      dict = flat_to_dict(records[k], vin).release();
    } else {
      dict = result_to_dict(records[k], vin).release();
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return list;
}

// Frees the records on the pool's workers, one range each.
template <class Record>
void release_on_pool(std::vector<Record>& records) {
  parallel_for(*batch_pool(), records.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) records[i] = Record();
  });
  records = {};
}

}  // namespace

const char kDecodeBatchDoc[] =
    "decode_batch(vins, *, years=None, full=False)\n"
    "--\n"
    "\n"
    "Decode a batch of VINs to a list of dicts.\n"
    "\n"
    "The decode work runs in parallel with the GIL released; only the final\n"
    "marshalling of results into Python dicts holds the GIL.";

const char kDecodeBatchJsonDoc[] =
    "decode_batch_json(vins, *, years=None, full=False)\n"
    "--\n"
    "\n"
    "Decode a batch of VINs to a single JSON array string.\n"
    "\n"
    "Decode *and* JSON serialization run in parallel with the GIL released; the\n"
    "caller gets back one string (`json.loads` it for a list equal to\n"
    "`decode_batch`). For large batches this is several times faster than\n"
    "`decode_batch`, which must build a ~15-key dict per element under the GIL.";

const char kElementsDoc[] =
    "elements()\n"
    "--\n"
    "\n"
    "The static element table: one `(variable, element_id, group_name, code,\n"
    "data_type, decode)` dict per public element, for callers that want to pin to\n"
    "element ids rather than the vPIC variable names (which NHTSA renames between\n"
    "data releases).";

const char kMultiValuedDoc[] =
    "multi_valued()\n"
    "--\n"
    "\n"
    "The variable names whose `attributes` value is always a list.";

PyObject* decode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"decode_batch", {"vins", "years", "full"}, 1, 1};
    BatchArgs a = batch_args(sig, args, nargs, kwnames);
    std::vector<uint32_t> order;
    BatchRecords records = interruptible([&] {
      const Db& db = Db::embedded();
      const Clock clock = read_clock();
      return batch(db, a.vins, a.years, clock.now, clock.current_year, a.shape, &order);
    });
    Ref list = std::visit(
        [&](const auto& results) { return to_dicts(results, order, a.vin_strs.get()); }, records);
    // The records and the VINs' copies were made for this call alone, most
    // of them on the workers: they are freed there, and the interpreter need
    // not wait for it.
    without_gil([&] {
      std::visit([](auto& results) { release_on_pool(results); }, records);
      a.vins = {};
    });
    return list.release();
  });
}

PyObject* decode_batch_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"decode_batch_json", {"vins", "years", "full"}, 1, 1};
    const BatchArgs a = batch_args(sig, args, nargs, kwnames);
    JsonArray array(a.vins.size());
    interruptible([&] {
      const Db& db = Db::embedded();
      const Clock clock = read_clock();
      array.take(batch_json(db, a.vins, a.years, clock.now, clock.current_year, a.shape,
                            [&](size_t i, std::string_view text) { array.measure(i, text); }));
    });
    return array.to_str().release();
  });
}

PyObject* elements(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    static const struct {
      PyObject* variable = interned("variable");
      PyObject* element_id = interned("element_id");
      PyObject* group_name = interned("group_name");
      PyObject* code = interned("code");
      PyObject* data_type = interned("data_type");
      PyObject* decode = interned("decode");
    } k;
    const Db& db = Db::embedded();
    Ref list = own(PyList_New(0));
    for (const ArchivedElement& row : db.elements()) {
      std::optional<std::string_view> decode = public_decode(db, row);
      if (!decode) continue;
      Ref d = own(PyDict_New());
      dict_set(d.get(), k.variable, new_str(db.str(row.name)));
      dict_set(d.get(), k.element_id, new_int(row.id));
      dict_set(d.get(), k.group_name, new_str(db.str(row.group_name)));
      dict_set(d.get(), k.code, new_str(db.str(row.code)));
      dict_set(d.get(), k.data_type, new_str(db.str(row.data_type)));
      dict_set(d.get(), k.decode, new_str(*decode));
      if (PyList_Append(list.get(), d.get()) < 0) throw PyErrorSet{};
    }
    return list.release();
  });
}

PyObject* multi_valued(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    const Db& db = Db::embedded();
    Ref list = own(PyList_New(0));
    for (int32_t id : kMultiValued) {
      const ArchivedElement* row = db.element(id);  // null for negative or unknown ids
      if (row == nullptr || !public_decode(db, *row)) continue;
      if (PyList_Append(list.get(), new_str(db.str(row->name)).get()) < 0) throw PyErrorSet{};
    }
    return list.release();
  });
}

}  // namespace tessarik::py

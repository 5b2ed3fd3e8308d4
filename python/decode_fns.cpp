// decode and decode_json, and the dict builders that turn decode records into
// Python dicts (shared with the batch functions).
// Module layer (the CPython bindings of _tessarik).
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "functions.h"
#include "str_cache.h"
#include "engine/lib.h"
#include "records/records.h"

namespace tessarik::py {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The five archive texts of one element as ready Python strings, in the
// order group_name, variable, code, data_type, decode.
using ElementStrings = std::array<PyObject*, 5>;

// Per-thread table, indexed by element id, of the element texts that every
// full-shape element dict repeats. Touched only under the interpreter lock.
class MetaCache {
 public:
  MetaCache() = default;
  MetaCache(const MetaCache&) = delete;
  MetaCache& operator=(const MetaCache&) = delete;

  // Thread-exit destructors run without the interpreter lock, and for the
  // main thread after the interpreter is gone: release the strings only
  // while it is alive and not shutting down, otherwise leave them.
  ~MetaCache() {
    if (slots_.empty() || !Py_IsInitialized() || interpreter_finalizing()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    for (auto& slot : slots_) {
      for (PyObject* s : slot) Py_XDECREF(s);
    }
    PyGILState_Release(state);
  }

  // New references to the strings of element `id` (id >= 0).
  std::array<Ref, 5> strings(const DecodedElement& e) {
    if (borrowed_) fatal("META_CACHE is already borrowed");
    borrowed_ = true;
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{borrowed_};

    const auto id = static_cast<size_t>(e.element_id);
    if (slots_.size() <= id) slots_.resize(id + 1, ElementStrings{});
    ElementStrings& slot = slots_[id];
    if (slot[0] == nullptr) {
      std::array<Ref, 5> made = fresh_strings(e);
      for (size_t i = 0; i < 5; ++i) slot[i] = made[i].release();
    }
    std::array<Ref, 5> out;
    for (size_t i = 0; i < 5; ++i) out[i] = Ref::borrow(slot[i]);
    return out;
  }

  static std::array<Ref, 5> fresh_strings(const DecodedElement& e) {
    return {new_str(e.group_name), new_str(e.variable), new_str(e.code), new_str(e.data_type),
            new_str(e.decode)};
  }

 private:
  std::vector<ElementStrings> slots_;
  bool borrowed_ = false;
};

thread_local MetaCache META_CACHE;

Ref opt_int(const std::optional<int32_t>& v) { return v ? new_int(*v) : none(); }

Ref int_list(const std::vector<int32_t>& values) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_int(values[i]).release());
  }
  return list;
}

// The seven leading keys shared by both result shapes.
struct HeadKeys {
  PyObject* vin = interned("vin");
  PyObject* wmi = interned("wmi");
  PyObject* descriptor = interned("descriptor");
  PyObject* model_year = interned("model_year");
  PyObject* error_codes = interned("error_codes");
  PyObject* check_digit_valid = interned("check_digit_valid");
  PyObject* corrected_vin = interned("corrected_vin");
  // The seven keys in order, values None: a copy has room for the key that
  // follows them without a resize, and its stores only replace values.
  PyObject* layout = [this] {
    Ref d = own(PyDict_New());
    for (PyObject* k :
         {vin, wmi, descriptor, model_year, error_codes, check_digit_valid, corrected_vin}) {
      dict_set(d.get(), k, none());
    }
    return d.release();
  }();
};

// The caller's own str when it reads exactly `vin` (the usual case: a VIN
// given in canonical form), so the dict shares it instead of a copy.
Ref vin_str(std::string_view vin, PyObject* given) {
  if (given != nullptr && PyUnicode_CheckExact(given) && PyUnicode_IS_COMPACT_ASCII(given) &&
      static_cast<size_t>(PyUnicode_GET_LENGTH(given)) == vin.size() &&
      std::memcmp(PyUnicode_DATA(given), vin.data(), vin.size()) == 0) {
    return Ref::borrow(given);
  }
  return new_str(vin);
}

// The head's strs that are one VIN's own; attribute values may repeat them
// ("Vehicle Descriptor", "Suggested VIN") and then share them.
struct HeadStrs {
  Ref vin, descriptor, corrected_vin;
};

template <class Record>
HeadStrs head_strs(const Record& r, PyObject* given_vin) {
  return {vin_str(r.vin, given_vin), new_str(r.descriptor), new_str(r.corrected_vin)};
}

template <class Record>
Ref head_dict(const HeadKeys& k, const Record& r, const HeadStrs& s) {
  Ref d = own(PyDict_Copy(k.layout));
  dict_set(d.get(), k.vin, Ref::borrow(s.vin.get()));
  dict_set(d.get(), k.wmi, recurring_str(r.wmi));
  dict_set(d.get(), k.descriptor, Ref::borrow(s.descriptor.get()));
  dict_set(d.get(), k.model_year, opt_int(r.model_year));
  dict_set(d.get(), k.error_codes, int_list(r.error_codes));
  dict_set(d.get(), k.check_digit_valid, new_bool(r.check_digit_valid));
  dict_set(d.get(), k.corrected_vin, Ref::borrow(s.corrected_vin.get()));
  return d;
}

// A text's str from the cache that suits it: a borrowed text stays where it
// is for the rest of the process, so its address finds it.
Ref text_str(const Text& t) {
  return t.is_owned() ? recurring_str(t.view()) : lasting_str(t.view());
}

// An attribute value's str: the head's when the value repeats one of its
// per-VIN texts, which would only pass through the cache; else the cache's.
Ref value_str(const Text& t, const FlatResult& r, const HeadStrs& head) {
  if (t.is_owned()) {
    const std::string_view s = t.view();
    if (s == r.descriptor) return Ref::borrow(head.descriptor.get());
    if (s == r.corrected_vin) return Ref::borrow(head.corrected_vin.get());
  }
  return text_str(t);
}

Ref str_list(const std::vector<Text>& values, const FlatResult& r, const HeadStrs& head) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    value_str(values[i], r, head).release());
  }
  return list;
}

struct DecodeArgs {
  PyObject* vin_str;  // borrowed from the call
  std::string_view vin;
  std::optional<int32_t> year;
  bool full = false;
};

DecodeArgs decode_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  parse_args(sig, args, nargs, kwnames, a);
  DecodeArgs out;
  out.vin_str = a[0];
  out.vin = to_text_view(a[0], "vin");
  out.year = to_opt_i32(a[1], "year");
  if (a[2] != nullptr) out.full = to_bool(a[2], "full");
  return out;
}

}  // namespace

Ref elem_to_dict(const DecodedElement& e) {
  static const struct Keys {
    PyObject* group_name = interned("group_name");
    PyObject* variable = interned("variable");
    PyObject* value = interned("value");
    PyObject* element_id = interned("element_id");
    PyObject* attribute_id = interned("attribute_id");
    PyObject* code = interned("code");
    PyObject* data_type = interned("data_type");
    PyObject* decode = interned("decode");
    PyObject* source = interned("source");
    PyObject* pattern_id = interned("pattern_id");
    PyObject* vin_schema_id = interned("vin_schema_id");
    PyObject* keys = interned("keys");
    PyObject* created_on = interned("created_on");
    PyObject* wmi_id = interned("wmi_id");
    PyObject* to_be_qced = interned("to_be_qced");
    // All fifteen keys in order, values None. Copying it gives a dict whose
    // table is already sized and ordered, so the stores below only replace
    // values; growing a fresh dict to fifteen entries resizes it twice.
    PyObject* layout = [this] {
      Ref d = own(PyDict_New());
      for (PyObject* k : {group_name, variable, value, element_id, attribute_id, code, data_type,
                          decode, source, pattern_id, vin_schema_id, keys, created_on, wmi_id,
                          to_be_qced}) {
        dict_set(d.get(), k, none());
      }
      return d.release();
    }();
  } k;
  std::array<Ref, 5> meta =
      e.element_id < 0 ? MetaCache::fresh_strings(e) : META_CACHE.strings(e);
  Ref d = own(PyDict_Copy(k.layout));
  dict_set(d.get(), k.group_name, std::move(meta[0]));
  dict_set(d.get(), k.variable, std::move(meta[1]));
  dict_set(d.get(), k.value, text_str(e.value));
  dict_set(d.get(), k.element_id, new_int(e.element_id));
  dict_set(d.get(), k.attribute_id, text_str(e.attribute_id));
  dict_set(d.get(), k.code, std::move(meta[2]));
  dict_set(d.get(), k.data_type, std::move(meta[3]));
  dict_set(d.get(), k.decode, std::move(meta[4]));
  dict_set(d.get(), k.source, text_str(e.source));
  if (e.pattern_id) dict_set(d.get(), k.pattern_id, new_int(*e.pattern_id));
  if (e.vin_schema_id) dict_set(d.get(), k.vin_schema_id, new_int(*e.vin_schema_id));
  dict_set(d.get(), k.keys, text_str(e.keys));
  if (e.created_on) dict_set(d.get(), k.created_on, new_int(*e.created_on));
  if (e.wmi_id) dict_set(d.get(), k.wmi_id, new_int(*e.wmi_id));
  dict_set(d.get(), k.to_be_qced, new_bool(e.to_be_qced));
  return d;
}

Ref result_to_dict(const DecodeResult& r, PyObject* given_vin) {
  static const HeadKeys k;
  static PyObject* const elements_key = interned("elements");
  Ref d = head_dict(k, r, head_strs(r, given_vin));
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(r.elements.size())));
  for (size_t i = 0; i < r.elements.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), elem_to_dict(r.elements[i]).release());
  }
  dict_set(d.get(), elements_key, std::move(list));
  return d;
}

Ref flat_to_dict(const FlatResult& r, PyObject* given_vin) {
  static const HeadKeys k;
  static PyObject* const attributes_key = interned("attributes");
  const HeadStrs head = head_strs(r, given_vin);
  Ref d = head_dict(k, r, head);
  Ref attributes = new_dict(r.attributes.size());
  for (const auto& [name, value] : r.attributes) {
    const Text* one = std::get_if<Text>(&value);
    Ref v = one != nullptr ? value_str(*one, r, head)
                           : str_list(std::get<std::vector<Text>>(value), r, head);
    dict_set(attributes.get(), recurring_key(name).get(), std::move(v));
  }
  dict_set(d.get(), attributes_key, std::move(attributes));
  return d;
}

namespace {

void prefetch_bytes(const void* p, size_t n) {
  if (p == nullptr) return;
  const auto* c = static_cast<const char*>(p);
  for (size_t at = 0; at < n; at += 64) __builtin_prefetch(c + at);
}

}  // namespace

void prefetch_record(const FlatResult& r) {
  prefetch_bytes(r.attributes.data(), r.attributes.size() * sizeof(r.attributes[0]));
  prefetch_bytes(r.error_codes.data(), 1);
  prefetch_bytes(r.vin.data(), 1);
  prefetch_bytes(r.descriptor.data(), 1);
  prefetch_bytes(r.corrected_vin.data(), 1);
}

void prefetch_texts(const FlatResult& r) {
  for (const auto& [name, value] : r.attributes) {
    __builtin_prefetch(name.data());
    if (const Text* one = std::get_if<Text>(&value)) {
      prefetch_bytes(one->view().data(), one->size());
    } else {
      for (const Text& t : std::get<std::vector<Text>>(value)) {
        prefetch_bytes(t.view().data(), t.size());
      }
    }
  }
}

const char kDecodeDoc[] =
    "decode(vin, *, year=None, full=False)\n"
    "--\n"
    "\n"
    "Decode a single VIN to a dict.\n"
    "\n"
    "The default is the attributes shape; `full=True` swaps in the per-element\n"
    "provenance list, which costs ~615 dict stores per VIN instead of ~41.";

const char kDecodeJsonDoc[] =
    "decode_json(vin, *, year=None, full=False)\n"
    "--\n"
    "\n"
    "Decode a single VIN to a JSON object string (same shape as `decode`).";

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"decode", {"vin", "year", "full"}, 1, 1};
    const DecodeArgs a = decode_args(sig, args, nargs, kwnames);
    if (a.full) return result_to_dict(tessarik::decode(a.vin, a.year), a.vin_str).release();
    return flat_to_dict(decode_attributes(a.vin, a.year), a.vin_str).release();
  });
}

PyObject* decode_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"decode_json", {"vin", "year", "full"}, 1, 1};
    const DecodeArgs a = decode_args(sig, args, nargs, kwnames);
    if (a.full) return new_str(json_view(tessarik::decode(a.vin, a.year))).release();
    const Clock clock = read_clock();
    return new_str(attributes_json_view(Db::embedded(), a.vin, clock.now, clock.current_year,
                                        a.year))
        .release();
  });
}

}  // namespace tessarik::py

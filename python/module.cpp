// The extension module _tessarik: its definition, its one execution step, and
// cover_vins. Everything else it exports is defined beside it and registered
// here in the module's fixed attribute order.
// Module layer (the CPython bindings of _tessarik).
#include "functions.h"
#include "pyutil.h"
#include "archive/db.h"

namespace tessarik::py {

namespace {

// The project version, from CMakeLists.txt (its one source).
constexpr char kVersion[] = TESSARIK_VERSION;

PyObject* cover_vins(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    const Db& db = Db::embedded();
    const auto& vins = db.cover_vins();
    Ref list = own(PyList_New(static_cast<Py_ssize_t>(vins.size())));
    for (size_t i = 0; i < vins.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      new_str(db.archived_string(vins[i])).release());
    }
    return list.release();
  });
}

constexpr char kCoverVinsDoc[] =
    "cover_vins()\n--\n\n"
    "The smallest VIN set that exercises every decode behaviour this data month\n"
    "can reach \xe2\x80\x94 computed when the artifact was built, so it costs nothing here.\n\n"
    "Use it as a decoder test corpus: a few hundred VINs that between them touch\n"
    "every resolution rung, error code, conversion and tiebreak the data supports.";

// METH_FASTCALL | METH_KEYWORDS functions are stored under the PyCFunction type.
template <class F>
PyCFunction fastcall(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kKeywords = METH_FASTCALL | METH_KEYWORDS;

// The module's functions, in its fixed attribute order.
PyMethodDef kMethods[] = {
    {"decode", fastcall(decode), kKeywords, kDecodeDoc},
    {"decode_batch", fastcall(decode_batch), kKeywords, kDecodeBatchDoc},
    {"decode_json", fastcall(decode_json), kKeywords, kDecodeJsonDoc},
    {"decode_batch_json", fastcall(decode_batch_json), kKeywords, kDecodeBatchJsonDoc},
    {"multi_valued", multi_valued, METH_NOARGS, kMultiValuedDoc},
    {"elements", elements, METH_NOARGS, kElementsDoc},
    {"generate", fastcall(generate), kKeywords, kGenerateDoc},
    {"sweep", fastcall(sweep), kKeywords, kSweepDoc},
    {"cover_vins", cover_vins, METH_NOARGS, kCoverVinsDoc},
    {"pairwise", fastcall(pairwise), kKeywords, kPairwiseDoc},
    {"seeded", fastcall(seeded), kKeywords, kSeededDoc},
    {"decode_stream", fastcall(decode_stream), kKeywords, kDecodeStreamDoc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyModule_AddFunctions(module, kMethods) < 0) return -1;
  if (add_decode_stream_type(module) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_tessarik",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tessarik::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tessarik() {
  return PyModuleDef_Init(&tessarik::py::kModule);
}

// decode_stream and the DecodeStream class: columnar decoding of a Parquet
// source or of any object that speaks the Arrow PyCapsule interface.
// Module layer (the CPython bindings of _tessarik).
//
// The Arrow work happens in the columnar library, loaded on first use with
// its private Arrow and Parquet libraries (no pyarrow needed); this file only
// converts arguments, moves Arrow C structs in and out of capsules and keeps
// the single-use reader of each stream. No Python object is touched while
// the interpreter lock is released.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columnar/columnar_api.h"
#include "archive/db.h"
#include "base/files.h"
#include "functions.h"
#include "base/quoted.h"
#include "columnar/ids.h"
#include "engine/lib.h"
#include "pyutil.h"

namespace tessarik::py {

namespace {

constexpr char kColumnarLibrary[] = "libtessarik_arrow.so";

// ---- the columnar library ------------------------------------------------

[[noreturn]] void raise_import(const std::string& why) { raise(PyExc_ImportError, why); }

// Set under the interpreter lock; loading twice is harmless (dlopen counts).
const TkColumnarApi* loaded_api = nullptr;

// Whether this thread holds the interpreter lock; callable without it.
bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;  // this thread's own
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();  // the holder's
  return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// Run by a thread the exit parks for good: it never runs Python again, so
// it hands back the interpreter lock if it holds it.
void release_for_good() {
  if (Py_IsInitialized() && holds_interpreter_lock()) (void)PyEval_SaveThread();
}

// An exit function of the interpreter: stops the columnar work of the other
// threads while they can still run, so that none is left waiting for the
// interpreter lock inside a consumer's frame when finalizing begins.
PyObject* stop_streams(PyObject*, PyObject*) {
  if (loaded_api != nullptr) {
    Py_BEGIN_ALLOW_THREADS
    loaded_api->stop_work(release_for_good);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

// Registered when the module is first executed rather than when streams are
// first used: exit functions run last-registered first, and those a program
// registers later (one that joins its own stream thread, say) must run
// before the streams stop.
int register_stop_streams() {
  static PyMethodDef def = {"_stop_streams", stop_streams, METH_NOARGS, nullptr};
  static bool registered = false;
  if (registered) return 0;
  Ref atexit(PyImport_ImportModule("atexit"));
  Ref function(atexit ? PyCFunction_New(&def, nullptr) : nullptr);
  Ref done(function ? PyObject_CallMethod(atexit.get(), "register", "O", function.get()) : nullptr);
  if (!done) return -1;
  registered = true;
  return 0;
}

const TkColumnarApi& columnar_api() {
  if (loaded_api != nullptr) return *loaded_api;

  // The columnar library and its private Arrow copies sit beside the core
  // library. RTLD_DEEPBIND keeps them bound to each other even when another
  // Arrow (some pyarrow's, of any version) was loaded into the global scope.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&read_clock), &info) == 0 || info.dli_fname == nullptr) {
    raise_import("decode_stream(): cannot locate the tessarik core library");
  }
  const std::string path =
      (std::filesystem::path(info.dli_fname).parent_path() / kColumnarLibrary).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) {
    const char* why = dlerror();
    raise_import("decode_stream() cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  using Entry = const TkColumnarApi* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "tessarik_columnar_api"));
  const TkColumnarApi* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->abi != TESSARIK_COLUMNAR_ABI) {
    raise_import("decode_stream(): " + path + " does not match this module; reinstall tessarik");
  }
  loaded_api = table;
  // Once more when the interpreter is finalized, before the process's
  // statics go, for the work the exit functions started.
  Py_AtExit([] { loaded_api->stop_work(release_for_good); });
  return *loaded_api;
}

// The Python exception of each columnar status: a request that cannot be
// satisfied, a data or file failure, and a broken invariant (an interrupted
// call never gets here: the signal handler's own exception is raised).
PyObject* columnar_exception(int32_t status) {
  switch (status) {
    case TK_INVALID:
      return PyExc_ValueError;
    case TK_IO:
      return PyExc_OSError;
    default:
      return fatal_error_type();
  }
}

// Raises the Python form of a columnar error and frees it.
[[noreturn]] void raise_columnar(int32_t status, TkError& error) {
  PyObject* type = columnar_exception(status);
  Ref message(PyUnicode_DecodeUTF8(error.message != nullptr ? error.message : "no message",
                                   error.message != nullptr ? static_cast<Py_ssize_t>(error.length) : 10,
                                   "replace"));
  columnar_api().free_error(&error);
  if (!message) throw PyErrorSet{};
  PyErr_SetObject(type, message.get());
  throw PyErrorSet{};
}

void check_columnar(int32_t status, TkError& error) {
  if (status != TK_OK) raise_columnar(status, error);
}

struct ReaderDelete {
  void operator()(TkReader* r) const { columnar_api().free_reader(r); }
};
struct SchemaDelete {
  void operator()(TkSchema* s) const { columnar_api().free_schema(s); }
};
struct WatchDelete {
  void operator()(TkPanicWatch* w) const { columnar_api().free_watch(w); }
};
using ReaderPtr = std::unique_ptr<TkReader, ReaderDelete>;
using SchemaPtr = std::unique_ptr<TkSchema, SchemaDelete>;
using WatchPtr = std::unique_ptr<TkPanicWatch, WatchDelete>;

// ---- capsules --------------------------------------------------------------

constexpr char kSchemaCapsule[] = "arrow_schema";
constexpr char kArrayCapsule[] = "arrow_array";
constexpr char kStreamCapsule[] = "arrow_array_stream";

// A capsule owns its struct; whatever a consumer did not move out is released.
template <class T, const char* Name>
void capsule_destructor(PyObject* capsule) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, Name));
  if (p == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (p->release != nullptr) p->release(p);
  PyMem_Free(p);
}

template <class T, const char* Name>
Ref new_capsule(const std::function<int32_t(T*, TkError*)>& fill) {
  auto* p = static_cast<T*>(PyMem_Calloc(1, sizeof(T)));
  if (p == nullptr) {
    PyErr_NoMemory();
    throw PyErrorSet{};
  }
  TkError error{};
  const int32_t status = fill(p, &error);
  if (status != TK_OK) {
    PyMem_Free(p);
    raise_columnar(status, error);
  }
  PyObject* capsule = PyCapsule_New(p, Name, capsule_destructor<T, Name>);
  if (capsule == nullptr) {
    if (p->release != nullptr) p->release(p);
    PyMem_Free(p);
    throw PyErrorSet{};
  }
  return Ref(capsule);
}

// Moves the C struct out of a producer's capsule: the capsule is left
// released, so its destructor frees nothing the import now owns.
template <class T>
T* capsule_pointer(PyObject* capsule, const char* name, const char* what) {
  if (!PyCapsule_CheckExact(capsule)) {
    raise(PyExc_TypeError, std::string(what) + " must be a PyCapsule; got " + type_name(Py_TYPE(capsule)));
  }
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (p == nullptr) throw PyErrorSet{};
  return p;
}

template <class T>
T take_struct(T* from) {
  T moved = *from;
  from->release = nullptr;
  return moved;
}

// ---- the DecodeStream object ----------------------------------------------

struct StreamState {
  std::optional<std::string> source_path;  // file-system bytes, as given
  SchemaPtr schema;
  std::mutex mutex;  // held only while the reader or the export's watch moves
  ReaderPtr reader;
  uint64_t batch_size = 0;
  // The panics of the reader __arrow_c_stream__ exported, and the thread
  // that exported it: to_pandas reads the stream through pyarrow, which
  // sees only the stream error.
  WatchPtr exported;
  std::thread::id exported_by;
};

struct DecodeStreamObject {
  PyObject_HEAD
  alignas(StreamState) unsigned char storage[sizeof(StreamState)];
};

StreamState& state(PyObject* self) {
  return *std::launder(reinterpret_cast<StreamState*>(reinterpret_cast<DecodeStreamObject*>(self)->storage));
}

ReaderPtr take(PyObject* self) {
  StreamState& s = state(self);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.reader) {
    raise(PyExc_RuntimeError,
          "this DecodeStream has already been consumed; call decode_stream() again to re-read the "
          "source");
  }
  return std::move(s.reader);
}

bool has_reader(PyObject* self) {
  StreamState& s = state(self);
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<bool>(s.reader);
}

// Raises the fatal-error exception in place of the pending error when the
// reader this thread exported ended its latest read in a broken invariant.
void raise_exported_panic(PyObject* self) {
  StreamState& s = state(self);
  WatchPtr watch;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.exported_by != std::this_thread::get_id()) return;
    watch = std::move(s.exported);
  }
  if (!watch) return;
  TkError error{};
  const int32_t status = columnar_api().panic_status(watch.get(), &error);
  if (status == TK_OK) return;
  PyErr_Clear();
  raise_columnar(status, error);
}

PyObject* stream_type = nullptr;

PyObject* new_stream(std::optional<std::string> source_path, SchemaPtr schema, ReaderPtr reader,
                     uint64_t batch_size) {
  auto* obj = PyObject_GC_New(DecodeStreamObject, reinterpret_cast<PyTypeObject*>(stream_type));
  if (obj == nullptr) throw PyErrorSet{};
  auto* s = new (obj->storage) StreamState();
  s->source_path = std::move(source_path);
  s->schema = std::move(schema);
  s->reader = std::move(reader);
  s->batch_size = batch_size;
  PyObject_GC_Track(obj);
  return reinterpret_cast<PyObject*>(obj);
}

void stream_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  state(self).~StreamState();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The stream holds no Python objects; only its (heap) type is visited.
int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int stream_clear(PyObject*) { return 0; }

PyObject* arrow_c_schema(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const TkSchema* schema = state(self).schema.get();
    return new_capsule<ArrowSchema, kSchemaCapsule>([&](ArrowSchema* out, TkError* error) {
             return columnar_api().export_schema(schema, out, error);
           })
        .release();
  });
}

PyObject* arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    // requested_schema is accepted and ignored: the projection fixes the schema.
    static const Signature sig{"__arrow_c_stream__", {"requested_schema"}, 1, 0};
    parse_args(sig, args, nargs, kwnames);
    ReaderPtr reader = take(self);
    const TkColumnarApi& api = columnar_api();
    TkPanicWatch* watch = nullptr;
    TkError watch_error{};
    check_columnar(api.watch_panics(reader.get(), &watch, &watch_error), watch_error);
    {
      StreamState& s = state(self);
      std::lock_guard<std::mutex> lock(s.mutex);
      s.exported = WatchPtr(watch);
      s.exported_by = std::this_thread::get_id();
    }
    return new_capsule<ArrowArrayStream, kStreamCapsule>([&](ArrowArrayStream* out, TkError* error) {
             return columnar_api().export_stream(reader.release(), out, error);
           })
        .release();
  });
}

PyObject* to_pandas(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    Ref pyarrow(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) {
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrorSet{};
      PyErr_Clear();
      raise(PyExc_ImportError, "to_pandas() requires pyarrow: pip install pyarrow");
    }
    const bool unconsumed = has_reader(self);
    Ref table;
    {
      // pyarrow reads the stream on this thread; a signal cancels the batch
      // being decoded, and its exception replaces the stream error pyarrow
      // raises for that.
      SignalWatch watch;
      table = Ref(PyObject_CallMethod(pyarrow.get(), "table", "O", self));
      if (watch.pending()) {
        PyErr_Clear();
        watch.raise_pending();
      }
      // A broken invariant is ours to report as one, whatever pyarrow made
      // of the stream error (only if this call exported the reader).
      if (!table && unconsumed) raise_exported_panic(self);
      check(table.get());
    }
    return own(PyObject_CallMethod(table.get(), "to_pandas", nullptr)).release();
  });
}

// A path argument as a str (`str` or os.PathLike), or nothing.
Ref fspath_str(PyObject* o) {
  Ref path(PyOS_FSPath(o));
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    return Ref();
  }
  return path;
}

// The file-system bytes of a path; a NUL would cut the path short in every
// system call, so it is refused as CPython refuses it.
std::string fs_bytes(PyObject* str) {
  Ref bytes = own(PyUnicode_EncodeFSDefault(str));
  std::string out(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return out;
}

namespace fs = std::filesystem;

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A destination that does not exist yet resolves through its parent.
std::optional<fs::path> resolved_destination(const fs::path& dst) {
  if (auto c = resolved(dst)) return c;
  const fs::path parent = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
  if (auto c = resolved(parent)) return *c / dst.filename();
  return std::nullopt;
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (const auto& part : dir) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// Whether `dst` is, under any name (a hard link, a bind mount), one of the
// files the source reads.
bool same_file_as_source(const std::string& source, const std::string& dst) {
  struct stat target;
  if (::stat(dst.c_str(), &target) != 0) return false;
  const auto same = [&](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  };
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return same(source);
  std::vector<std::string> names;
  parquet_entries(source, names);  // a listing error surfaces when the stream reads
  for (const std::string& name : names) {
    if (same(source + "/" + name)) return true;
  }
  return false;
}

// Refuses to write into the data being read, before the stream is taken.
void check_destination(const StreamState& s, PyObject* dst_str, const std::string& dst) {
  if (!s.source_path) return;
  const char* tail = " \xE2\x80\x94 write it elsewhere";
  const auto refuse_same = [&] {
    PyErr_SetObject(PyExc_ValueError,
                    own(PyUnicode_FromFormat("destination %U is the source being decoded%s", dst_str, tail))
                        .get());
    throw PyErrorSet{};
  };
  if (same_file_as_source(*s.source_path, dst)) refuse_same();
  const auto source = resolved(fs::path(*s.source_path));
  const auto target = resolved_destination(fs::path(dst));
  if (!source || !target) return;
  std::error_code ec;
  if (fs::is_directory(*source, ec) && inside(*target, *source)) {
    Ref src = own(PyUnicode_DecodeFSDefaultAndSize(s.source_path->data(),
                                                   static_cast<Py_ssize_t>(s.source_path->size())));
    PyErr_SetObject(PyExc_ValueError,
                    own(PyUnicode_FromFormat("destination %U is inside the source directory %U%s",
                                             dst_str, src.get(), tail))
                        .get());
    throw PyErrorSet{};
  }
  if (*target == *source) refuse_same();
}

PyObject* to_parquet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"to_parquet", {"dst"}, 1, 1};
    PyObject* dst_arg = parse_args(sig, args, nargs, kwnames)[0];
    Ref dst_str = fspath_str(dst_arg);
    if (!dst_str) {
      raise(PyExc_TypeError, "argument 'dst': expected str or os.PathLike, got " +
                                 type_name(Py_TYPE(dst_arg)));
    }
    const std::string dst = fs_bytes(dst_str.get());
    StreamState& s = state(self);
    check_destination(s, dst_str.get(), dst);
    ReaderPtr reader = take(self);
    const TkColumnarApi& api = columnar_api();
    uint64_t rows = 0;
    TkError error{};
    const uint64_t group = s.batch_size;
    SignalWatch watch;
    const int32_t status = without_gil([&] {
      return api.write_parquet(reader.release(), TkText{dst.data(), dst.size()}, group, &rows, &error);
    });
    if (watch.pending()) {
      api.free_error(&error);
      watch.raise_pending();
    }
    check_columnar(status, error);
    return own(PyLong_FromUnsignedLongLong(rows)).release();
  });
}

constexpr char kArrowCStreamDoc[] =
    "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
    "The Arrow C stream export: hand the decode to pyarrow, polars, duckdb, \xE2\x80\xA6\n\n"
    "`requested_schema` is accepted and ignored, which the protocol allows \xE2\x80\x94\n"
    "the output schema is fixed by the projection and cannot be renegotiated.";

constexpr char kArrowCSchemaDoc[] =
    "__arrow_c_schema__($self)\n--\n\n"
    "The output schema, known before a single row is decoded.";

constexpr char kToPandasDoc[] =
    "to_pandas($self)\n--\n\n"
    "The decode as a pandas `DataFrame`, via pyarrow.\n\n"
    "pyarrow is imported lazily and is not an tessarik dependency: everything\n"
    "else here reads and writes Arrow without it.";

constexpr char kToParquetDoc[] =
    "to_parquet($self, dst)\n--\n\n"
    "Decode straight to a parquet file, returning the rows written.\n\n"
    "The whole read-decode-write loop stays in native code with the GIL released:\n"
    "no row is ever a Python object, and peak memory is one chunk.\n\n"
    "The file is zstd-compressed (zstd's default level, as polars writes), with a\n"
    "row group per `batch_size` rows and the stream's Arrow schema stored in it.";

PyMethodDef kStreamMethods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
     METH_FASTCALL | METH_KEYWORDS, kArrowCStreamDoc},
    {"__arrow_c_schema__", arrow_c_schema, METH_NOARGS, kArrowCSchemaDoc},
    {"to_pandas", to_pandas, METH_NOARGS, kToPandasDoc},
    {"to_parquet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_parquet)),
     METH_FASTCALL | METH_KEYWORDS, kToParquetDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStreamSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_methods, kStreamMethods},
    {0, nullptr},
};

PyType_Spec kStreamSpec = {
    "_tessarik.DecodeStream",
    static_cast<int>(sizeof(DecodeStreamObject)),
    0,
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
#else
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
#endif
    kStreamSlots,
};

// ---- decode_stream ---------------------------------------------------------

// The projection request: owned names and the C view the library reads.
struct Projection {
  std::vector<std::string> names;
  std::vector<TkColumnSpec> specs;
};

Projection default_projection() {
  const Db& db = Db::embedded();
  Projection p;
  for (const ArchivedElement& e : db.elements()) {
    if (public_decode(db, e)) p.specs.push_back({TkText{nullptr, 0}, e.id});
  }
  return p;
}

[[noreturn]] void bad_entry(PyObject* entry) {
  raise(PyExc_TypeError, "columns entries are element ids (int) or variable names (str); got " +
                             type_name(Py_TYPE(entry)));
}

Projection explicit_projection(PyObject* columns) {
  // A snapshot that holds its entries: an entry's __index__ may run Python
  // code that changes the caller's list.
  Ref items = own(PySequence_Tuple(columns));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  Projection p;
  p.names.reserve(static_cast<size_t>(n));
  std::vector<std::optional<int32_t>> ids;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyTuple_GET_ITEM(items.get(), i);
    if (PyUnicode_Check(entry)) {
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(entry, &len);
      if (text == nullptr) throw PyErrorSet{};
      p.names.emplace_back(text, static_cast<size_t>(len));
      ids.push_back(std::nullopt);
      continue;
    }
    if (Py_IS_TYPE(entry, &PyBool_Type) || PyFloat_Check(entry) || !PyIndex_Check(entry)) bad_entry(entry);
    Ref index(PyNumber_Index(entry));
    if (!index) {
      PyErr_Clear();
      bad_entry(entry);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      bad_entry(entry);
    }
    p.names.emplace_back();
    ids.push_back(static_cast<int32_t>(v));
  }
  // Built once the names stop moving.
  for (size_t i = 0; i < ids.size(); ++i) {
    p.specs.push_back(ids[i] ? TkColumnSpec{TkText{nullptr, 0}, *ids[i]}
                             : TkColumnSpec{TkText{p.names[i].data(), p.names[i].size()}, 0});
  }
  return p;
}

TkText opt_text(const std::optional<std::string>& s) {
  return s ? TkText{s->data(), s->size()} : TkText{nullptr, 0};
}

PyObject* attribute_or_null(PyObject* o, const char* name) {
  PyObject* attr = PyObject_GetAttrString(o, name);
  if (attr == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
  }
  return attr;
}

// The reader of an object speaking the Arrow PyCapsule interface.
int32_t open_arrow_source(const TkColumnarApi& api, PyObject* source, PyObject* stream_method,
                          const TkOptions& options, TkReader** reader, TkSchema** schema,
                          TkError* error) {
  if (stream_method != nullptr) {
    Ref capsule = own(PyObject_CallNoArgs(stream_method));
    auto* c_stream = capsule_pointer<ArrowArrayStream>(capsule.get(), kStreamCapsule,
                                                       "__arrow_c_stream__() result");
    ArrowArrayStream moved = take_struct(c_stream);
    return api.open_stream(&moved, &options, reader, schema, error);
  }
  Ref method = own(PyObject_GetAttrString(source, "__arrow_c_array__"));
  Ref pair = own(PyObject_CallNoArgs(method.get()));
  if (!PyTuple_Check(pair.get())) {
    raise(PyExc_TypeError, "__arrow_c_array__() must return a tuple (schema capsule, array "
                           "capsule); got " + type_name(Py_TYPE(pair.get())));
  }
  if (PyTuple_GET_SIZE(pair.get()) != 2) {
    raise(PyExc_ValueError, "__arrow_c_array__() must return a tuple of 2 capsules; got " +
                                std::to_string(PyTuple_GET_SIZE(pair.get())) + " items");
  }
  PyObject* schema_capsule = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* array_capsule = PyTuple_GET_ITEM(pair.get(), 1);
  if (!PyCapsule_CheckExact(schema_capsule) || !PyCapsule_CheckExact(array_capsule)) {
    PyObject* bad = PyCapsule_CheckExact(schema_capsule) ? array_capsule : schema_capsule;
    raise(PyExc_TypeError, "__arrow_c_array__() must return two PyCapsules; got " +
                               type_name(Py_TYPE(bad)));
  }
  auto* c_schema = capsule_pointer<ArrowSchema>(schema_capsule, kSchemaCapsule, "schema");
  auto* c_array = capsule_pointer<ArrowArray>(array_capsule, kArrayCapsule, "array");
  ArrowSchema moved_schema = take_struct(c_schema);
  ArrowArray moved_array = take_struct(c_array);
  return api.open_array(&moved_schema, &moved_array, &options, reader, schema, error);
}

}  // namespace

PyObject* decode_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig{"decode_stream",
                               {"source", "vin_column", "year_column", "columns", "column_names",
                                "batch_size", "sample_rows"},
                               1,
                               1};
    const std::vector<PyObject*> a = parse_args(sig, args, nargs, kwnames);
    PyObject* source = a[0];
    const std::optional<std::string> vin_column = to_opt_text(a[1], "vin_column");
    const std::optional<std::string> year_column = to_opt_text(a[2], "year_column");
    Ref columns;
    if (a[3] != nullptr && a[3] != Py_None) columns = to_sequence(a[3], "columns");
    const std::string column_names = a[4] != nullptr ? to_text(a[4], "column_names") : "variable";
    const uint64_t batch_size = a[5] != nullptr ? to_u64(a[5], "batch_size") : 65536;
    const uint64_t sample_rows = a[6] != nullptr ? to_u64(a[6], "sample_rows") : 100;

    if (PyList_Check(source)) {
      raise(PyExc_TypeError,
            "decode_stream() takes a dataset, not a list of VINs \xE2\x80\x94 use decode_batch(vins) "
            "for that");
    }
    const Projection projection = columns ? explicit_projection(columns.get()) : default_projection();
    if (column_names != "variable" && column_names != "id") {
      raise(PyExc_ValueError, "column_names must be \"variable\" or \"id\"; got " + quoted_form(column_names));
    }

    Ref stream_method(attribute_or_null(source, "__arrow_c_stream__"));
    bool arrow_source = static_cast<bool>(stream_method);
    if (!arrow_source) arrow_source = Ref(attribute_or_null(source, "__arrow_c_array__")).get() != nullptr;
    std::optional<std::string> path;
    Ref path_str;
    if (!arrow_source) {
      path_str = fspath_str(source);
      if (!path_str) {
        raise(PyExc_TypeError,
              "decode_stream() takes a parquet file or directory path (str | os.PathLike), or an "
              "object implementing the Arrow C data interface (__arrow_c_stream__ / "
              "__arrow_c_array__); got " + type_name(Py_TYPE(source)));
      }
      path = fs_bytes(path_str.get());
    }

    Db::embedded();  // the placeholder archive is refused before anything loads
    const TkColumnarApi& api = columnar_api();
    const TkOptions options{projection.specs.data(), projection.specs.size(), opt_text(vin_column),
                            opt_text(year_column),   column_names == "id",    batch_size,
                            sample_rows};
    TkReader* reader = nullptr;
    TkSchema* schema = nullptr;
    TkError error{};
    int32_t status;
    if (arrow_source) {
      status = open_arrow_source(api, source, stream_method.get(), options, &reader, &schema, &error);
    } else {
      status = without_gil([&] {
        return api.open_parquet(TkText{path->data(), path->size()}, &options, &reader, &schema, &error);
      });
    }
    ReaderPtr owned_reader(reader);
    SchemaPtr owned_schema(schema);
    check_columnar(status, error);
    return new_stream(std::move(path), std::move(owned_schema), std::move(owned_reader), batch_size);
  });
}

const char kDecodeStreamDoc[] =
    "decode_stream(source, *, vin_column=None, year_column=None, columns=None, "
    "column_names=\"variable\", batch_size=65536, sample_rows=100)\n--\n\n"
    "Decode a dataset into a stream of Arrow batches.\n\n"
    "`source` is a parquet file, a directory of them, or any object exposing the\n"
    "Arrow C data interface (`__arrow_c_stream__` or `__arrow_c_array__`) \xE2\x80\x94 a\n"
    "pyarrow `Table`/`RecordBatchReader`, a polars `DataFrame`, a duckdb result.\n\n"
    "`column_names` labels the projection: `\"variable\"` (the default) uses the vPIC\n"
    "variable name, `\"id\"` uses `attr_<element_id>`, which does not move when NHTSA\n"
    "renames a variable. Either way both keys ride along as field metadata.";

int add_decode_stream_type(PyObject* module) {
  if (register_stop_streams() < 0) return -1;
  if (stream_type == nullptr) {
    stream_type = PyType_FromSpec(&kStreamSpec);
    if (stream_type == nullptr) return -1;
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    reinterpret_cast<PyTypeObject*>(stream_type)->tp_new = nullptr;
#endif
  }
  Py_INCREF(stream_type);
  if (PyModule_AddObject(module, "DecodeStream", stream_type) < 0) {
    Py_DECREF(stream_type);
    return -1;
  }
  return 0;
}

}  // namespace tessarik::py

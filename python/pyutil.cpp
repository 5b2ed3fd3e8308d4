// Argument conversion, exception mapping and interpreter-state helpers of
// the module functions. Module layer (the CPython bindings of _tessarik).
#include "pyutil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tessarik::py {

// Returns the exception class used for broken internal invariants.
PyObject* fatal_error_type() {
  // Created once per process under the interpreter lock and never released,
  // so a module re-import reuses the same class.
  static PyObject* type = [] {
    // A subclass of BaseException, not Exception, so an `except Exception` handler does not catch
    // it.
    PyObject* t = PyErr_NewExceptionWithDoc(
        "_tessarik.PanicException",
        "A broken internal invariant (never a problem with the input).", PyExc_BaseException,
        nullptr);
    // The static initializer runs once, so a failed creation is cached as null and SystemError is
    // used for the rest of the process.
    if (t == nullptr) PyErr_Clear();
    return t;
  }();
  return type != nullptr ? type : PyExc_SystemError;
}

// Falls back to "no message" when what() returns null.
std::string panic_message(const std::exception& e) {
  const char* what = e.what();
  return what != nullptr ? std::string(what) : std::string("no message");
}

// Reads the class's `__name__` instead of tp_name, so a dotted type like numpy.int64 is reported
// by its short name.
std::string type_name(PyTypeObject* type) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s != nullptr) return std::string(s, static_cast<size_t>(n));
  }
  // Any failure along the way, including a non-str `__name__`, is cleared, so naming a type never
  // leaves an error pending.
  PyErr_Clear();
  return "an unknown type";
}

void set_archive_error(const ArchiveError& e) {
  // Invalid archive contents become ValueError; every other kind becomes OSError.
  if (e.kind == ArchiveError::Kind::Invalid) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return;
  }
  // OSError(errno, message, file name) picks the subclass (FileNotFoundError,
  // PermissionError, ...) and keeps the name as `filename`.
  Ref args(Py_BuildValue("(isN)", e.error_number, e.what(),
                         PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()))));
  // If the tuple cannot be built, which includes the path failing to decode through "N", the error
  // from building it is left pending instead.
  if (args) PyErr_SetObject(PyExc_OSError, args.get());
}

// Sets the Python error and throws, so callers unwind with the error already pending.
void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

std::vector<PyObject*> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  std::vector<PyObject*> out(sig.params.size(), nullptr);
  parse_args(sig, args, nargs, kwnames, out);
  return out;
}

// Fills `out` with borrowed references in parameter order, leaving parameters that were not passed
// as null.
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out) {
  const size_t n = sig.params.size();
  // A slot count that differs from the parameter list is a programming error, not a user error.
  if (out.size() != n) {
    fatal("parse_args of " + std::string(sig.function) + " has the wrong slot count");
  }
  std::fill(out.begin(), out.end(), nullptr);
  size_t given = static_cast<size_t>(nargs);
  // The counts here are equal for pairwise, so pairwise(1) reads "pairwise() takes 0 positional
  // arguments (1 given)".
  if (given > sig.positional) {
    raise(PyExc_TypeError, std::string(sig.function) + "() takes " +
                               (sig.positional == sig.required ? "" : "at most ") +
                               std::to_string(sig.positional) + " positional argument" +
                               (sig.positional == 1 ? "" : "s") + " (" + std::to_string(given) +
                               " given)");
  }
  // Positional arguments are placed first, so a keyword naming a filled slot raises "multiple
  // values".
  for (size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      const char* key = PyUnicode_AsUTF8(name);
      // A keyword name that cannot be encoded as UTF-8 propagates CPython's own error.
      if (key == nullptr) throw PyErrorSet{};
      size_t i = 0;
      while (i < n && std::string_view(sig.params[i]) != key) ++i;
      if (i == n) {
        raise(PyExc_TypeError, std::string(sig.function) +
                                   "() got an unexpected keyword argument '" + key + "'");
      }
      if (out[i] != nullptr) {
        raise(PyExc_TypeError, std::string(sig.function) + "() got multiple values for argument '" +
                                   key + "'");
      }
      // In the vectorcall layout, keyword values follow the `nargs` positional values in `args`,
      // in kwnames order.
      out[i] = args[given + static_cast<size_t>(k)];
    }
  }
  // Only the first `required` parameters are checked. For example, generate(seed=1) raises
  // "generate() missing required argument 'n' (pos 1)".
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      raise(PyExc_TypeError, std::string(sig.function) + "() missing required argument '" +
                                 sig.params[i] + "' (pos " + std::to_string(i + 1) + ")");
    }
  }
}

namespace {

[[noreturn]] void arg_error(PyObject* type, const char* arg, const std::string& what) {
  raise(type, std::string("argument '") + arg + "': " + what);
}

// Re-raises the pending conversion error with the argument's name in front.
[[noreturn]] void rename_pending(const char* arg) {
  // Takes the pending error over; the Refs below own the fetched references and drop them when
  // raise_as throws.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns the value into an exception instance, so str() gives its message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  Ref text(v ? PyObject_Str(v.get()) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If the message cannot be had, that secondary error is cleared and "invalid value" is used.
  if (msg == nullptr) PyErr_Clear();
  PyObject* raise_as = t ? t.get() : PyExc_TypeError;
  // The Unicode errors cannot be built from a message alone (a str with a lone
  // surrogate fails this way); their base ValueError can.
  if (PyErr_GivenExceptionMatches(raise_as, PyExc_UnicodeError)) raise_as = PyExc_ValueError;
  arg_error(raise_as, arg, msg != nullptr ? msg : "invalid value");
}

long long to_long_long(PyObject* o, const char* arg) {
  // bool is a PyLong subclass, so True passes as 1. Other types need __index__, and floats and str
  // are turned away even if they define it.
  if (!PyLong_Check(o)) {
    // Accept objects that behave as integers (numpy scalars), never floats or str.
    if (PyFloat_Check(o) || PyUnicode_Check(o) || !PyIndex_Check(o)) {
      arg_error(PyExc_TypeError, arg,
                "'" + type_name(Py_TYPE(o)) + "' object cannot be interpreted as an integer");
    }
  }
  // PyNumber_Index can still fail inside a user __index__; that error is re-raised under the
  // argument's name.
  Ref index(PyNumber_Index(o));
  if (!index) rename_pending(arg);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    arg_error(PyExc_OverflowError, arg, "integer out of range");
  }
  // -1 is both a valid result and the error sentinel, so only a pending error counts as failure.
  if (v == -1 && PyErr_Occurred()) rename_pending(arg);
  return v;
}

}  // namespace

// The view points into the str's cached UTF-8 copy and stays valid only while the str is alive. A
// lone surrogate fails the encoding and becomes ValueError through rename_pending.
std::string_view to_text_view(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) {
    arg_error(PyExc_TypeError, arg, "'" + type_name(Py_TYPE(o)) + "' object is not an instance of 'str'");
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) rename_pending(arg);
  return std::string_view(s, static_cast<size_t>(n));
}

std::string to_text(PyObject* o, const char* arg) { return std::string(to_text_view(o, arg)); }

std::optional<std::string> to_opt_text(PyObject* o, const char* arg) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_text(o, arg);
}

int32_t to_i32(PyObject* o, const char* arg) {
  long long v = to_long_long(o, arg);
  // 2**31 reaches this check and raises "value 2147483648 does not fit a 32-bit signed integer"; a
  // value beyond long long has already failed in to_long_long.
  if (v < INT32_MIN || v > INT32_MAX) {
    arg_error(PyExc_OverflowError, arg, "value " + std::to_string(v) + " does not fit a 32-bit signed integer");
  }
  return static_cast<int32_t>(v);
}

std::optional<int32_t> to_opt_i32(PyObject* o, const char* arg) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_i32(o, arg);
}

uint64_t to_u64(PyObject* o, const char* arg) {
  if (!PyLong_Check(o) && (PyFloat_Check(o) || PyUnicode_Check(o) || !PyIndex_Check(o))) {
    arg_error(PyExc_TypeError, arg,
              "'" + type_name(Py_TYPE(o)) + "' object cannot be interpreted as an integer");
  }
  Ref index(PyNumber_Index(o));
  if (!index) rename_pending(arg);
  // Negative values are rejected by comparing with 0 before conversion, so -1 gets the unsigned
  // message rather than a generic overflow.
  if (PyObject_RichCompareBool(index.get(), Ref(PyLong_FromLong(0)).get(), Py_LT) == 1) {
    arg_error(PyExc_OverflowError, arg, "can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // Values of 2**64 and above land here, and CPython's own message is replaced with one naming the
  // argument.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    arg_error(PyExc_OverflowError, arg, "integer out of range for an unsigned 64-bit value");
  }
  return v;
}

bool to_bool(PyObject* o, const char* arg) {
  // Only real bools and numpy's bool types are accepted; the ints 0 and 1 raise TypeError.
  if (PyBool_Check(o)) return o == Py_True;
  // numpy.bool_ behaves as a bool but is not a subclass of it.
  PyTypeObject* t = Py_TYPE(o);
  if (std::string_view(t->tp_name) == "numpy.bool" || std::string_view(t->tp_name) == "numpy.bool_") {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) rename_pending(arg);
    return truth == 1;
  }
  arg_error(PyExc_TypeError, arg, "'" + type_name(t) + "' object cannot be converted to 'PyBool'");
}

namespace {

// A class registered with collections.abc.Sequence counts as a sequence.
bool is_abc_sequence(PyObject* o) {
  // Imports collections.abc on each call; to_sequence reaches this only for objects without the
  // sequence protocol.
  Ref abc(PyImport_ImportModule("collections.abc"));
  if (!abc) throw PyErrorSet{};
  Ref seq(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!seq) throw PyErrorSet{};
  int r = PyObject_IsInstance(o, seq.get());
  if (r < 0) throw PyErrorSet{};
  return r == 1;
}

}  // namespace

Ref to_sequence(PyObject* o, const char* arg) {
  // A str is a sequence but is turned away first, so a single name is not split into characters.
  if (PyUnicode_Check(o)) {
    arg_error(PyExc_TypeError, arg, "Can't extract `str` to `Vec`");
  }
  // The ABC check runs only when PySequence_Check fails, because of the short-circuit.
  if (!PySequence_Check(o) && !is_abc_sequence(o)) {
    arg_error(PyExc_TypeError, arg, "'" + type_name(Py_TYPE(o)) + "' object cannot be converted to 'Sequence'");
  }
  return Ref::borrow(o);
}

Ref new_str(std::string_view s) {
  return own(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref new_int(int64_t v) { return own(PyLong_FromLongLong(v)); }

// Presized for `n` entries, so filling it does not trigger resizes; this uses a private CPython
// function.
Ref new_dict(size_t n) { return own(_PyDict_NewPresized(static_cast<Py_ssize_t>(n))); }

// Returns a new reference to the interned str; failure throws with the error pending.
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw PyErrorSet{};
  return s;
}

void park_exiting_thread() {
  // pause() returns after each handled signal, so the loop keeps the thread parked for good.
  for (;;) ::pause();
}

Unlocked::~Unlocked() {
  try {
    // During interpreter finalization, taking the lock back can end the thread with a forced
    // unwind. Catching it here and parking means this thread never runs Python cleanup again.
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    // Caught here, before any frame above has released Python objects
    // without the lock.
    park_exiting_thread();
  }
}

namespace {

// The thread whose signal handlers run: the main thread of the main
// interpreter. Asked of the runtime in C, not of the threading module: running
// Python code here would let the interpreter's exit stop a daemon thread in
// this frame, and the unwinding would release objects without the lock.
bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

}  // namespace

SignalWatch::SignalWatch() {
  // Only the main thread's watch installs the check; on any other thread check is never
  // registered.
  if (on_main_thread()) scope_.emplace([this] { check(); });
}

void SignalWatch::check() {
  // Called from code running without the lock, so the lock is taken just long enough to run the
  // signal handlers.
  const PyGILState_STATE gil = PyGILState_Ensure();
  if (PyErr_CheckSignals() == 0) {
    PyGILState_Release(gil);
    return;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // A handler's exception is stored and the lock released before throwing, so the unwinding holds
  // no lock; raise_pending restores it later.
  type_ = Ref(type);
  value_ = Ref(value);
  traceback_ = Ref(traceback);
  PyGILState_Release(gil);
  throw Interrupted();
}

void SignalWatch::raise_pending() {
  // Must follow a throw from check: it hands the stored references to PyErr_Restore, which takes
  // them over.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  throw PyErrorSet{};
}

void dict_set(PyObject* dict, PyObject* key, Ref value) {
  // PyDict_SetItem adds its own reference, so the Ref's reference is dropped on return whether or
  // not the insert succeeds.
  if (PyDict_SetItem(dict, key, value.get()) < 0) throw PyErrorSet{};
}

}  // namespace tessarik::py

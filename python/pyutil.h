// The conventions every module function follows: an owning reference type,
// keyword-aware argument parsing for the vectorcall convention, argument
// conversions that name the offending argument, interned dict keys, and the
// boundary that turns fatal internal errors into a BaseException.
// Module layer (the CPython bindings of _tessarik).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_file.h"
#include "base/fatal.h"
#include "runtime/pool.h"

namespace tessarik::py {

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown after a Python exception has been set; the boundary returns NULL.
struct PyErrorSet {};

// The exception type raised for fatal internal errors: derived from
// BaseException so that `except Exception` handlers do not swallow a bug.
PyObject* fatal_error_type();

// Text of a caught exception payload.
std::string panic_message(const std::exception& e);
// `type.__name__`, or "an unknown type".
std::string type_name(PyTypeObject* type);

// Sets OSError (with errno and file name) or ValueError for an archive file
// that cannot be used.
void set_archive_error(const ArchiveError& e);

// An interpreter that is shutting down ends a daemon thread that asks for
// the lock (pthread_exit), wherever it asks: when our code reacquires it, or
// when Python code that a call runs (a finaliser during an allocation, say)
// gives it up and takes it back. The forced unwind must not pass a noexcept
// frame (that aborts the process) and cannot be swallowed, so the thread is
// parked, as newer Pythons do themselves, until the process exit ends it.
[[noreturn]] void park_exiting_thread();

// Runs `body` with the module's failure conventions: a PyErrorSet means the
// Python error is already set, a FatalError (or exhausted memory) becomes the
// fatal-error exception carrying its message, an unusable run-time archive
// OSError or ValueError; a thread the exiting interpreter ends is parked.
template <class F>
PyObject* boundary(F&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (const FatalError& e) {
    PyErr_SetString(fatal_error_type(), e.what());
  } catch (const ArchiveError& e) {
    set_archive_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(fatal_error_type(), panic_message(e).c_str());
  }
  return nullptr;
}

[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws PyErrorSet when `p` is null (a Python error is pending).
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PyErrorSet{};
  return p;
}
inline Ref own(PyObject* p) { return Ref(check(p)); }

// Arguments of one call, matched by position and keyword.
struct Signature {
  const char* function;                 // for messages, e.g. "decode"
  std::vector<const char*> params;      // all parameter names in order
  size_t positional;                    // how many may be given by position
  size_t required;                      // how many leading ones are required
};

// Fills one borrowed pointer per parameter (null when not given).
std::vector<PyObject*> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
// The same into `out` (one slot per parameter), for calls too frequent for
// an allocation.
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out);

// Conversions; each error names the argument.
std::string to_text(PyObject* o, const char* arg);
std::string_view to_text_view(PyObject* o, const char* arg);  // borrowed from `o`
std::optional<int32_t> to_opt_i32(PyObject* o, const char* arg);  // None -> nullopt
int32_t to_i32(PyObject* o, const char* arg);
uint64_t to_u64(PyObject* o, const char* arg);
bool to_bool(PyObject* o, const char* arg);
std::optional<std::string> to_opt_text(PyObject* o, const char* arg);
// A sequence that is not a str (the "list of texts" convention).
Ref to_sequence(PyObject* o, const char* arg);

// Python objects from core values.
Ref new_str(std::string_view s);
Ref new_int(int64_t v);
inline Ref new_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

// An empty dict whose table already holds `n` entries without growing.
Ref new_dict(size_t n);

// An interned key string, created once per process per call site and never
// released: `static PyObject* k = interned("vin");`.
PyObject* interned(const char* text);

void dict_set(PyObject* dict, PyObject* key, Ref value);

// Releases the interpreter lock for the lifetime of the object.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `body` without the interpreter lock; exceptions are carried back and
// rethrown once the lock is held again.
template <class F>
auto without_gil(F&& body) -> decltype(body()) {
  std::exception_ptr error;
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    {
      Unlocked unlocked;
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    {
      Unlocked unlocked;
      try {
        result.emplace(body());
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Lets a signal stop a long call that runs without the interpreter lock.
// Python runs signal handlers on the main thread only, and only when that
// thread runs bytecode; so while a scope is alive on the main thread, native
// work there takes the lock about every 100 ms to run pending handlers. An
// exception a handler raises (KeyboardInterrupt) is kept and the work is
// cancelled with Interrupted; raise_pending() raises it again once the lock
// is held. On other threads the scope does nothing.
class SignalWatch {
 public:
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool pending() const { return static_cast<bool>(type_); }
  // Restores the kept exception and throws PyErrorSet; needs the lock.
  [[noreturn]] void raise_pending();

 private:
  void check();

  Ref type_, value_, traceback_;
  std::optional<InterruptScope> scope_;
};

// Runs pending signal handlers every few thousand items of a long loop that
// holds the lock (building a large result), so that Ctrl-C need not wait
// for the whole list.
inline void signal_point(size_t i) {
  if (i % 4096 == 4095 && PyErr_CheckSignals() < 0) throw PyErrorSet{};
}

// without_gil() that a signal can stop: its handler's exception is raised
// once the work has stopped.
template <class F>
auto interruptible(F&& body) -> decltype(body()) {
  SignalWatch watch;
  try {
    return without_gil(std::forward<F>(body));
  } catch (const Interrupted&) {
    if (watch.pending()) watch.raise_pending();
    throw;
  }
}

}  // namespace tessarik::py

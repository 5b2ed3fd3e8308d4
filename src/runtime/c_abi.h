// What the C interfaces of the core (the columnar library's two and the web
// service's batch path) share: status codes, error messages, texts. Runtime layer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum TkStatus : int32_t {
  TK_OK = 0,
  TK_INVALID = 1,  // a request that cannot be satisfied (ValueError)
  TK_IO = 2,       // data, cast, library and file failures (OSError)
  TK_FATAL = 3,    // a broken internal invariant
  TK_INTERRUPTED = 4,  // the caller's interrupt check cancelled the work
};

struct TkError {
  char* message;  // UTF-8, owned by the library
  size_t length;
};

// Bytes the library returns, owned by it until its free function.
struct TkBytes {
  char* data;
  size_t length;
};

// A text that may be absent (data == nullptr).
struct TkText {
  const char* data;
  size_t length;
};

}  // extern "C"

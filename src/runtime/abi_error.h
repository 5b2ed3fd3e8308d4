// How a C++ failure crosses the core's C ABIs (columnar_api.h,
// values_api.h): a TkStatus saying what kind of failure it was, and a message.
// Runtime layer.
//
// Each entry point first maps the failures of its own layer (a columnar
// ArrowError, a bad argument) and hands everything else to
// abi_fail_current(), so that the failures every entry point shares (an
// interrupt, a broken invariant, exhausted memory, an unusable run-time
// archive) get one status everywhere.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "archive/archive_file.h"
#include "runtime/c_abi.h"
#include "runtime/pool.h"

namespace tessarik {

// Fills *error with a malloc'd copy of `message` (the ABI's free_error frees
// it) and returns `status`. A message that cannot be copied is dropped rather
// than thrown across the C boundary.
inline int32_t abi_fail(TkError* error, TkStatus status, std::string_view message) noexcept {
  if (error == nullptr) return status;
  error->message = static_cast<char*>(std::malloc(message.size() + 1));
  error->length = error->message != nullptr ? message.size() : 0;
  if (error->message != nullptr) {
    std::memcpy(error->message, message.data(), message.size());
    error->message[message.size()] = '\0';
  }
  return status;
}

// The status of the exception being handled; call it only inside a catch
// block. Anything not named here is a broken invariant.
inline int32_t abi_fail_current(TkError* error) noexcept {
  try {
    throw;
  } catch (const Interrupted& e) {
    return abi_fail(error, TK_INTERRUPTED, e.what());
  } catch (const ArchiveError& e) {
    return abi_fail(error, e.kind == ArchiveError::Kind::Invalid ? TK_INVALID : TK_IO, e.what());
  } catch (const std::bad_alloc&) {
    return abi_fail(error, TK_FATAL, "memory allocation failed");
  } catch (const std::exception& e) {
    return abi_fail(error, TK_FATAL, e.what());
  } catch (...) {
    return abi_fail(error, TK_FATAL, "unknown internal error");
  }
}

}  // namespace tessarik

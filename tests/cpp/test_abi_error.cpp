// The one map from a C++ failure to a C ABI status that the columnar and
// values libraries share: each kind of failure keeps its kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "runtime/abi_error.h"
#include "archive/archive_file.h"
#include "base/fatal.h"
#include "runtime/pool.h"

namespace tessarik {
namespace {

// Each row pairs a thrower with the status that abi_fail_current must return and the exact text
// that it must place in the TkError.
struct Case {
  const char* what;
  std::function<void()> raise;
  int32_t status;
  std::string message;
};

TEST(AbiError, EveryFailureKeepsItsKind) {
  const Case cases[] = {
      {"interrupt", [] { throw Interrupted(); }, TK_INTERRUPTED, Interrupted().what()},
      {"corrupt archive",
       [] { throw ArchiveError(ArchiveError::Kind::Invalid, "a", "TESSARIK_ARCHIVE=a: corrupt"); },
       TK_INVALID, "TESSARIK_ARCHIVE=a: corrupt"},
      {"unreadable archive",
       [] { throw ArchiveError(ArchiveError::Kind::Io, "a", "cannot open", 2); }, TK_IO,
       "cannot open"},
      {"broken invariant", [] { fatal("at least one pass ran"); }, TK_FATAL, "at least one pass ran"},
      {"exhausted memory", [] { throw std::bad_alloc(); }, TK_FATAL, "memory allocation failed"},
      {"foreign exception", [] { throw 7; }, TK_FATAL, "unknown internal error"},
  };
  for (const Case& c : cases) {
    // Zeroed error and TK_OK start values make a case that fails to throw show up as a status
    // mismatch.
    TkError error{};
    int32_t status = TK_OK;
    try {
      c.raise();
    } catch (...) {
      // abi_fail_current is given no exception, so it is called inside the handler, where the one
      // being handled is still current.
      status = abi_fail_current(&error);
    }
    EXPECT_EQ(status, c.status) << c.what;
    ASSERT_NE(error.message, nullptr) << c.what;
    // The message is compared over exactly length bytes.
    EXPECT_EQ(std::string(error.message, error.length), c.message) << c.what;
    // The caller owns the message buffer and releases it with std::free.
    std::free(error.message);
  }
}

}  // namespace
}  // namespace tessarik

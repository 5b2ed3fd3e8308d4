// A test hook of the columnar readers. Columnar layer.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fatal.h"

namespace tessarik {

// When TESSARIK_TEST_PANIC is set and not empty, every batch a decode stream
// or a file job decodes fails as a broken invariant with that text as its
// message. No input can provoke one (that is what makes it a broken
// invariant), and the tests need one to follow its path to the caller.
// Read once per process.
inline void test_panic_point() {
  static const std::optional<std::string> message = []() -> std::optional<std::string> {
    const char* v = std::getenv("TESSARIK_TEST_PANIC");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  }();
  if (message) fatal(*message);
}

}  // namespace tessarik

// Fatal internal errors: broken invariants, never problems with a VIN.
// Base layer.
//
// A decode never fails on input; anything that reaches this type is a bug or
// a corrupt archive. The Python layer turns it into an exception derived from
// BaseException so that `except Exception` does not swallow it.
#pragma once

#include <stdexcept>
#include <string>

namespace tessarik {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

}  // namespace tessarik

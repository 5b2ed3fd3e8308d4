// The JSON array text of a batch as one Python str.
//
// decode_batch_json's per-VIN texts are UTF-8; a str is stored as one, two or
// four bytes per code point. Rather than joining the texts into one buffer
// and having CPython decode it (two copies and a UTF-8 pass, all serial), the
// texts are measured on the worker pool without the interpreter lock, and
// then decoded straight into the new str, again on the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pyutil.h"

namespace tessarik::py {

class JsonArray {
 public:
  // Measures every text on the worker pool; touches no Python object.
  explicit JsonArray(std::vector<std::string> texts);

  // The str "[t0,t1,...]". Needs the interpreter lock. Texts that are not
  // well-formed UTF-8 raise the UnicodeDecodeError CPython would.
  Ref to_str() const;

 private:
  template <class Unit>
  void fill(Unit* out) const;

  std::vector<std::string> texts_;
  std::vector<size_t> code_points_;  // per text
  std::vector<size_t> offsets_;      // code point where each text starts
  size_t length_ = 2;                // code points of the whole array
  uint32_t max_char_ = 0x7F;
  bool valid_ = true;
};

}  // namespace tessarik::py

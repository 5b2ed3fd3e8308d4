// The JSON array text of a batch as one Python str.
// Module layer (the CPython bindings of _tessarik).
//
// decode_batch_json's per-VIN texts are UTF-8; a str is stored as one, two or
// four bytes per code point. Rather than joining the texts into one buffer
// and having CPython decode it (two copies and a UTF-8 pass, all serial),
// each text is measured by the worker that wrote it while it is still in
// cache, and then all are decoded straight into the new str, again on the
// workers, without the interpreter lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib.h"
#include "runtime/batch.h"
#include "pyutil.h"

namespace tessarik::py {

class JsonArray {
 public:
  explicit JsonArray(size_t texts) : code_points_(texts) {}

  // Measures text `i`; safe from several threads at once, once per index.
  // Touches no Python object.
  void measure(size_t i, std::string_view text);

  // Takes the texts once every one of them is measured.
  void take(JsonTexts texts);

  // The str "[t0,t1,...]". Needs the interpreter lock. Texts that are not
  // well-formed UTF-8 raise the UnicodeDecodeError CPython would.
  Ref to_str() const;

 private:
  template <class Unit>
  void fill(Unit* out) const;

  JsonTexts texts_;
  std::vector<size_t> code_points_;  // per text
  std::vector<size_t> offsets_;      // code point where each text starts
  size_t length_ = 2;                // code points of the whole array
  std::atomic<uint32_t> max_char_{0x7F};
  std::atomic<bool> valid_{true};
};

}  // namespace tessarik::py

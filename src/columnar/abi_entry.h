// What the columnar library's two C ABIs (columnar_api.h for decode
// streams, file_api.h for the file command) share: how an entry point runs
// and how its arguments are read. Columnar layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/columnar_api.h"
#include "columnar/ids.h"
#include "runtime/abi_error.h"

namespace tessarik {

// Runs one C entry point: columnar errors keep their kind, everything else
// is mapped as at every C entry point.
template <class F>
int32_t entry(TkError* error, F&& body) noexcept {
  try {
    body();
    return TK_OK;
  } catch (const ArrowError& e) {
    return abi_fail(error, e.kind() == ArrowError::Kind::Invalid ? TK_INVALID : TK_IO, e.what());
  } catch (...) {
    return abi_fail_current(error);
  }
}

// An optional text argument (absent when its data is null).
inline std::optional<std::string> text(TkText t) {
  if (t.data == nullptr) return std::nullopt;
  return std::string(t.data, t.length);
}

// The projection request of the options.
inline std::vector<ColumnSpec> column_specs(const TkOptions& options) {
  std::vector<ColumnSpec> specs;
  specs.reserve(options.column_count);
  for (size_t i = 0; i < options.column_count; ++i) {
    const TkColumnSpec& c = options.columns[i];
    specs.push_back(c.name.data != nullptr ? ColumnSpec::by_name(std::string(c.name.data, c.name.length))
                                           : ColumnSpec::by_id(c.id));
  }
  return specs;
}

}  // namespace tessarik

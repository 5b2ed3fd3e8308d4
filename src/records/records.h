// The record texts: the attribute shape of a decode result and the compact
// JSON of both shapes. Records layer.
#pragma once

#include <string>
#include <string_view>

#include "engine/result.h"

namespace tessarik {

// The attribute shape: one entry per public variable name.
FlatResult flatten(DecodeResult&& result);

// Compact JSON in this thread's scratch buffer, valid until the thread's next
// JSON call: for callers that copy it straight somewhere else.
std::string_view json_view(const DecodeResult& result);
std::string_view json_view(const FlatResult& result);

// Compact JSON, appended to `out`.
void write_json(const DecodeResult& result, std::string& out);
void write_json(const FlatResult& result, std::string& out);
std::string to_json(const DecodeResult& result);
std::string to_json(const FlatResult& result);

}  // namespace tessarik

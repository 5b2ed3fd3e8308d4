// The record texts: the attribute shape of a decode result and the compact
// JSON of both shapes. Records layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/db.h"
#include "engine/result.h"

namespace tessarik {

// The attribute shape: one entry per public variable name.
FlatResult flatten(DecodeResult&& result);

// Compact JSON in this thread's scratch buffer, valid until the thread's next
// JSON call: for callers that copy it straight somewhere else.
std::string_view json_view(const DecodeResult& result);
std::string_view json_view(const FlatResult& result);

// The attribute-shape JSON of one VIN's decode, with the same contract. The
// record it is written from is this thread's and reused from call to call,
// since each is written out before the next.
std::string_view attributes_json_view(const Db& db, std::string_view vin, int64_t now,
                                      int32_t current_year, std::optional<int32_t> caller_year);

// Compact JSON, appended to `out`.
void write_json(const DecodeResult& result, std::string& out);
void write_json(const FlatResult& result, std::string& out);
std::string to_json(const DecodeResult& result);
std::string to_json(const FlatResult& result);

}  // namespace tessarik

// The attribute shape of a decode result and the compact JSON of both shapes.
// Records layer.
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/hash.h"
#include "records/json_cursor.h"
#include "records/records.h"
#include "engine/lib.h"
#include "archive/tables.h"

namespace tessarik {

namespace {

using namespace std::string_view_literals;
using json::JsonCursor;
using json::kEscapedBytes;
using json::kIntBytes;
using json::record_buffer;

// The members every record starts with, in their fixed order.
template <class Record>
void write_head(JsonCursor& j, const Record& r) {
  j.raw(R"({"vin":")"sv);
  j.escaped(r.vin);
  j.raw(R"(","wmi":")"sv);
  j.escaped(r.wmi);
  j.raw(R"(","descriptor":")"sv);
  j.escaped(r.descriptor);
  j.raw(R"(","model_year":)"sv);
  j.integer(r.model_year);
  j.raw(R"(,"error_codes":[)"sv);
  for (size_t i = 0; i < r.error_codes.size(); ++i) {
    if (i > 0) j.put(',');
    j.integer(r.error_codes[i]);
  }
  // This literal also closes the error_codes array and opens the corrected_vin string, so an empty
  // list still comes out as "[]" and the quote opened here is closed by the put('"') below.
  j.raw(r.check_digit_valid ? R"(],"check_digit_valid":true,"corrected_vin":")"sv
                            : R"(],"check_digit_valid":false,"corrected_vin":")"sv);
  j.escaped(r.corrected_vin);
  j.put('"');
}

// Room for the head: its member names and punctuation, texts and integers.
template <class Record>
size_t head_room(const Record& r) {
  // Each text byte is counted at its worst escaped width, and each error code at kIntBytes plus a
  // comma; the extra one slot covers model_year. Example: texts of 17, 3, 6 and 17 bytes with two
  // codes give 160 + 6*43 + 3*21 = 481 bytes.
  return 160 + kEscapedBytes * (r.vin.size() + r.wmi.size() + r.descriptor.size() +
                                r.corrected_vin.size()) +
         (r.error_codes.size() + 1) * (kIntBytes + 1);
}

// Writes one whole element object, with the closing brace carried by the to_be_qced literal. The
// member order is fixed, and kElementFixed must stay above the total length of these literals.
void write_element(JsonCursor& j, const DecodedElement& e) {
  j.raw(R"({"group_name":")"sv);
  j.escaped(e.group_name);
  j.raw(R"(","variable":")"sv);
  j.escaped(e.variable);
  j.raw(R"(","value":")"sv);
  j.escaped(e.value.view());
  j.raw(R"(","element_id":)"sv);
  j.integer(e.element_id);
  j.raw(R"(,"attribute_id":")"sv);
  j.escaped(e.attribute_id.view());
  j.raw(R"(","code":")"sv);
  j.escaped(e.code);
  j.raw(R"(","data_type":")"sv);
  j.escaped(e.data_type);
  j.raw(R"(","decode":")"sv);
  j.escaped(e.decode);
  j.raw(R"(","source":")"sv);
  j.escaped(e.source.view());
  j.raw(R"(","pattern_id":)"sv);
  j.integer(e.pattern_id);
  j.raw(R"(,"vin_schema_id":)"sv);
  j.integer(e.vin_schema_id);
  j.raw(R"(,"keys":")"sv);
  j.escaped(e.keys.view());
  j.raw(R"(","created_on":)"sv);
  j.integer(e.created_on);
  j.raw(R"(,"wmi_id":)"sv);
  j.integer(e.wmi_id);
  j.raw(e.to_be_qced ? R"(,"to_be_qced":true})"sv : R"(,"to_be_qced":false})"sv);
}

// The bytes of an element's texts; its member names and punctuation take
// fewer than kElementFixed bytes, and its five integers kIntBytes each.
constexpr size_t kElementFixed = 230 + 5 * kIntBytes;
// json_view multiplies this sum by kEscapedBytes, so every string member written by write_element
// must be counted here.
size_t element_text_bytes(const DecodedElement& e) {
  return e.group_name.size() + e.variable.size() + e.value.size() + e.attribute_id.size() +
         e.code.size() + e.data_type.size() + e.decode.size() + e.source.size() + e.keys.size();
}

}  // namespace

// The head texts and every element value are moved out, so `result` must not be read for them
// afterwards. The attributes keep the order in which each variable first appears.
FlatResult flatten(DecodeResult&& result) {
  FlatResult flat;
  flat.vin = std::move(result.vin);
  flat.wmi = std::move(result.wmi);
  flat.descriptor = std::move(result.descriptor);
  flat.model_year = result.model_year;
  flat.error_codes = std::move(result.error_codes);
  flat.check_digit_valid = result.check_digit_valid;
  flat.corrected_vin = std::move(result.corrected_vin);

  // Variable name -> its position in `attributes`.
  std::unordered_map<std::string_view, size_t, FxHasher> seen;
  seen.reserve(result.elements.size());
  flat.attributes.reserve(result.elements.size());
  for (auto& e : result.elements) {
    // The keys view e.variable, which is never moved, so they stay valid for the whole loop.
    auto [at, fresh] = seen.try_emplace(e.variable, flat.attributes.size());
    if (fresh) {
      // The first element of a variable decides its shape. For example, (A,x), (B,y), (A,z) with A
      // multi-valued give A:[x,z] and B:y. A second value of a single-valued variable is dropped.
      if (is_multi_valued(e.element_id)) {
        std::vector<Text> values;
        values.push_back(std::move(e.value));
        flat.attributes.emplace_back(e.variable, FlatValue(std::move(values)));
      } else {
        flat.attributes.emplace_back(e.variable, FlatValue(std::move(e.value)));
      }
    } else if (auto* many = std::get_if<std::vector<Text>>(&flat.attributes[at->second].second)) {
      many->push_back(std::move(e.value));
    }
    // A single-valued variable keeps its first value.
  }
  return flat;
}

std::string_view json_view(const DecodeResult& result) {
  // The 16 covers ',"elements":[' and the closing "]}"; each element adds one byte for its
  // separating comma.
  size_t room = head_room(result) + 16;
  for (const DecodedElement& e : result.elements)
    room += 1 + kElementFixed + kEscapedBytes * element_text_bytes(e);
  // The returned view points into this thread's reused buffer, so the next json_view on the same
  // thread overwrites or reallocates it. Callers that keep the text must copy it first.
  char* const buffer = record_buffer(room);
  JsonCursor j(buffer);
  write_head(j, result);
  j.raw(R"(,"elements":[)"sv);
  for (size_t i = 0; i < result.elements.size(); ++i) {
    if (i > 0) j.put(',');
    write_element(j, result.elements[i]);
  }
  j.raw("]}"sv);
  return {buffer, static_cast<size_t>(j.end() - buffer)};
}

std::string_view json_view(const FlatResult& result) {
  // Sums the raw text bytes. Each list value also adds 3 for its two quotes and a comma, because
  // those are written per value and not per attribute.
  size_t text = 0;
  for (const auto& [name, value] : result.attributes) {
    text += name.size();
    if (const Text* one = std::get_if<Text>(&value)) {
      text += one->size();
    } else {
      for (const Text& t : std::get<std::vector<Text>>(value)) text += t.size() + 3;
    }
  }
  // Per attribute: quotes, ':' and ','; a list adds its brackets.
  char* const buffer = record_buffer(head_room(result) + 32 + kEscapedBytes * text +
                                     8 * result.attributes.size());
  JsonCursor j(buffer);
  write_head(j, result);
  j.raw(R"(,"attributes":{)"sv);
  bool first = true;
  for (const auto& [name, value] : result.attributes) {
    // A comma goes before every attribute but the first.
    if (!first) j.put(',');
    first = false;
    j.quoted(name);
    j.put(':');
    if (const Text* one = std::get_if<Text>(&value)) {
      j.quoted(one->view());
    } else {
      const auto& many = std::get<std::vector<Text>>(value);
      j.put('[');
      for (size_t i = 0; i < many.size(); ++i) {
        if (i > 0) j.put(',');
        j.quoted(many[i].view());
      }
      j.put(']');
    }
  }
  // The first brace closes the attributes object and the second closes the record opened by
  // write_head.
  j.raw("}}"sv);
  return {buffer, static_cast<size_t>(j.end() - buffer)};
}

std::string_view attributes_json_view(const Db& db, std::string_view vin, int64_t now,
                                      int32_t current_year, std::optional<int32_t> caller_year) {
  // One record per thread is reused from call to call and filled by decode_attributes. The view
  // returned below lasts only until this thread builds its next record.
  thread_local FlatResult record;
  decode_attributes(db, vin, now, current_year, caller_year, record);
  return json_view(record);
}

// This appends a copy, so `out` keeps the text after the thread buffer is reused.
void write_json(const DecodeResult& result, std::string& out) { out += json_view(result); }

void write_json(const FlatResult& result, std::string& out) { out += json_view(result); }

std::string to_json(const DecodeResult& result) { return std::string(json_view(result)); }

std::string to_json(const FlatResult& result) { return std::string(json_view(result)); }

}  // namespace tessarik

// The attribute shape of a decode result and the compact JSON of both shapes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "hash.h"
#include "lib.h"
#include "tables.h"

namespace tessarik {

namespace {

using namespace std::string_view_literals;

// Bytes a JSON string must escape: the quote, the backslash and the controls.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether any of the eight bytes in `w` needs escaping (bit tricks on the
// whole word: a byte below 0x20, or one equal to '"' or '\\').
bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// The position of the first byte at or after `i` that needs escaping, or
// the size of `s`. Most texts need none, so they are scanned a word at a time.
size_t next_escape(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
  }
  while (i < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Widest text of an integer member.
constexpr size_t kIntBytes = 20;
// An escaped byte takes at most six ("\u001f").
constexpr size_t kEscapedBytes = 6;

// Writes JSON with plain stores into a buffer known to be large enough:
// room for the longest text the record can have (every text byte escaped).
// Member names and punctuation are literal fragments that also carry the
// quotes of the string values around them (`","variable":"`).
class JsonCursor {
 public:
  explicit JsonCursor(char* at) : p_(at) {}

  char* end() const { return p_; }
  void raw(std::string_view s) {
    if (s.empty()) return;  // an empty view may carry a null pointer
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void put(char c) { *p_++ = c; }

  // The body of a JSON string (no quotes): clean runs are copied whole.
  void escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t run = 0;;) {
      const size_t i = next_escape(s, run);
      raw(s.substr(run, i - run));
      if (i == s.size()) return;
      run = i + 1;
      switch (const auto c = static_cast<unsigned char>(s[i])) {
        case '"': raw("\\\""sv); break;
        case '\\': raw("\\\\"sv); break;
        case '\b': raw("\\b"sv); break;
        case '\t': raw("\\t"sv); break;
        case '\n': raw("\\n"sv); break;
        case '\f': raw("\\f"sv); break;
        case '\r': raw("\\r"sv); break;
        default: {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          raw(std::string_view(u, sizeof u));
        }
      }
    }
  }
  void quoted(std::string_view s) {
    put('"');
    escaped(s);
    put('"');
  }

  template <class Int>
  void integer(Int v) {
    p_ = std::to_chars(p_, p_ + kIntBytes, v).ptr;
  }
  template <class Int>
  void integer(const std::optional<Int>& v) {
    if (v) {
      integer(*v);
    } else {
      raw("null"sv);
    }
  }

 private:
  char* p_;
};

// This thread's buffer of at least `room` bytes for building one record; it
// is reused from record to record and never cleared.
char* record_buffer(size_t room) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t size = 0;
  if (size < room) {
    size = std::max(room, 2 * size);
    buffer = std::make_unique_for_overwrite<char[]>(size);
  }
  return buffer.get();
}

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
  j.raw(r.check_digit_valid ? R"(],"check_digit_valid":true,"corrected_vin":")"sv
                            : R"(],"check_digit_valid":false,"corrected_vin":")"sv);
  j.escaped(r.corrected_vin);
  j.put('"');
}

// Room for the head: its member names and punctuation, texts and integers.
template <class Record>
size_t head_room(const Record& r) {
  return 160 + kEscapedBytes * (r.vin.size() + r.wmi.size() + r.descriptor.size() +
                                r.corrected_vin.size()) +
         (r.error_codes.size() + 1) * (kIntBytes + 1);
}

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
size_t element_text_bytes(const DecodedElement& e) {
  return e.group_name.size() + e.variable.size() + e.value.size() + e.attribute_id.size() +
         e.code.size() + e.data_type.size() + e.decode.size() + e.source.size() + e.keys.size();
}

}  // namespace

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
    auto [at, fresh] = seen.try_emplace(e.variable, flat.attributes.size());
    if (fresh) {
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
  size_t room = head_room(result) + 16;
  for (const DecodedElement& e : result.elements)
    room += 1 + kElementFixed + kEscapedBytes * element_text_bytes(e);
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
  j.raw("}}"sv);
  return {buffer, static_cast<size_t>(j.end() - buffer)};
}

void write_json(const DecodeResult& result, std::string& out) { out += json_view(result); }

void write_json(const FlatResult& result, std::string& out) { out += json_view(result); }

std::string to_json(const DecodeResult& result) { return std::string(json_view(result)); }

std::string to_json(const FlatResult& result) { return std::string(json_view(result)); }

}  // namespace tessarik

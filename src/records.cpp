// The attribute shape of a decode result and the compact JSON of both shapes.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "hash.h"
#include "lib.h"
#include "tables.h"

namespace tessarik {

namespace {

using namespace std::string_view_literals;

constexpr size_t kInitialReserve = 128;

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

// The body of a JSON string (no quotes): clean runs go out in one append.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t run = 0;;) {
    const size_t i = next_escape(s, run);
    out.append(s.data() + run, i - run);
    if (i == s.size()) return;
    run = i + 1;
    switch (const auto c = static_cast<unsigned char>(s[i])) {
      case '"': out += "\\\""sv; break;
      case '\\': out += "\\\\"sv; break;
      case '\b': out += "\\b"sv; break;
      case '\t': out += "\\t"sv; break;
      case '\n': out += "\\n"sv; break;
      case '\f': out += "\\f"sv; break;
      case '\r': out += "\\r"sv; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  write_escaped(out, s);
  out += '"';
}

template <class Int>
void write_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <class Int>
void write_opt(std::string& out, const std::optional<Int>& v) {
  if (v) {
    write_int(out, *v);
  } else {
    out += "null"sv;
  }
}

// Widest text of an integer member, for the size estimate.
constexpr size_t kIntBytes = 20;

// Member names and punctuation go out as literal fragments that also carry
// the quotes of the string values around them (`","variable":"`), so a
// member costs two appends.

// The members every record starts with, in their fixed order.
template <class Record>
void write_head(std::string& out, const Record& r) {
  out += R"({"vin":")"sv;
  write_escaped(out, r.vin);
  out += R"(","wmi":")"sv;
  write_escaped(out, r.wmi);
  out += R"(","descriptor":")"sv;
  write_escaped(out, r.descriptor);
  out += R"(","model_year":)"sv;
  write_opt(out, r.model_year);
  out += R"(,"error_codes":[)"sv;
  for (size_t i = 0; i < r.error_codes.size(); ++i) {
    if (i > 0) out += ',';
    write_int(out, r.error_codes[i]);
  }
  out += r.check_digit_valid ? R"(],"check_digit_valid":true,"corrected_vin":")"sv
                             : R"(],"check_digit_valid":false,"corrected_vin":")"sv;
  write_escaped(out, r.corrected_vin);
  out += '"';
}

// Size of the head when nothing needs escaping.
template <class Record>
size_t head_estimate(const Record& r) {
  return 128 + r.vin.size() + r.wmi.size() + r.descriptor.size() + r.corrected_vin.size() +
         (r.error_codes.size() + 1) * kIntBytes;
}

void write_element(std::string& out, const DecodedElement& e) {
  out += R"({"group_name":")"sv;
  write_escaped(out, e.group_name);
  out += R"(","variable":")"sv;
  write_escaped(out, e.variable);
  out += R"(","value":")"sv;
  write_escaped(out, e.value.view());
  out += R"(","element_id":)"sv;
  write_int(out, e.element_id);
  out += R"(,"attribute_id":")"sv;
  write_escaped(out, e.attribute_id.view());
  out += R"(","code":")"sv;
  write_escaped(out, e.code);
  out += R"(","data_type":")"sv;
  write_escaped(out, e.data_type);
  out += R"(","decode":")"sv;
  write_escaped(out, e.decode);
  out += R"(","source":")"sv;
  write_escaped(out, e.source.view());
  out += R"(","pattern_id":)"sv;
  write_opt(out, e.pattern_id);
  out += R"(,"vin_schema_id":)"sv;
  write_opt(out, e.vin_schema_id);
  out += R"(,"keys":")"sv;
  write_escaped(out, e.keys.view());
  out += R"(","created_on":)"sv;
  write_opt(out, e.created_on);
  out += R"(,"wmi_id":)"sv;
  write_opt(out, e.wmi_id);
  out += e.to_be_qced ? R"(,"to_be_qced":true})"sv : R"(,"to_be_qced":false})"sv;
}

// Size of an element when nothing needs escaping: its texts, the member
// names and punctuation, and five integers at their widest.
size_t element_estimate(const DecodedElement& e) {
  return 220 + 5 * kIntBytes + e.group_name.size() + e.variable.size() + e.value.size() +
         e.attribute_id.size() + e.code.size() + e.data_type.size() + e.decode.size() +
         e.source.size() + e.keys.size();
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

void write_json(const DecodeResult& result, std::string& out) {
  // One reservation that fits the record unless some text needs escaping.
  size_t estimate = head_estimate(result) + 16;
  for (const DecodedElement& e : result.elements) estimate += element_estimate(e);
  out.reserve(out.size() + estimate);
  write_head(out, result);
  out += R"(,"elements":[)"sv;
  for (size_t i = 0; i < result.elements.size(); ++i) {
    if (i > 0) out += ',';
    write_element(out, result.elements[i]);
  }
  out += "]}"sv;
}

void write_json(const FlatResult& result, std::string& out) {
  size_t estimate = head_estimate(result) + 16;
  for (const auto& [name, value] : result.attributes) {
    estimate += name.size() + 8;
    if (const Text* one = std::get_if<Text>(&value)) {
      estimate += one->size();
    } else {
      for (const Text& t : std::get<std::vector<Text>>(value)) estimate += t.size() + 3;
    }
  }
  out.reserve(out.size() + estimate);
  write_head(out, result);
  out += R"(,"attributes":{)"sv;
  bool first = true;
  for (const auto& [name, value] : result.attributes) {
    if (!first) out += ',';
    first = false;
    write_string(out, name);
    out += ':';
    if (const Text* one = std::get_if<Text>(&value)) {
      write_string(out, one->view());
    } else {
      const auto& many = std::get<std::vector<Text>>(value);
      out += '[';
      for (size_t i = 0; i < many.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, many[i].view());
      }
      out += ']';
    }
  }
  out += "}}"sv;
}

std::string to_json(const DecodeResult& result) {
  std::string out;
  out.reserve(kInitialReserve);
  write_json(result, out);
  return out;
}

std::string to_json(const FlatResult& result) {
  std::string out;
  out.reserve(kInitialReserve);
  write_json(result, out);
  return out;
}

}  // namespace tessarik

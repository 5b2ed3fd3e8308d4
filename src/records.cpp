// The attribute shape of a decode result and the compact JSON of both shapes.
#include <charconv>
#include <unordered_map>

#include "hash.h"
#include "lib.h"
#include "tables.h"

namespace tessarik {

namespace {

constexpr size_t kInitialReserve = 128;

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending stretch that needs no escape
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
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
    out += "null";
  }
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// `"name":` with the separator before every member but the first.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  write_string(out, name);
  out += ':';
}

// The members every record starts with, in their fixed order.
template <class Record>
void write_head(std::string& out, const Record& r) {
  key(out, "vin", true);
  write_string(out, r.vin);
  key(out, "wmi");
  write_string(out, r.wmi);
  key(out, "descriptor");
  write_string(out, r.descriptor);
  key(out, "model_year");
  write_opt(out, r.model_year);
  key(out, "error_codes");
  out += '[';
  for (size_t i = 0; i < r.error_codes.size(); ++i) {
    if (i > 0) out += ',';
    write_int(out, r.error_codes[i]);
  }
  out += ']';
  key(out, "check_digit_valid");
  write_bool(out, r.check_digit_valid);
  key(out, "corrected_vin");
  write_string(out, r.corrected_vin);
}

void write_element(std::string& out, const DecodedElement& e) {
  out += '{';
  key(out, "group_name", true);
  write_string(out, e.group_name);
  key(out, "variable");
  write_string(out, e.variable);
  key(out, "value");
  write_string(out, e.value.view());
  key(out, "element_id");
  write_int(out, e.element_id);
  key(out, "attribute_id");
  write_string(out, e.attribute_id.view());
  key(out, "code");
  write_string(out, e.code);
  key(out, "data_type");
  write_string(out, e.data_type);
  key(out, "decode");
  write_string(out, e.decode);
  key(out, "source");
  write_string(out, e.source.view());
  key(out, "pattern_id");
  write_opt(out, e.pattern_id);
  key(out, "vin_schema_id");
  write_opt(out, e.vin_schema_id);
  key(out, "keys");
  write_string(out, e.keys.view());
  key(out, "created_on");
  write_opt(out, e.created_on);
  key(out, "wmi_id");
  write_opt(out, e.wmi_id);
  key(out, "to_be_qced");
  write_bool(out, e.to_be_qced);
  out += '}';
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
  out += '{';
  write_head(out, result);
  key(out, "elements");
  out += '[';
  for (size_t i = 0; i < result.elements.size(); ++i) {
    if (i > 0) out += ',';
    write_element(out, result.elements[i]);
  }
  out += "]}";
}

void write_json(const FlatResult& result, std::string& out) {
  out += '{';
  write_head(out, result);
  key(out, "attributes");
  out += '{';
  bool first = true;
  for (const auto& [name, value] : result.attributes) {
    key(out, name, first);
    first = false;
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
  out += "}}";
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

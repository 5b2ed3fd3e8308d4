// Unit conversions: formula parsing and the converted items of a pass.
// Engine layer.
#include "engine/conversion.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/archive_state.h"
#include "engine/decode.h"
#include "engine/element_set.h"
#include "engine/provenance.h"
#include "base/hash.h"
#include "base/unicode.h"

namespace tessarik {

namespace conversion {

namespace {

// Division results never carry fewer significant digits than this.
constexpr int64_t kMinSignificant = 16;
constexpr int64_t kMaxScale = 1000;
// long_div multiplies the running remainder by 10 before adding a digit.
constexpr u128 kMaxDivisor = (~u128{0} - 9) / 10;

bool all_zero(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

std::string multiply(std::string_view a, std::string_view b) {
  std::vector<uint64_t> acc(a.size() + b.size(), 0);
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;)
      acc[i + j + 1] += static_cast<uint64_t>(a[i] - '0') * static_cast<uint64_t>(b[j] - '0');
  }
  for (size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string out(acc.size(), '0');
  for (size_t k = 0; k < acc.size(); ++k) out[k] = static_cast<char>('0' + acc[k]);
  return out;
}

std::optional<u128> to_divisor(std::string_view digits) {
  u128 v = 0;
  for (char c : digits) {
    if (v > (kMaxDivisor - static_cast<u128>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<u128>(c - '0');
  }
  return v;
}

int64_t floor_div4(int64_t h) { return h >= 0 ? h / 4 : -((-h + 3) / 4); }

// value / factor at the scale chosen from both magnitudes, rounded half up.
std::optional<std::pair<std::string, uint32_t>> divide(const Dec& value, const Dec& factor) {
  if (all_zero(factor.digits)) return std::nullopt;
  std::optional<u128> divisor = to_divisor(factor.digits);
  if (!divisor) return std::nullopt;
  auto [w1, f1] = value.weight_and_firstdigit();
  auto [w2, f2] = factor.weight_and_firstdigit();
  int64_t q = w1 - w2;
  if (f1 <= f2) --q;
  int64_t r = kMinSignificant - 4 * q;
  r = std::max({r, int64_t{value.scale}, int64_t{factor.scale}, int64_t{0}});
  r = std::min(r, kMaxScale);
  const int64_t shift = r + factor.scale - value.scale;
  if (shift >= 0) {
    std::string dividend = value.digits;
    dividend.append(static_cast<size_t>(shift), '0');
    auto [quotient, rem] = long_div(dividend, *divisor);
    return std::pair{round_up_if(std::move(quotient), rem >= *divisor - rem),
                     static_cast<uint32_t>(r)};
  }
  // The value has more fraction digits than the capped scale keeps: divide
  // at full precision and drop the extra quotient digits; since the
  // remainder's share stays below one unit of the last digit, the first
  // dropped digit alone decides the rounding.
  auto [quotient, rem] = long_div(value.digits, *divisor);
  (void)rem;
  const size_t drop = static_cast<size_t>(-shift);
  const bool up = quotient[quotient.size() - drop] >= '5';
  quotient.resize(quotient.size() - drop);
  return std::pair{round_up_if(std::move(quotient), up), static_cast<uint32_t>(r)};
}

}  // namespace

std::optional<Dec> Dec::parse(std::string_view text) {
  text = trim_white_space(text);
  Dec d;
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    d.negative = text[0] == '-';
    i = 1;
  }
  bool dot = false;
  d.digits.reserve(text.size());
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      d.digits.push_back(c);
      if (dot) ++d.scale;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (d.digits.empty()) return std::nullopt;
  return d;
}

std::pair<int64_t, uint32_t> Dec::weight_and_firstdigit() const {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {0, 0};
  int64_t h = static_cast<int64_t>(digits.size() - first) - int64_t{scale} - 1;
  int64_t weight = floor_div4(h);
  size_t width = static_cast<size_t>(h - 4 * weight) + 1;
  uint32_t group = 0;
  for (size_t k = 0; k < width; ++k) {
    size_t at = first + k;
    group = group * 10 + static_cast<uint32_t>(at < digits.size() ? digits[at] - '0' : 0);
  }
  return {weight, group};
}

std::pair<std::string, u128> long_div(std::string_view digits, u128 divisor) {
  std::string quotient(digits.size(), '0');
  u128 rem = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    rem = rem * 10 + static_cast<u128>(digits[i] - '0');
    quotient[i] = static_cast<char>('0' + static_cast<int>(rem / divisor));
    rem %= divisor;
  }
  return {std::move(quotient), rem};
}

std::string round_up_if(std::string digits, bool up) {
  if (!up) return digits;
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return digits;
}

std::string format_fixed(std::string_view digits, uint32_t scale) {
  size_t first = digits.find_first_not_of('0');
  std::string out = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
  if (scale == 0) return out;
  if (out.size() < size_t{scale} + 1) out.insert(0, size_t{scale} + 1 - out.size(), '0');
  out.insert(out.size() - scale, 1, '.');
  return out;
}

std::string evaluate(std::string_view formula, std::string_view attribute_id) {
  size_t at = formula.find("#x#");
  if (at == std::string_view::npos) return "0";
  std::string_view rest = trim_white_space(formula.substr(at + 3));
  if (rest.empty()) return "0";
  const char op = rest[0];
  std::optional<Dec> value = Dec::parse(attribute_id);
  std::optional<Dec> factor = Dec::parse(rest.substr(1));
  if (!value || !factor) return "0";
  std::string text;
  if (op == '*') {
    uint32_t scale = value->scale + factor->scale;
    bool zero = all_zero(value->digits) || all_zero(factor->digits);
    text = format_fixed(zero ? "0" : multiply(value->digits, factor->digits), scale);
  } else if (op == '/') {
    auto quotient = divide(*value, *factor);
    if (!quotient) return "0";
    text = format_fixed(quotient->first, quotient->second);
  } else {
    return "0";
  }
  // A zero result is never negative.
  if (value->negative != factor->negative && text.find_first_of("123456789") != std::string::npos)
    text.insert(0, 1, '-');
  return text;
}

// One candidate conversion: a source item (by position) and a conversion
// row that reads it.
struct Row {
  size_t item;
  std::optional<int64_t> created_on;
  int32_t priority;
  int32_t conversion_id;
  int32_t to_element_id;
  std::string_view formula;
};

}  // namespace conversion

namespace {

constexpr size_t kSourceChars = 50;

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

// Sort order of candidate rows: higher priority, then no creation instant,
// then the later instant, then the smaller conversion id.
bool row_before(const conversion::Row& a, const conversion::Row& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.created_on.has_value() != b.created_on.has_value()) return !a.created_on.has_value();
  if (a.created_on && *a.created_on != *b.created_on) return *a.created_on > *b.created_on;
  return a.conversion_id < b.conversion_id;
}

// A converted value and the source text that names its formula. Texts, so
// that the items take shared copies rather than a heap block each.
struct Converted {
  Text value;
  Text source;
};

Converted convert(const conversion::Row& row, std::string_view attribute_id) {
  std::string source = std::string(kSourceConversionPrefix) + std::to_string(row.conversion_id) +
                       ": " + replace_all(row.formula, "#x#", attribute_id);
  return {Text(conversion::evaluate(row.formula, attribute_id)),
          Text::owned(utf8_prefix(source, kSourceChars))};
}

}  // namespace

// Conversions already computed on this thread (in its Scratch), by
// conversion id and value: the same few displacements recur across VINs,
// and the decimal arithmetic costs far more than a look-up. Bounded by
// starting over.
struct ConversionCache {
  static constexpr size_t kMaxEntries = 4096;
  std::unordered_map<std::string, Converted, FxHasher> entries;
  std::vector<conversion::Row> rows;  // one pass's, kept for its capacity
};

ConversionCache& Scratch::conversions() { return part(conversions_); }

namespace {

const Converted& converted(ConversionCache& cache, const conversion::Row& row,
                           std::string_view attribute_id) {
  if (cache.entries.size() >= ConversionCache::kMaxEntries) cache.entries.clear();
  std::string key(sizeof row.conversion_id, '\0');
  std::memcpy(key.data(), &row.conversion_id, sizeof row.conversion_id);
  key += attribute_id;
  auto it = cache.entries.find(key);
  if (it == cache.entries.end())
    it = cache.entries.emplace(std::move(key), convert(row, attribute_id)).first;
  return it->second;
}

}  // namespace

void append_conversions(const Db& db, std::vector<DecodingItem>& items, Scratch& scratch) {
  const auto conversions = db.conversions().all();
  const ElementSet& sources = ArchiveState::of(db).conversion_sources;
  ConversionCache& cache = scratch.conversions();
  std::vector<conversion::Row>& rows = cache.rows;
  rows.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!sources.contains(items[i].element_id)) continue;
    for (const ArchivedConversion& c : conversions) {
      if (c.from_element_id != items[i].element_id) continue;
      rows.push_back({i, items[i].created_on, items[i].priority, c.id, c.to_element_id,
                      db.str(c.formula)});
    }
  }
  if (rows.empty()) return;
  // A handful of rows: an insertion sort, stable, without stable_sort's buffer.
  for (auto it = rows.begin(); it != rows.end(); ++it)
    std::rotate(std::upper_bound(rows.begin(), it, *it, row_before), it, it + 1);

  ElementSet filled;
  for (const DecodingItem& item : items) filled.insert(item.element_id);
  for (const conversion::Row& row : rows) {
    if (!filled.insert(row.to_element_id)) continue;
    // Copied out first: the new item may move the list.
    const DecodingItem& from = items[row.item];
    const Converted& c = converted(cache, row, from.attribute_id.view());
    Text keys = from.keys;
    const auto pattern_id = from.pattern_id;
    const auto vin_schema_id = from.vin_schema_id;
    const auto wmi_id = from.wmi_id;
    DecodingItem& item = items.emplace_back();
    item.keys = std::move(keys);
    item.attribute_id = c.value;
    item.value = c.value;
    item.source = c.source;
    item.pattern_id = pattern_id;
    item.vin_schema_id = vin_schema_id;
    item.wmi_id = wmi_id;
    item.element_id = row.to_element_id;
    item.priority = kConversionPriority;
  }
}

}  // namespace tessarik

// NHTSA's flat result object, filled from a decode's values. Records layer.
#include "records/values_object.h"

#include <stdexcept>
#include <utility>

#include "records/json_cursor.h"
#include "records/record_scratch.h"

namespace tessarik {

namespace {

// NHTSA's separator between the values of a multi-valued variable.
constexpr std::string_view kMultiSeparator = ", ";

}  // namespace

ValuesLayout::ValuesLayout(std::vector<std::string> keys, const std::vector<Target>& targets,
                           size_t vin_key)
    : vin_key_(vin_key) {
  const auto n = static_cast<int64_t>(keys.size());
  if (vin_key >= keys.size()) throw std::invalid_argument("the VIN key position is out of range");
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string head = i == 0 ? "\"" : ",\"";
    // Escaped like any other text; the buffer is big enough for the worst case.
    std::string escaped(json::kEscapedBytes * keys[i].size(), '\0');
    json::JsonCursor j(escaped.data());
    j.escaped(keys[i]);
    head.append(escaped.data(), j.end());
    head += "\":\"";
    heads_bytes_ += head.size();
    member_heads_.push_back(std::move(head));
  }
  for (const Target& t : targets) {
    if (t.element_id < 0) throw std::invalid_argument("an element id is negative");
    if (t.value_key < -1 || t.value_key >= n || t.id_key < -1 || t.id_key >= n) {
      throw std::invalid_argument("a key position is out of range for element " +
                                  std::to_string(t.element_id));
    }
    const auto id = static_cast<size_t>(t.element_id);
    if (id >= by_element_.size()) by_element_.resize(id + 1);
    Target& slot = by_element_[id];
    if (slot.value_key != -1 || slot.id_key != -1) {
      throw std::invalid_argument("element " + std::to_string(t.element_id) + " is listed twice");
    }
    slot = t;
  }
}

std::string_view ValuesLayout::json_view(const DecodeResult& result, std::string_view vin) const {
  std::vector<ElementTexts>& elements = Scratch::of_this_thread().records().elements;
  elements.clear();
  for (const DecodedElement& e : result.elements)
    elements.push_back({e.element_id, e.value.view(), e.attribute_id.view()});
  return write(elements, vin);
}

std::string_view ValuesLayout::decode_json_view(const Db& db, std::string_view vin, int64_t now,
                                                int32_t current_year,
                                                std::optional<int32_t> caller_year) const {
  RecordScratch& scratch = Scratch::of_this_thread().records();
  std::vector<GatheredValue>& gathered = scratch.gathered;
  gathered.clear();
  decode_values(db, vin, now, current_year, caller_year,
                [&](int32_t element_id) { return wanted(element_id); },
                [&](const DecodingItem& item, Text&& value) {
                  gathered.push_back({item.element_id, std::move(value), item.attribute_id});
                });
  // Views only once the list has stopped growing: an inline text moves with it.
  std::vector<ElementTexts>& elements = scratch.elements;
  elements.clear();
  for (const GatheredValue& g : gathered)
    elements.push_back({g.element_id, g.value.view(), g.attribute_id.view()});
  return write(elements, vin);
}

std::string_view ValuesLayout::write(std::span<const ElementTexts> elements,
                                     std::string_view vin) const {
  // The thread's scratch, reused from object to object.
  RecordScratch& scratch = Scratch::of_this_thread().records();
  std::vector<FoundValue>& found = scratch.found;
  std::vector<int32_t>& found_at = scratch.found_at;
  std::vector<std::string_view>& values = scratch.values;
  found.clear();
  // Room for every element up front: `value` may point into a `joined`, which
  // a reallocation would move.
  found.reserve(elements.size());
  found_at.assign(by_element_.size(), -1);
  values.assign(member_heads_.size(), std::string_view());

  // A single-valued variable keeps its first value; a multi-valued one joins
  // its non-empty values and keeps the first attribute id.
  for (const ElementTexts& e : elements) {
    if (!wanted(e.element_id)) continue;
    const Target& t = by_element_[static_cast<size_t>(e.element_id)];
    int32_t& at = found_at[static_cast<size_t>(e.element_id)];
    if (at == -1) {
      at = static_cast<int32_t>(found.size());
      found.push_back({e.element_id, e.value, e.attribute_id, {}});
      continue;
    }
    FoundValue& f = found[static_cast<size_t>(at)];
    if (!t.multi || e.value.empty()) continue;
    if (f.value.empty()) {
      f.value = e.value;
    } else {
      if (f.joined.empty()) f.joined.assign(f.value);
      f.joined.append(kMultiSeparator).append(e.value);
      f.value = f.joined;
    }
  }
  // Later elements win a key that two share, as assignments in decode order would.
  size_t text = vin.size();
  for (const FoundValue& f : found) {
    const Target& t = by_element_[static_cast<size_t>(f.element_id)];
    if (t.value_key >= 0) values[static_cast<size_t>(t.value_key)] = f.value;
    if (t.id_key >= 0) values[static_cast<size_t>(t.id_key)] = f.attribute_id;
    text += f.value.size() + f.attribute_id.size();
  }
  values[vin_key_] = vin;

  // `text` bounds the bytes of every value written, each escaped at most
  // six-fold; each member adds its closing quote, the object its braces.
  char* const buffer =
      json::record_buffer(heads_bytes_ + json::kEscapedBytes * text + member_heads_.size() + 2);
  json::JsonCursor j(buffer);
  j.put('{');
  for (size_t i = 0; i < member_heads_.size(); ++i) {
    j.raw(member_heads_[i]);
    j.escaped(values[i]);
    j.put('"');
  }
  j.put('}');
  return {buffer, static_cast<size_t>(j.end() - buffer)};
}

}  // namespace tessarik

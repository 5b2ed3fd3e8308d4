// NHTSA's flat result object and the C ABI the web service calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lib.h"
#include "records/records.h"
#include "runtime/values_api.h"
#include "records/values_object.h"

namespace tessarik {
namespace {

// Sets only the id, value and attribute id of the element; the strings are moved into Texts, and
// the attribute id defaults to empty.
DecodedElement element(int32_t id, std::string value, std::string attribute_id = "") {
  DecodedElement e;
  e.element_id = id;
  e.value = Text(std::move(value));
  e.attribute_id = Text(std::move(attribute_id));
  return e;
}

// The `vin` set here never reaches the output: the tests expect the VIN key to hold the text
// passed as json_view's second argument instead.
DecodeResult result_with(std::vector<DecodedElement> elements) {
  DecodeResult r;
  r.vin = "NORMALISED";
  r.elements = std::move(elements);
  return r;
}

// Seven keys, one of them the VIN and one that needs escaping; 26 fills Make
// and MakeID, 114 and 121 are multi-valued, 5 and 7 share a key.
ValuesLayout layout() {
  // Each row reads {element id, value key, id key, multi-valued}, with -1 meaning no id key; the
  // last argument is the VIN key's position. Output keys follow this vector's order, and a key
  // with no element (here "Other") comes out as "".
  return ValuesLayout({"Make", "MakeID", "Note", "Other", "Shared", "VIN", "Wa\"rn"},
                      {{26, 0, 1, false}, {114, 2, -1, true}, {121, 3, -1, true},
                       {5, 4, -1, false}, {7, 4, -1, false}, {9, 6, -1, false}},
                      5);
}

TEST(ValuesObject, FillsEveryKeyInOrder) {
  const ValuesLayout l = layout();
  std::vector<DecodedElement> elements;
  elements.push_back(element(26, "FORD", "460"));
  elements.push_back(element(26, "LINCOLN", "999"));  // single-valued: the first stays
  elements.push_back(element(114, ""));
  elements.push_back(element(114, "n1", "1"));  // a first empty value gives way
  elements.push_back(element(114, ""));  // empty values are not joined
  elements.push_back(element(114, "n2", "2"));
  elements.push_back(element(114, "n3"));
  elements.push_back(element(7, "seven"));
  elements.push_back(element(5, "five"));  // later in decode order: wins the shared key
  elements.push_back(element(999, "unlisted"));
  elements.push_back(element(9, "tab\there \"quoted\" \xc3\xa9"));
  // In the expected text, the backslash in the VIN is doubled and the tab and quotes in element
  // 9's value are escaped. Non-ASCII bytes pass through unchanged, element 999 has no row and is
  // dropped, and 114's attribute ids never appear because it has no id key.
  EXPECT_EQ(l.json_view(result_with(std::move(elements)), "1ftmw1t8\xc3\x80\\mfa"),
            R"({"Make":"FORD","MakeID":"460","Note":"n1, n2, n3","Other":"","Shared":"five",)"
            R"("VIN":"1ftmw1t8)" "\xc3\x80" R"(\\mfa","Wa\"rn":"tab\there \"quoted\" )" "\xc3\xa9" R"("})");
}

TEST(ValuesObject, EmptyResultHasEveryKeyEmpty) {
  EXPECT_EQ(layout().json_view(result_with({}), ""),
            R"({"Make":"","MakeID":"","Note":"","Other":"","Shared":"","VIN":"","Wa\"rn":""})");
}

// Many joined values: the joined texts must survive the scratch growing.
TEST(ValuesObject, ManyMultiValuedElements) {
  const ValuesLayout l = layout();
  std::vector<DecodedElement> elements;
  std::string notes, others;
  for (int i = 0; i < 200; ++i) {
    elements.push_back(element(114, "n" + std::to_string(i)));
    elements.push_back(element(121, "o" + std::to_string(i)));
    notes += (i ? ", n" : "n") + std::to_string(i);
    others += (i ? ", o" : "o") + std::to_string(i);
  }
  const std::string text(l.json_view(result_with(std::move(elements)), "V"));
  EXPECT_NE(text.find(R"("Note":")" + notes + "\""), std::string::npos);
  EXPECT_NE(text.find(R"("Other":")" + others + "\""), std::string::npos);
}

TEST(ValuesObject, RefusesBadLayouts) {
  // Refused, in order: VIN key 1 with one key, value key 1 with one key, the negative positions
  // -1/-2, a negative element id, and element 1 listed twice. Two elements sharing one key, as 5
  // and 7 do in layout(), is allowed.
  EXPECT_THROW(ValuesLayout({"A"}, {}, 1), std::invalid_argument);
  EXPECT_THROW(ValuesLayout({"A"}, {{1, 1, -1, false}}, 0), std::invalid_argument);
  EXPECT_THROW(ValuesLayout({"A"}, {{1, -1, -2, false}}, 0), std::invalid_argument);
  EXPECT_THROW(ValuesLayout({"A"}, {{-1, 0, -1, false}}, 0), std::invalid_argument);
  EXPECT_THROW(ValuesLayout({"A", "B"}, {{1, 0, -1, false}, {1, 1, -1, false}}, 0),
               std::invalid_argument);
}

// Every element gets id key -1 and is single-valued. `texts` points into `keys`, so `keys` must
// outlive the call. The layout is returned and the status goes out through `status`.
TkValuesLayout* c_layout(const std::vector<std::string>& keys, std::vector<int32_t> ids,
                         std::vector<int32_t> value_keys, size_t vin_key, TkError* error,
                         int32_t* status) {
  std::vector<TkText> texts;
  for (const auto& k : keys) texts.push_back({k.data(), k.size()});
  std::vector<int32_t> id_keys(ids.size(), -1);
  std::vector<uint8_t> multi(ids.size(), 0);
  TkValuesLayout* out = nullptr;
  *status = tessarik_values_layout(texts.data(), texts.size(), ids.data(), value_keys.data(),
                                   id_keys.data(), multi.data(), ids.size(), vin_key, &out, error);
  return out;
}

// The batch through the C ABI: objects in input order, each what the writer
// gives for a single decode; failures come back as statuses with messages.
TEST(ValuesApi, BatchAndErrors) {
  // Checks that the library's ABI number matches the header this test was built with.
  ASSERT_EQ(tessarik_values_abi(), static_cast<uint32_t>(TESSARIK_VALUES_ABI));
  TkError error{};
  int32_t status = -1;
  // This is the same layout as `direct` below: element 5 fills BodyClass, 26 fills Make, and the
  // VIN sits at key 1.
  TkValuesLayout* l = c_layout({"BodyClass", "VIN", "Make"}, {5, 26}, {0, 2}, 1, &error, &status);
  ASSERT_EQ(status, TK_OK);
  ASSERT_NE(l, nullptr);

  const Db& db = Db::embedded();
  std::vector<std::string> vins;
  // Fifty archived VINs plus an empty one and one with a non-ASCII byte and a quote, so the batch
  // also has to escape.
  for (const auto& s : db.cover_vins()) {
    vins.emplace_back(db.archived_string(s));
    if (vins.size() == 50) break;
  }
  vins.push_back("");
  vins.push_back("\xc3\xa9\"x");
  std::string joined;
  std::vector<uint64_t> ends;
  std::vector<int64_t> years;
  for (size_t i = 0; i < vins.size(); ++i) {
    joined += vins[i];
    ends.push_back(joined.size());
    years.push_back(i % 4 == 0 ? 2011 : TESSARIK_VALUES_NO_YEAR);
  }
  TkBytes out{};
  ASSERT_EQ(tessarik_values_batch(l, joined.data(), ends.data(), years.data(), vins.size(), &out,
                                  &error), TK_OK);
  const Clock clock = read_clock();
  std::string expected = "[";
  const ValuesLayout direct({"BodyClass", "VIN", "Make"}, {{5, 0, -1, false}, {26, 2, -1, false}}, 1);
  for (size_t i = 0; i < vins.size(); ++i) {
    if (i > 0) expected += ',';
    const std::optional<int32_t> year = i % 4 == 0 ? std::optional<int32_t>(2011) : std::nullopt;
    // Each expected object is the single-decode output for the same VIN and year, using the clock
    // read above. The objects are joined with commas inside brackets.
    expected += direct.json_view(decode_full(db, vins[i], clock.now, clock.current_year, year), vins[i]);
  }
  expected += ']';
  EXPECT_EQ(std::string(out.data, out.length), expected);
  tessarik_values_free_bytes(&out);
  // Freeing the bytes resets `data` to null.
  EXPECT_EQ(out.data, nullptr);

  // A zero count with null arrays still succeeds and gives an empty array.
  ASSERT_EQ(tessarik_values_batch(l, nullptr, nullptr, nullptr, 0, &out, &error), TK_OK);
  EXPECT_EQ(std::string(out.data, out.length), "[]");
  tessarik_values_free_bytes(&out);

  // 1 << 40 is 1099511627776, outside int32 range. The call fails as invalid, sets the message,
  // and leaves `out` null.
  const int64_t bad_year = int64_t{1} << 40;
  const uint64_t end = 1;
  EXPECT_EQ(tessarik_values_batch(l, "1", &end, &bad_year, 1, &out, &error), TK_INVALID);
  EXPECT_EQ(std::string(error.message, error.length), "model year 1099511627776 is out of range");
  EXPECT_EQ(out.data, nullptr);
  tessarik_values_free_error(&error);
  tessarik_values_free_layout(l);

  // Value key 3 is beyond the two keys, so no layout is returned and the message names element 5.
  EXPECT_EQ(c_layout({"A", "VIN"}, {5}, {3}, 1, &error, &status), nullptr);
  EXPECT_EQ(status, TK_INVALID);
  EXPECT_EQ(std::string(error.message, error.length), "a key position is out of range for element 5");
  tessarik_values_free_error(&error);
}

}  // namespace
}  // namespace tessarik

// The attribute shape of a decode result and the JSON of both shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lib.h"
#include "records/records.h"

namespace tessarik {
namespace {

// Builds an element with fixed metadata: only the id, variable name and value vary, and
// attribute_id and source are made with Text::borrowed.
DecodedElement element(int32_t id, std::string_view variable, std::string value) {
  DecodedElement e;
  e.group_name = "General";
  e.variable = variable;
  e.value = Text(std::move(value));
  e.element_id = id;
  e.attribute_id = Text::borrowed("13");
  e.code = "Code";
  e.data_type = "string";
  e.decode = "Pattern";
  e.source = Text::borrowed("Pattern");
  return e;
}

// Wraps elements in a result whose header fields are fixed, so the JSON checks below can spell
// them out.
DecodeResult result_with(std::vector<DecodedElement> elements) {
  DecodeResult r;
  r.vin = "1HGCM82633A004352";
  r.wmi = "1HG";
  r.descriptor = "1HGCM826*3A";
  r.model_year = 2003;
  r.error_codes = {0};
  r.check_digit_valid = true;
  r.elements = std::move(elements);
  return r;
}

// std::get throws std::bad_variant_access if the value holds a list instead of a single Text.
std::string one(const FlatValue& v) { return std::string(std::get<Text>(v).view()); }

// Expects the list alternative; a single value makes std::get throw.
std::vector<std::string> many(const FlatValue& v) {
  std::vector<std::string> out;
  for (const auto& t : std::get<std::vector<Text>>(v)) out.emplace_back(t.view());
  return out;
}

TEST(Flatten, OneEntryPerVariableInFirstAppearanceOrder) {
  std::vector<DecodedElement> elements;
  elements.push_back(element(28, "Model", "Accord"));
  elements.push_back(element(114, "Note", "first note"));
  elements.push_back(element(28, "Model", "Civic"));
  elements.push_back(element(169, "Active Safety System Note", "only"));
  elements.push_back(element(114, "Note", "second note"));
  elements.push_back(element(114, "Note", "first note"));
  FlatResult flat = flatten(result_with(std::move(elements)));

  // Six elements collapse into three variables: Model, Note and Active Safety System Note.
  ASSERT_EQ(flat.attributes.size(), 3u);
  EXPECT_EQ(flat.attributes[0].first, "Model");
  EXPECT_EQ(one(flat.attributes[0].second), "Accord");  // the first value wins
  EXPECT_EQ(flat.attributes[1].first, "Note");
  // The list keeps every value in order, the repeated "first note" included.
  EXPECT_EQ(many(flat.attributes[1].second),
            (std::vector<std::string>{"first note", "second note", "first note"}));
  // A multi-valued element seen once is still a list.
  EXPECT_EQ(many(flat.attributes[2].second), (std::vector<std::string>{"only"}));

  EXPECT_EQ(flat.vin, "1HGCM82633A004352");
  EXPECT_EQ(flat.descriptor, "1HGCM826*3A");
  EXPECT_EQ(flat.model_year, 2003);
  EXPECT_EQ(flat.error_codes, std::vector<int32_t>{0});
  EXPECT_TRUE(flat.check_digit_valid);
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string value;
    std::string json;
  };
  const std::vector<Case> table = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x0b", R"("\u000b")"},
      {std::string("\0", 1), R"("\u0000")"},
      // DEL and non-ASCII text pass through as bytes; so does '/'.
      {"\x7f/\u00e9\u2013", "\"\x7f/\u00e9\u2013\""},
  };
  for (const auto& c : table) {
    FlatResult flat;
    flat.attributes.emplace_back("v", Text(c.value));
    std::string json = to_json(flat);
    // A default FlatResult serializes with empty strings, a null year, no error codes and false
    // flags.
    std::string prefix = R"({"vin":"","wmi":"","descriptor":"","model_year":null,)"
                         R"("error_codes":[],"check_digit_valid":false,"corrected_vin":"",)"
                         R"("attributes":{"v":)";
    // The closing "}}" ends the attributes object and then the record.
    EXPECT_EQ(json, prefix + c.json + "}}") << c.value;
  }
}

// Texts are scanned a block at a time: a byte to escape must be found at any
// offset of texts one, two and more blocks long, next to bytes with the high
// bit set as well as ASCII ones.
TEST(Json, EscapesAtEveryOffset) {
  const std::pair<char, std::string> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"},
  };
  // The fillers are 20, 23 and 37 bytes long; the second mixes multi-byte UTF-8 and DEL with ASCII
  // punctuation.
  for (const std::string& filler : {std::string("abcdefghijklmnopqrst"),
                                    std::string("\xc3\xa9\xe2\x80\x93\x7f~ !#$%&'()*+,-./0"),
                                    std::string("0123456789abcdefghijklmnopqrstuvwxyz!")}) {
    for (const auto& [byte, escaped] : escapes) {
      for (size_t at = 0; at < filler.size(); ++at) {
        std::string text = filler;
        // The byte may land inside a multi-byte sequence; the expected text still passes the
        // remaining bytes through unchanged.
        text[at] = byte;
        std::string want = filler.substr(0, at) + escaped + filler.substr(at + 1);
        FlatResult flat;
        flat.attributes.emplace_back("v", Text(text));
        const std::string json = to_json(flat);
        // Adding 5 skips the five characters of "v":" to reach the start of the value.
        const size_t start = json.find(R"("v":")") + 5;
        // Subtracting 3 drops the closing quote and the "}}" that end the value and the record.
        EXPECT_EQ(json.substr(start, json.size() - start - 3), want) << at;
      }
    }
  }
}

TEST(Json, FullRecord) {
  DecodedElement e = element(28, "Model", "Acc\"ord\\\x01");
  e.pattern_id = 7;
  // Negative ids and timestamps are written as plain negative numbers.
  e.vin_schema_id = -3;
  e.keys = Text(std::string("CM8"));
  e.created_on = -1;
  DecodedElement correction = element(142, "Suggested VIN", "");
  correction.group_name = "";
  // An empty Text serializes as "", not as null.
  correction.attribute_id = Text();
  correction.source = Text::borrowed("Corrections");
  correction.wmi_id = 2094;
  DecodeResult r = result_with({e, correction});
  // With the model year cleared, the JSON shows "model_year":null.
  r.model_year.reset();
  r.error_codes = {1, 400};
  r.check_digit_valid = false;

  EXPECT_EQ(to_json(r),
            R"({"vin":"1HGCM82633A004352","wmi":"1HG","descriptor":"1HGCM826*3A",)"
            R"("model_year":null,"error_codes":[1,400],"check_digit_valid":false,)"
            R"("corrected_vin":"","elements":[)"
            R"({"group_name":"General","variable":"Model","value":"Acc\"ord\\\u0001",)"
            R"("element_id":28,"attribute_id":"13","code":"Code","data_type":"string",)"
            R"("decode":"Pattern","source":"Pattern","pattern_id":7,"vin_schema_id":-3,)"
            R"("keys":"CM8","created_on":-1,"wmi_id":null,"to_be_qced":false},)"
            R"({"group_name":"","variable":"Suggested VIN","value":"","element_id":142,)"
            R"("attribute_id":"","code":"Code","data_type":"string","decode":"Pattern",)"
            R"("source":"Corrections","pattern_id":null,"vin_schema_id":null,"keys":"",)"
            R"("created_on":null,"wmi_id":2094,"to_be_qced":false}]})");

  // write_json appends to what the buffer holds.
  std::string out = "[";
  write_json(result_with({}), out);
  // The first 9 characters are the existing "[" followed by {"vin":", so the buffer was appended
  // to, not replaced.
  EXPECT_EQ(out.substr(0, 9), R"([{"vin":")");
  // The last 15 characters are ,"elements":[]}, so an empty element list still prints as [].
  EXPECT_EQ(out.substr(out.size() - 15), R"(,"elements":[]})");
}

TEST(Json, FlatRecord) {
  std::vector<DecodedElement> elements;
  elements.push_back(element(28, "Model", "Accord"));
  elements.push_back(element(114, "Note", "n1"));
  elements.push_back(element(114, "Note", "n2"));
  FlatResult flat = flatten(result_with(std::move(elements)));
  // A corrected VIN set after flatten appears in the JSON as set.
  flat.corrected_vin = "1HG!M82633A004352";
  // A single-valued variable prints as a string; the multi-valued Note prints as an array.
  EXPECT_EQ(to_json(flat),
            R"({"vin":"1HGCM82633A004352","wmi":"1HG","descriptor":"1HGCM826*3A",)"
            R"("model_year":2003,"error_codes":[0],"check_digit_valid":true,)"
            R"("corrected_vin":"1HG!M82633A004352",)"
            R"("attributes":{"Model":"Accord","Note":["n1","n2"]}})");
}

}  // namespace
}  // namespace tessarik

// The correction stage, the last stage of every decode pass (not error
// handling): error codes, valid characters and corrections. Engine layer.
//
// Every decode pass ends by judging the VIN: which vPIC error codes apply,
// which positions hold characters that the manufacturer's patterns never
// use, what a corrected VIN could be, and the texts that explain it. The
// verdict travels twice: as the pass's codes, suggested VIN and check-digit
// flag, and as six ordinary decoding items (Suggested VIN, Error Code,
// Possible Values, Additional Error Text, Error Text, Vehicle Descriptor).
// A VIN may run two or three passes and only one is kept, so the six texts
// are written for the chosen pass alone; scoring the others needs only to
// know which of them would carry a value.
//
// The characters allowed per VIN position are derived from every pattern key
// of a WMI's schemas for one model year. Schemas repeat across years and
// WMIs, so each schema's characters are computed once per archive, and a WMI
// and year's sets are their union, also made once per archive; all threads
// share both (ValidCharTables).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/db.h"
#include "archive/tables.h"
#include "base/fatal.h"
#include "engine/decode.h"
#include "engine/scratch.h"

namespace tessarik {

// The characters allowed at one VIN position, kept in code-point order.
// VIN characters are ASCII, so those live in a bit set; anything else a key
// may carry goes to a small sorted list.
class ValidChars {
 public:
  void insert(char32_t c);
  bool contains(char32_t c) const;
  size_t size() const {
    return static_cast<size_t>(std::popcount(ascii_[0]) + std::popcount(ascii_[1])) +
           other_.size();
  }
  bool empty() const { return (ascii_[0] | ascii_[1]) == 0 && other_.empty(); }
  // The ASCII characters (bit c of word c / 64), and whether there are others.
  const std::array<uint64_t, 2>& ascii() const { return ascii_; }
  bool has_other() const { return !other_.empty(); }
  // Adds the ASCII characters whose bits are set (bit c of word c / 64).
  void insert_ascii(const std::array<uint64_t, 2>& bits);
  // The characters in code-point order.
  std::vector<char32_t> chars() const;
  // Appends the characters as UTF-8, non-alphanumerics first, then digits,
  // then letters (each group in code-point order).
  void render(std::string& out) const;
  std::string rendered() const {
    std::string out;
    render(out);
    return out;
  }

 private:
  std::array<uint64_t, 2> ascii_{};  // bit c of the 128
  std::vector<char32_t> other_;
};

// One character a key allows at one key position (1-based; key position k is
// VIN position k + 3).
using KeyChar = std::pair<uint32_t, char32_t>;

// One VIN schema's valid characters: per VIN position, every character some
// key of the schema's patterns allows there.
struct SchemaChars {
  std::vector<std::array<uint64_t, 2>> ascii;  // by VIN position: bit c of word c / 64
  std::vector<KeyChar> other;                  // (VIN position, character) beyond ASCII
};

// By VIN position: the characters allowed there (an empty set: no key
// constrains the position). Every pass checks a dozen positions' sets for
// one character each, so their ASCII parts are also kept side by side.
class PositionSets {
 public:
  PositionSets() = default;
  explicit PositionSets(std::vector<ValidChars> sets);

  // The set at VIN position `p`, or null when no key constrains it.
  const ValidChars* at(size_t p) const {
    return p < sets_.size() && !sets_[p].empty() ? &sets_[p] : nullptr;
  }
  // Whether a key constrains position `p` and, if so, whether it allows byte `c`.
  std::optional<bool> allows(size_t p, unsigned char c) const {
    if (p >= ascii_.size()) return std::nullopt;
    const std::array<uint64_t, 2>& bits = ascii_[p];
    const bool other = p < 64 ? ((others_ >> p) & 1) != 0 : sets_[p].has_other();
    if ((bits[0] | bits[1]) == 0 && !other) return std::nullopt;
    if (c < 128) return ((bits[c >> 6] >> (c & 63)) & 1) != 0;
    return sets_[p].contains(c);
  }

 private:
  std::vector<ValidChars> sets_;
  std::vector<std::array<uint64_t, 2>> ascii_;  // sets_[p].ascii()
  uint64_t others_ = 0;  // bit p: sets_[p] holds characters beyond ASCII (p below 64)
};

// The archive's valid characters, shared by all threads: each schema's, and
// each WMI code's for one model year (the union of the schemas that the
// code's rows link for that year). Each is computed on first use and then
// published; a lookup of one already made takes no lock.
class ValidCharTables {
 public:
  explicit ValidCharTables(const Db& db);
  ValidCharTables(const ValidCharTables&) = delete;
  ValidCharTables& operator=(const ValidCharTables&) = delete;
  ~ValidCharTables();

  // `scratch` lends the calling thread's class readings.
  const PositionSets& of(std::string_view wmi, int32_t year, Scratch& scratch) const;

 private:
  const SchemaChars& of_schema(int32_t vin_schema_id, Scratch& scratch) const;
  // The years most VINs carry get a slot each; others go to a locked map.
  static constexpr int32_t kFirstYear = 1950;
  static constexpr size_t kYears = 128;
  struct Years {
    std::array<std::atomic<const PositionSets*>, kYears> sets{};
  };
  std::unique_ptr<const SchemaChars> schema_chars(int32_t vin_schema_id, Scratch& scratch) const;
  PositionSets build(std::span<const ArchivedWmi> rows, int32_t year, Scratch& scratch) const;

  const Db& db_;
  size_t wmi_count_ = 0;
  // By the position of a code's first WMI row.
  std::unique_ptr<std::atomic<Years*>[]> by_wmi_;
  mutable std::mutex mu_;
  // Entries live behind their pointers, which never move.
  mutable std::unordered_map<int32_t, std::unique_ptr<const SchemaChars>> schemas_;
  mutable std::map<std::pair<size_t, int32_t>, std::unique_ptr<const PositionSets>> other_years_;
};

namespace errors {

// Error codes held inline: a pass raises a handful, and there are fifteen
// codes in all. Each pass is judged, so a list on the heap cost an
// allocation per pass for codes that are mostly dropped with the pass.
class CodeList {
 public:
  static constexpr size_t kCapacity = 16;

  // At the end, in the order raised.
  void push_back(int32_t code) {
    if (size_ == kCapacity) fatal("a pass raised more than 16 error codes");
    codes_[size_++] = code;
  }
  // In ascending order, unless present.
  void add(int32_t code) {
    int32_t* at = std::lower_bound(codes_.data(), codes_.data() + size_, code);
    if (at != end() && *at == code) return;
    if (size_ == kCapacity) fatal("a pass raised more than 16 error codes");
    std::move_backward(at, codes_.data() + size_, codes_.data() + size_ + 1);
    *at = code;
    ++size_;
  }
  // For a list built with add().
  bool has(int32_t code) const { return std::binary_search(begin(), end(), code); }

  const int32_t* begin() const { return codes_.data(); }
  const int32_t* end() const { return codes_.data() + size_; }
  int32_t* begin() { return codes_.data(); }
  int32_t* end() { return codes_.data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<int32_t> to_vector() const { return {begin(), end()}; }

 private:
  std::array<int32_t, kCapacity> codes_;
  size_t size_ = 0;
};

struct ErrorcodeResult {
  CodeList codes;  // in the order raised
  std::string suggested_vin;   // empty when there is none
  std::string possible_values;
  std::optional<std::string> unused_positions;
};

// The manufacturer-data check of one pass: positions whose character no
// pattern of the WMI allows for `year` (codes 2-5 with a suggested VIN) and
// descriptor positions no matched key constrains (code 14). `keys` are the
// keys of the pass's pattern items.
ErrorcodeResult errorcode(const Db& db, std::string_view vin, std::string_view wmi,
                          std::optional<int32_t> year, std::span<const std::string_view> keys,
                          Scratch& scratch);

// Every (key position, character) pair the key allows; '*' allows anything
// and so yields nothing.
std::vector<KeyChar> valid_chars_in_key(std::string_view key);

// `vin` with the character at 1-based `position` replaced by `replacement`,
// cut so that no more than 17 - position characters follow it.
std::string build_replace(std::string_view vin, size_t position, std::string_view replacement);
// The same, written into `out` (whose buffer is reused).
void build_replace(std::string& out, std::string_view vin, size_t position,
                   std::string_view replacement);

// Passenger car, multipurpose passenger vehicle or qualifying truck: such a
// WMI's position 7 tells the model-year cycle, and its VINs are numeric
// from position 13.
bool position7_eligible(const ArchivedWmi* wmi);

// What the six correction texts of a pass are written from. Every pass is
// judged, but only the chosen one is written out (append_corrections).
struct CorrectionInputs {
  std::string possible_values;
  std::optional<std::string> unused_positions;
  std::string invalid;  // ", position:character" per invalid character
  bool off_road = false;
  bool check_digit_exception = false;
  bool incomplete = false;
  bool year_certain = false;
};

// What a pass's judgement leaves besides its items.
struct PassVerdict {
  CodeList error_codes;  // ascending, no duplicates
  std::string corrected_vin;
  bool check_digit_valid = false;
  CorrectionInputs corrections;
};

// Raises the pass's error codes from its scan outcome.
PassVerdict assess_pass(const Db& db, std::string_view vin, std::string_view wmi,
                        std::optional<int32_t> year, bool year_certain, bool year_conflict,
                        bool wmi_found, const std::vector<DecodingItem>& items, Scratch& scratch);

// The elements of the six correction items, in the order they are appended.
inline constexpr std::array<int32_t, 6> kCorrectionElements = {
    element::kSuggestedVin,        element::kErrorCode, element::kPossibleValues,
    element::kAdditionalErrorText, element::kErrorText, element::kVehicleDescriptor};

// Appends the six correction items of a judged pass (Suggested VIN, Error
// Code, Possible Values, Additional Error Text, Error Text, Vehicle
// Descriptor) to `items`.
void append_corrections(const Db& db, const PassVerdict& verdict, std::string_view descriptor,
                        std::vector<DecodingItem>& items, Scratch& scratch);

// The elements among those six that append_corrections would give a
// non-empty value, without writing the texts: what scoring weighs of a pass
// that may not be chosen.
template <class Visit>
void corrections_with_value(const Db& db, const PassVerdict& verdict,
                            std::string_view descriptor, Visit&& visit);

// Whether append_corrections would leave Error Text / Additional Error Text
// empty (corrections_with_value's two cases that need more than a look).
bool error_text_empty(const Db& db, const PassVerdict& verdict);
bool additional_error_text_empty(const PassVerdict& verdict);

template <class Visit>
void corrections_with_value(const Db& db, const PassVerdict& verdict,
                            std::string_view descriptor, Visit&& visit) {
  if (!verdict.corrected_vin.empty()) visit(element::kSuggestedVin);
  if (!verdict.error_codes.empty()) visit(element::kErrorCode);
  if (!verdict.corrections.possible_values.empty()) visit(element::kPossibleValues);
  if (!additional_error_text_empty(verdict)) visit(element::kAdditionalErrorText);
  if (!error_text_empty(db, verdict)) visit(element::kErrorText);
  if (!descriptor.empty()) visit(element::kVehicleDescriptor);
}

}  // namespace errors

// Appends a "Corrections" item carrying `text` as both value and attribute id.
void append_correction(std::vector<DecodingItem>& items, int32_t element_id, Text text);

}  // namespace tessarik

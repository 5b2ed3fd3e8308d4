// The correction stage of a decode pass: error codes, valid characters per
// position, the check digit and the corrected VIN. Engine layer.
#include "engine/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <unordered_map>

#include "vin/checkdigit.h"
#include "base/ascii.h"
#include "base/byte_scan.h"
#include "base/function_ref.h"
#include "base/hash.h"
#include "engine/archive_state.h"
#include "engine/error_codes.h"
#include "engine/pattern_key.h"
#include "engine/provenance.h"
#include "engine/scan_index.h"
#include "archive/schema_link.h"
#include "archive/tables.h"
#include "base/unicode.h"
#include "vin/alphabet.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

constexpr std::string_view kModelYearNote =
    " The Model Year decoded for this VIN may be incorrect. If you know the Model year, please "
    "enter it and decode again to get more accurate information. ";
constexpr std::string_view kIncompleteVehicleNote =
    " Incomplete Vehicle Warning - Please be advised that the vehicle may have been altered and "
    "may not be an accurate representation of the vehicle in its current condition. ";
constexpr std::string_view kOffRoadNote =
    " NOTE: Disregard if this is an off-road vehicle PIN, as check digit calculation may not be "
    "accurate.";
constexpr std::string_view kCheckDigitExceptionNote =
    " NOTE: Check Digit Exception - The check digit was given an exception based on data from "
    "the OEM indicating an error on production.";
constexpr std::string_view kSinglePositionExplanation =
    "In the Possible values section, the Numeric value before the : indicates the position in "
    "error and the values after the : indicate the possible values that are allowed in this "
    "position.";
constexpr std::string_view kSeveralPositionsExplanation =
    "The error positions are indicated by ! in Suggested VIN. In the Possible values section, "
    "each pair of parenthesis indicate information about each error position in VIN . The "
    "Numeric value before the : indicates the position in error and the values after the : "
    "indicate the possible values that are allowed in this position";

constexpr size_t kMaxTextChars = 500;

// Body classes that mark a glider, an off-road vehicle and an incomplete vehicle.
constexpr std::string_view kGliderBodyClass = "64";
constexpr std::array<std::string_view, 10> kOffRoadBodyClasses = {
    "105", "113", "124", "126", "127", "69", "84", "86", "88", "97"};
constexpr std::array<std::string_view, 16> kIncompleteBodyClasses = {
    "107", "112", "116", "62", "63", "64", "65", "67",
    "70",  "71",  "72",  "74", "75", "76", "77", "78"};
constexpr std::string_view kIncompleteVehicleType = "10";

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// --- UTF-8 -----------------------------------------------------------------

// The code point at `i`, advancing `i` past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  Utf8Char c = decode_utf8(s, i);
  i += c.length;
  return c.code_point;
}

// Cuts `s` to its first kMaxTextChars characters.
void cut_text(std::string& s) {
  // Byte length bounds the character count, so short texts skip the walk,
  // and in ASCII (the usual case) a character is a byte.
  if (s.size() <= kMaxTextChars) return;
  std::string_view head = std::string_view(s).substr(0, kMaxTextChars);
  s.resize(is_ascii(head) ? head.size() : utf8_prefix(s, kMaxTextChars).size());
}

// `s` trimmed of white space and cut, in place.
void trim_and_cut(std::string& s) {
  const std::string_view kept = trim_white_space(s);
  const size_t from = static_cast<size_t>(kept.data() - s.data()), size = kept.size();
  s.erase(0, from);
  s.resize(size);
  cut_text(s);
}

// --- Per-thread caches -------------------------------------------------------

// A per-thread map (in the thread's Scratch) that must not be re-entered
// while in use.
template <class Map>
struct ThreadCache {
  Map map;
  bool borrowed = false;
};

template <class Map>
class Borrow {
 public:
  Borrow(ThreadCache<Map>& cache, const char* name) : cache_(cache) {
    if (cache.borrowed) fatal(std::string(name) + " is already in use on this thread");
    cache.borrowed = true;
  }
  ~Borrow() { cache_.borrowed = false; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Map& operator*() { return cache_.map; }
  Map* operator->() { return &cache_.map; }

 private:
  ThreadCache<Map>& cache_;
};

struct TextHash : FxHasher {
  using is_transparent = void;
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Bracket class as written (upper-cased) -> the VIN-alphabet characters it
// admits, for the ranged classes the strict reading refuses (negation, say):
// compiling a std::regex costs far more than the rest of a key's walk.
using ClassChars = TextMap<std::string>;

}  // namespace

// The correction stage's part of a thread's Scratch.
struct ErrorCaches {
  // The working texts and key list of assess_pass and append_corrections,
  // reused from pass to pass (the items take copies).
  struct Buffers {
    std::vector<std::string_view> keys;
    std::string error_text, more, code_list, error_text_key;
    // Error Text by what it is made of (the code list and two notes): a
    // few recur from VIN to VIN, and the items share one copy of each.
    // Bounded by starting over.
    TextMap<Text> error_texts;
  };
  static constexpr size_t kMaxErrorTexts = 1024;
  ThreadCache<Buffers> buffers;
  ClassChars class_chars;
};

ErrorCaches& Scratch::errors() { return part(errors_); }

namespace {

// --- Pattern keys ------------------------------------------------------------

using pattern_key::Token;

// Classes with ranges or negation are read strictly, upper-cased, falling
// back to the regular-expression engine; others list their characters.
bool is_ranged(const Token& t) { return t.body.find_first_of("-^") != std::string_view::npos; }

std::string upper_cased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  return upper;
}

// The strict reading of a ranged class, upper-cased.
std::optional<pattern_key::ByteSet> ranged_class_set(const Token& t) {
  return pattern_key::strict_class(t, pattern_key::Case::kUpper);
}

// What the regular-expression engine makes of a ranged class the strict
// reading refuses: the VIN-alphabet characters, in alphabet order.
const std::string& regex_class_chars(const Token& t, ClassChars& cache) {
  std::string upper = upper_cased(t.text);
  auto it = cache.find(upper);
  if (it != cache.end()) return it->second;
  std::string matched = pattern_key::regex_class_members(upper, kVinAlphabet);
  return cache.emplace(std::move(upper), std::move(matched)).first->second;
}

// Whether the token yields the pair (its position, c) for a VIN character.
bool token_admits(const Token& t, char c, ClassChars& class_chars) {
  switch (t.kind) {
    case Token::Kind::kAny:
    case Token::Kind::kAnyByte:
      return false;  // '*' yields no pairs
    case Token::Kind::kDigit:
      return c >= '0' && c <= '9';
    case Token::Kind::kLiteral:
      return t.literal == static_cast<unsigned char>(c);
    case Token::Kind::kClass:
      if (is_ranged(t)) {
        // Like the pairs, a range admits VIN-alphabet characters only.
        if (const auto set = ranged_class_set(t))
          return set->has(static_cast<uint8_t>(c)) && kVinAlphabet.find(c) != std::string_view::npos;
        return regex_class_chars(t, class_chars).find(c) != std::string::npos;
      }
      // Byte by byte: VIN characters are ASCII and no byte of a longer
      // UTF-8 sequence is.
      for (char b : t.body)
        if (ascii_upper(b) == c) return true;
      return false;
  }
  return false;
}

// Whether the key's tokens are its bytes, one each: ASCII without '[' or
// '#' (nearly every key). Such a token admits a character when it is that
// character and not '*', with no reading needed.
bool tokens_are_bytes(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '[' || b == '#';
  });
}

// Calls `f(key position, character)` for every pair valid_chars_in_key
// yields, with the regular-expression readings cached. Not a template: one
// copy keeps the hot functions of this file within the inliner's budget.
void for_each_pair_of_key(std::string_view key, ClassChars& class_chars,
                          FunctionRef<void(uint32_t, char32_t)> f) {
  // Every key of a schema is read when the schema's sets are first made;
  // for nearly all, every byte but '*' is a literal.
  if (tokens_are_bytes(key)) {
    for (size_t i = 0; i < key.size(); ++i)
      if (key[i] != '*') f(static_cast<uint32_t>(i + 1), static_cast<char32_t>(key[i]));
    return;
  }
  uint32_t pos = 0;
  pattern_key::for_each_token(key, pattern_key::kValidCharsKey, [&](const Token& t) {
    ++pos;
    switch (t.kind) {
      case Token::Kind::kAny:
      case Token::Kind::kAnyByte:
        break;
      case Token::Kind::kDigit:
        for (char d = '0'; d <= '9'; ++d) f(pos, static_cast<char32_t>(d));
        break;
      case Token::Kind::kLiteral:
        f(pos, t.literal);
        break;
      case Token::Kind::kClass:
        if (!is_ranged(t)) {
          for (size_t k = 0; k < t.body.size();) f(pos, ascii_upper(next_code_point(t.body, k)));
        } else if (const auto set = ranged_class_set(t)) {
          for (char c : kVinAlphabet)
            if (set->has(static_cast<uint8_t>(c))) f(pos, static_cast<char32_t>(c));
        } else {
          for (char c : regex_class_chars(t, class_chars)) f(pos, static_cast<char32_t>(c));
        }
        break;
    }
  });
}

bool contains_pattern_ignoring_case(std::string_view s) {
  constexpr std::string_view kWord = "pattern";
  for (size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    // 'p' and 'P' are the only bytes that OR 0x20 makes 'p'.
    if ((s[i] | 0x20) != 'p') continue;
    size_t k = 1;
    while (k < kWord.size() && ascii_lower(s[i + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// Most items carry the pattern label itself, known by its address; any
// other source is read.
bool is_pattern_source(std::string_view source) {
  return source.data() == kSourcePattern.data() || contains_pattern_ignoring_case(source);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether some row of the VIN exception list names this VIN with the
// check-digit flag (the list may repeat a VIN).
bool check_digit_exception(const Db& db, std::string_view vin) {
  const ArchivedVinException* first = db.vin_exception(vin);
  if (first == nullptr) return false;
  const auto& rows = db.vin_exceptions();
  for (size_t i = rows.index_of(*first); i < rows.size() && db.str(rows[i].vin) == vin; ++i) {
    if (flag(rows[i].check_digit)) return true;
  }
  return false;
}

// Appends the decimal digits of `n` (std::to_string without the string).
void append_number(std::string& out, int64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void append_entry(std::string& out, size_t position, std::string_view chars) {
  out += '(';
  append_number(out, static_cast<int64_t>(position));
  out += ':';
  out += chars;
  out += ')';
}

void append_entry(std::string& out, size_t position, const ValidChars& chars) {
  out += '(';
  append_number(out, static_cast<int64_t>(position));
  out += ':';
  chars.render(out);
  out += ')';
}

}  // namespace

// --- ValidChars ----------------------------------------------------------------

void ValidChars::insert(char32_t c) {
  if (c < 128) {
    ascii_[c >> 6] |= uint64_t{1} << (c & 63);
  } else {
    auto it = std::lower_bound(other_.begin(), other_.end(), c);
    if (it == other_.end() || *it != c) other_.insert(it, c);
  }
}

void ValidChars::insert_ascii(const std::array<uint64_t, 2>& bits) {
  ascii_[0] |= bits[0];
  ascii_[1] |= bits[1];
}

bool ValidChars::contains(char32_t c) const {
  if (c < 128) return (ascii_[c >> 6] >> (c & 63)) & 1;
  return std::binary_search(other_.begin(), other_.end(), c);
}

std::vector<char32_t> ValidChars::chars() const {
  std::vector<char32_t> out;
  out.reserve(size());
  for (size_t w = 0; w < ascii_.size(); ++w)
    for (uint64_t bits = ascii_[w]; bits != 0; bits &= bits - 1)
      out.push_back(static_cast<char32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits))));
  out.insert(out.end(), other_.begin(), other_.end());
  return out;
}

void ValidChars::render(std::string& out) const {
  // ASCII letters and digits; everything beyond ASCII counts as a symbol.
  constexpr std::array<uint64_t, 2> kAlnum = {0x03FF000000000000ull, 0x07FFFFFE07FFFFFEull};
  // Each group's ASCII characters are gathered and appended at once.
  auto append_bits = [&](const std::array<uint64_t, 2>& mask) {
    char buf[128];
    size_t n = 0;
    for (size_t w = 0; w < 2; ++w) {
      for (uint64_t bits = ascii_[w] & mask[w]; bits != 0; bits &= bits - 1)
        buf[n++] = static_cast<char>(64 * w + static_cast<size_t>(std::countr_zero(bits)));
    }
    out.append(buf, n);
  };
  append_bits({~kAlnum[0], ~kAlnum[1]});
  for (char32_t c : other_) append_utf8(out, c);
  append_bits(kAlnum);
}

// --- ValidCharTables -----------------------------------------------------------

namespace {

// The value `slot` holds, or the one `make` builds, published unless another
// thread published first (its value is kept and this one dropped).
template <class T, class Make>
T* publish_once(std::atomic<T*>& slot, Make make) {
  T* held = slot.load(std::memory_order_acquire);
  if (held != nullptr) return held;
  auto made = make();
  if (slot.compare_exchange_strong(held, made.get(), std::memory_order_acq_rel))
    held = made.release();
  return held;
}

// The entry of `key` in `map` (guarded by `mu`), built outside the lock on
// first use; a thread that loses the race drops its copy.
template <class Map, class Make>
const auto& find_or_make(std::mutex& mu, Map& map, const typename Map::key_type& key, Make make) {
  {
    std::lock_guard lock(mu);
    auto it = map.find(key);
    if (it != map.end()) return *it->second;
  }
  auto made = make();
  std::lock_guard lock(mu);
  return *map.try_emplace(key, std::move(made)).first->second;
}

}  // namespace

ValidCharTables::ValidCharTables(const Db& db)
    : db_(db),
      wmi_count_(db.wmis().size()),
      by_wmi_(std::make_unique<std::atomic<Years*>[]>(wmi_count_)) {}

ValidCharTables::~ValidCharTables() {
  for (size_t i = 0; i < wmi_count_; ++i) {
    Years* years = by_wmi_[i].load(std::memory_order_relaxed);
    if (years == nullptr) continue;
    for (auto& sets : years->sets) delete sets.load(std::memory_order_relaxed);
    delete years;
  }
}

const SchemaChars& ValidCharTables::of_schema(int32_t vin_schema_id, Scratch& scratch) const {
  return find_or_make(mu_, schemas_, vin_schema_id,
                      [&] { return schema_chars(vin_schema_id, scratch); });
}

std::unique_ptr<const SchemaChars> ValidCharTables::schema_chars(int32_t vin_schema_id,
                                                                Scratch& scratch) const {
  auto sets = std::make_unique<SchemaChars>();
  ClassChars& class_chars = scratch.errors().class_chars;
  // Each distinct key is read once. The string pool holds each text once, so
  // distinct ids are distinct keys; a key sets several elements, so most ids
  // come more than once, and a set of the ids seen costs less than sorting.
  const auto patterns = ScanIndex::of(db_).patterns(vin_schema_id);
  constexpr uint32_t kNoKey = UINT32_MAX;
  std::vector<uint32_t> seen(std::bit_ceil(2 * patterns.size() + 2), kNoKey);
  const int shift = 64 - std::countr_zero(seen.size());
  for (const ArchivedPattern& pattern : patterns) {
    const uint32_t key = pattern.keys;
    size_t at = FxHasher()(key) >> shift;
    while (seen[at] != kNoKey && seen[at] != key) at = (at + 1) & (seen.size() - 1);
    if (seen[at] == key) continue;
    seen[at] = key;
    for_each_pair_of_key(db_.str(key), class_chars, [&](uint32_t pos, char32_t c) {
      const uint32_t vin_pos = pos + 3;
      if (sets->ascii.size() <= vin_pos) sets->ascii.resize(vin_pos + 1);
      if (c < 128) {
        sets->ascii[vin_pos][c >> 6] |= uint64_t{1} << (c & 63);
      } else {
        sets->other.emplace_back(vin_pos, c);
      }
    });
  }
  std::sort(sets->other.begin(), sets->other.end());
  sets->other.erase(std::unique(sets->other.begin(), sets->other.end()), sets->other.end());
  return sets;
}

PositionSets::PositionSets(std::vector<ValidChars> sets) : sets_(std::move(sets)) {
  ascii_.reserve(sets_.size());
  for (size_t p = 0; p < sets_.size(); ++p) {
    ascii_.push_back(sets_[p].ascii());
    if (p < 64 && sets_[p].has_other()) others_ |= uint64_t{1} << p;
  }
}

PositionSets ValidCharTables::build(std::span<const ArchivedWmi> rows, int32_t year,
                                    Scratch& scratch) const {
  const ScanIndex& index = ScanIndex::of(db_);
  std::vector<int32_t> schemas;
  for (const ArchivedWmi& row : rows) {
    for (const auto& link : index.links(row.id))
      if (link_covers(link, year)) schemas.push_back(link.vin_schema_id);
  }
  std::sort(schemas.begin(), schemas.end());
  schemas.erase(std::unique(schemas.begin(), schemas.end()), schemas.end());

  std::vector<ValidChars> sets;
  for (int32_t schema : schemas) {
    const SchemaChars& chars = of_schema(schema, scratch);
    if (sets.size() < chars.ascii.size()) sets.resize(chars.ascii.size());
    for (size_t p = 0; p < chars.ascii.size(); ++p) sets[p].insert_ascii(chars.ascii[p]);
    for (auto [p, c] : chars.other) sets[p].insert(c);
  }
  return PositionSets(std::move(sets));
}

const PositionSets& ValidCharTables::of(std::string_view wmi, int32_t year,
                                        Scratch& scratch) const {
  static const PositionSets kNone;
  const std::span<const ArchivedWmi> rows = ScanIndex::of(db_).wmi_rows(wmi);
  if (rows.empty()) return kNone;
  const size_t first = db_.wmis().index_of(rows.front());
  auto make = [&] { return std::make_unique<const PositionSets>(build(rows, year, scratch)); };
  const int64_t slot = int64_t{year} - kFirstYear;
  if (slot < 0 || slot >= static_cast<int64_t>(kYears))
    return find_or_make(mu_, other_years_, {first, year}, make);
  Years* years = publish_once(by_wmi_[first], [] { return std::make_unique<Years>(); });
  return *publish_once(years->sets[static_cast<size_t>(slot)], make);
}

// --- errors ----------------------------------------------------------------------

std::vector<KeyChar> errors::valid_chars_in_key(std::string_view key) {
  ClassChars class_chars;
  std::vector<KeyChar> pairs;
  for_each_pair_of_key(key, class_chars, [&](uint32_t pos, char32_t c) { pairs.emplace_back(pos, c); });
  return pairs;
}

void errors::build_replace(std::string& out, std::string_view vin, size_t position,
                           std::string_view replacement) {
  size_t before = std::min(position == 0 ? 0 : position - 1, vin.size());
  size_t after_from = std::min(position, vin.size());
  size_t after_count = position >= 17 ? 0 : 17 - position;
  out.assign(vin.substr(0, before));
  out += replacement;
  out += vin.substr(after_from, after_count);
}

std::string errors::build_replace(std::string_view vin, size_t position, std::string_view replacement) {
  std::string out;
  build_replace(out, vin, position, replacement);
  return out;
}

bool errors::position7_eligible(const ArchivedWmi* wmi) {
  if (wmi == nullptr) return false;
  auto type = opt(wmi->vehicle_type_id);
  auto truck = opt(wmi->truck_type_id);
  return type == 2 || type == 7 || (type == 3 && truck == 1);
}

errors::ErrorcodeResult errors::errorcode(const Db& db, std::string_view vin, std::string_view wmi,
                                          std::optional<int32_t> year,
                                          std::span<const std::string_view> keys,
                                          Scratch& scratch) {
  ErrorCaches& caches = scratch.errors();
  ErrorcodeResult result;
  if (wmi.size() < 3) result.codes.push_back(error_code::kIncompleteVin);

  const PositionSets* sets =
      year ? &ArchiveState::of(db).valid_chars->of(wmi, *year, scratch) : nullptr;

  // Descriptor positions (and the plant and serial start up to 14, where a
  // small manufacturer's WMI does not continue) whose character no key allows.
  const size_t last = std::min<size_t>(wmi.size() == 6 ? 11 : 14, vin.size());
  // At most positions 4-14 but 9 and 10.
  struct {
    std::array<size_t, 16> at;
    size_t n = 0;
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
    size_t front() const { return at[0]; }
    const size_t* begin() const { return at.data(); }
    const size_t* end() const { return at.data() + n; }
    void push_back(size_t p) { at[n++] = p; }
  } wrong;
  for (size_t p = 4; p <= last && sets; ++p) {
    if (p == 9 || p == 10) continue;
    if (sets->allows(p, static_cast<unsigned char>(vin[p - 1])).value_or(true)) continue;
    wrong.push_back(p);
    append_entry(result.possible_values, p, *sets->at(p));
  }

  if (!wrong.empty()) {
    std::string marked(wmi.substr(0, 3));
    for (size_t p = 4; p <= last; ++p) {
      bool is_wrong = std::find(wrong.begin(), wrong.end(), p) != wrong.end();
      marked += is_wrong ? '!' : vin[p - 1];
    }
    if (wmi.size() == 6) marked += wmi.substr(3, 3);
    if (vin.size() > marked.size()) marked += vin.substr(marked.size(), 3);

    if (wrong.size() == 1) {
      size_t p = wrong.front();
      const ValidChars& allowed = *sets->at(p);
      if (allowed.size() == 1) {
        std::string one;
        append_utf8(one, allowed.chars().front());
        result.suggested_vin = build_replace(vin, p, one);
        result.codes.push_back(error_code::kCorrectedOne);
      } else {
        // Several characters fit: keep the candidate that makes the check digit right.
        std::optional<std::string> passing;
        std::string passing_char;
        int passes = 0;
        std::string candidate;  // one buffer for every character tried
        // `check`: check_digit_kernel of the candidate.
        auto try_candidate = [&](std::string_view text, int check) {
          if (check != kNoCheckDigit && check != '?' && candidate.size() >= 9 &&
              static_cast<unsigned char>(candidate[8]) == check) {
            if (++passes == 1) {
              passing = candidate;
              passing_char = text;
            }
          }
        };
        if (!allowed.has_other()) {
          // A one-byte character at a position the VIN has: each candidate is
          // the VIN's first 17 bytes with that byte changed.
          candidate.assign(vin.substr(0, 17));
          // Their check digits differ in one term of the sum.
          std::optional<CheckDigitAt> check_at;
          if (candidate.size() == 17) check_at.emplace(candidate, p, NumericFrom13::Unknown);
          for (size_t w = 0; w < 2; ++w) {
            for (uint64_t bits = allowed.ascii()[w]; bits != 0; bits &= bits - 1) {
              const char c = static_cast<char>(64 * w + static_cast<size_t>(std::countr_zero(bits)));
              candidate[p - 1] = c;
              try_candidate(std::string_view(&c, 1), check_at ? check_at->with(c) : kNoCheckDigit);
            }
          }
        } else {
          for (char32_t c : allowed.chars()) {
            std::string text;
            append_utf8(text, c);
            build_replace(candidate, vin, p, text);
            const char third = candidate.size() >= 3 ? candidate[2] : '\0';
            try_candidate(text, check_digit_kernel(candidate, third, NumericFrom13::Unknown));
          }
        }
        result.possible_values.clear();
        if (passes == 1) {
          result.suggested_vin = std::move(*passing);
          append_entry(result.possible_values, p, passing_char);
          result.codes.push_back(error_code::kCorrectedByCheckDigit);
        } else {
          result.suggested_vin = std::move(marked);
          append_entry(result.possible_values, p, allowed);
          result.codes.push_back(error_code::kOnePositionSeveralFits);
        }
      }
    } else {
      result.suggested_vin = std::move(marked);
      result.codes.push_back(error_code::kSeveralPositions);
    }
  }

  // Positions 4-8 and 11 (key positions 1-5 and 8) that no key of the
  // pass pins to the VIN's character. Only a key's first eight tokens
  // matter, so they are read directly rather than as character pairs.
  if (vin.size() > 3) {
    constexpr std::array<size_t, 6> kChecked = {4, 5, 6, 7, 8, 11};
    std::array<bool, kChecked.size()> used{};
    // Positions the VIN lacks count as settled: they are never reported.
    for (size_t k = 0; k < kChecked.size(); ++k) used[k] = kChecked[k] > vin.size();
    for (std::string_view key : keys) {
      if (std::all_of(used.begin(), used.end(), [](bool u) { return u; })) break;
      // Marks key position `pos` used when its token admits the VIN's character.
      auto mark = [&](size_t pos, auto admits) {
        const size_t p = pos + 3;
        if (pos == 6 || pos == 7 || p > vin.size()) return;
        const size_t k = pos <= 5 ? pos - 1 : 5;
        if (!used[k] && admits(vin[p - 1])) used[k] = true;
      };
      // Only the first eight tokens matter.
      if (tokens_are_bytes(key.substr(0, 8))) {
        for (size_t pos = 1; pos <= std::min<size_t>(key.size(), 8); ++pos)
          mark(pos, [&](char c) { return key[pos - 1] != '*' && key[pos - 1] == c; });
        continue;
      }
      size_t i = 0;
      for (size_t pos = 1; pos <= 8 && i < key.size(); ++pos) {
        const Token t = *pattern_key::next_token(key, i, pattern_key::kValidCharsKey);
        mark(pos, [&](char c) { return token_admits(t, c, caches.class_chars); });
      }
    }
    std::string unused;
    for (size_t k = 0; k < kChecked.size(); ++k) {
      if (kChecked[k] > vin.size() || used[k]) continue;
      if (!unused.empty()) unused += ',';
      append_number(unused, static_cast<int64_t>(kChecked[k]));
    }
    if (!unused.empty()) {
      result.codes.push_back(error_code::kUnusedPositions);
      result.unused_positions = std::move(unused);
    }
  }
  return result;
}

errors::PassVerdict errors::assess_pass(const Db& db, std::string_view vin, std::string_view wmi,
                                        std::optional<int32_t> year, bool year_certain,
                                        bool year_conflict, bool wmi_found,
                                        const std::vector<DecodingItem>& items, Scratch& scratch) {
  Borrow buffers(scratch.errors().buffers, "CORRECTION_BUFFERS");
  CodeList codes;
  ErrorcodeResult checked;
  if (!wmi_found) {
    codes.add(error_code::kUnknownManufacturer);
  } else if (std::none_of(items.begin(), items.end(),
                          [](const DecodingItem& it) { return it.pattern_id.has_value(); })) {
    codes.add(error_code::kNoDetailedData);
  } else {
    // A key sets several elements, so most keys come more than once; the
    // check reads each text once (the archive holds each text once, so one
    // text is one address unless upper-casing copied it).
    std::vector<std::string_view>& keys = buffers->keys;
    keys.clear();
    for (const auto& item : items) {
      if (!is_pattern_source(item.source.view())) continue;
      const std::string_view key = item.keys.view();
      const bool seen = std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
        return k.data() == key.data() && k.size() == key.size();
      });
      if (!seen) keys.push_back(key);
    }
    checked = errorcode(db, vin, wmi, year, keys, scratch);
    for (int32_t code : checked.codes) codes.add(code);
  }

  PassVerdict verdict;
  CorrectionInputs& inputs = verdict.corrections;
  inputs.year_certain = year_certain;
  bool has_model = false;
  const DecodingItem* vehicle_type = nullptr;
  for (const auto& item : items) {
    if (item.element_id == element::kBodyClass) {
      std::string_view body = item.attribute_id.view();
      if (body == kGliderBodyClass) codes.add(error_code::kGlider);
      if (one_of(body, kOffRoadBodyClasses)) {
        codes.add(error_code::kOffRoad);
        inputs.off_road = true;
      }
      if (one_of(body, kIncompleteBodyClasses)) inputs.incomplete = true;
    } else if (item.element_id == element::kVehicleType && vehicle_type == nullptr) {
      vehicle_type = &item;
    } else if (item.element_id == element::kModel) {
      has_model = true;
    }
  }
  if (vehicle_type != nullptr && vehicle_type->attribute_id == kIncompleteVehicleType)
    inputs.incomplete = true;
  if (!year) codes.add(error_code::kInvalidModelYear);

  const bool exception = check_digit_exception(db, vin);
  inputs.check_digit_exception = exception;
  const bool small_maker = small_manufacturer(vin);
  const bool eligible = !small_maker && position7_eligible(ScanIndex::of(db).wmi_any(wmi));
  const size_t numeric_from = numeric_serial_from(small_maker, eligible);

  // Characters that cannot stand at their position in any VIN.
  std::string& invalid = inputs.invalid;
  std::string suggested = std::move(checked.suggested_vin);
  for (size_t p = 1; p <= vin.size(); ++p) {
    char c = vin[p - 1];
    bool ok;
    if (p == 9) {
      ok = exception || inputs.off_road || is_digit(c) || c == '*' || c == 'X';
    } else if (p == 10) {
      ok = is_model_year_char(c);
    } else if (p >= numeric_from) {
      ok = is_digit(c) || c == '*';
    } else {
      ok = is_vin_char(c) || c == '*';
    }
    if (ok) continue;
    invalid += ", ";
    append_number(invalid, static_cast<int64_t>(p));
    invalid += ':';
    invalid += c;
    if (suggested.empty()) suggested = vin;
    if (p > suggested.size()) {
      suggested += '!';
    } else {
      suggested[p - 1] = '!';
    }
  }
  if (!invalid.empty()) codes.add(error_code::kInvalidCharacters);
  if (year_conflict) codes.add(error_code::kModelYearMismatch);

  if (vin.size() < 17) {
    codes.add(error_code::kIncompleteVin);
  } else {
    auto numeric = eligible ? NumericFrom13::Yes : NumericFrom13::No;
    int check = check_digit_kernel(vin, vin[2], numeric);
    if (check != kNoCheckDigit) {
      verdict.check_digit_valid = check != '?' && static_cast<unsigned char>(vin[8]) == check;
      if (!verdict.check_digit_valid && !exception) codes.add(error_code::kCheckDigit);
    }
  }

  size_t serious = 0;
  for (int32_t code : codes)
    if (code != error_code::kGlider && code != error_code::kOffRoad &&
        code != error_code::kModelYearMismatch)
      ++serious;
  if (serious == 0 || (serious == 1 && codes.has(error_code::kUnusedPositions)))
    codes.add(error_code::kClean);
  if (codes.has(error_code::kClean) && !has_model) codes.add(error_code::kUnusedPositions);

  inputs.possible_values = std::move(checked.possible_values);
  inputs.unused_positions = std::move(checked.unused_positions);
  verdict.error_codes = codes;
  verdict.corrected_vin = std::move(suggested);
  return verdict;
}

namespace {

// The note a code's wording carries in Error Text, if any.
std::string_view error_text_note(int32_t code, const errors::CorrectionInputs& inputs) {
  if (code == error_code::kCheckDigit && inputs.off_road) return kOffRoadNote;
  if (code == error_code::kClean && inputs.check_digit_exception) return kCheckDigitExceptionNote;
  return {};
}

}  // namespace

bool errors::error_text_empty(const Db& db, const PassVerdict& verdict) {
  constexpr uint16_t kErrorTable = lookup_table("errorcode");
  const ScanIndex& index = ScanIndex::of(db);
  for (int32_t code : verdict.error_codes) {
    auto wording = index.trimmed_lookup(kErrorTable, code);
    if (!wording) continue;
    if (!wording->empty() || !error_text_note(code, verdict.corrections).empty())
      return false;
  }
  return true;
}

bool errors::additional_error_text_empty(const PassVerdict& verdict) {
  // Each of these adds words to the text (see append_corrections).
  const auto& codes = verdict.error_codes;
  const CorrectionInputs& inputs = verdict.corrections;
  return !codes.has(error_code::kOnePositionSeveralFits) &&
         !codes.has(error_code::kSeveralPositions) &&
         !(codes.has(error_code::kUnusedPositions) && inputs.unused_positions) &&
         !codes.has(error_code::kInvalidCharacters) && !inputs.incomplete &&
         inputs.year_certain;
}

void errors::append_corrections(const Db& db, const PassVerdict& verdict,
                                std::string_view descriptor, std::vector<DecodingItem>& items,
                                Scratch& scratch) {
  Borrow buffers(scratch.errors().buffers, "CORRECTION_BUFFERS");
  const CodeList& codes = verdict.error_codes;
  const CorrectionInputs& inputs = verdict.corrections;

  std::string& code_list = buffers->code_list;
  code_list.clear();
  for (int32_t code : codes) {
    if (!code_list.empty()) code_list += ',';
    append_number(code_list, code);
  }

  // Error Text: the vocabulary's wording of each code, with its note.
  std::string& key = buffers->error_text_key;
  key.assign(code_list);
  key += inputs.off_road ? "|1" : "|0";
  key += inputs.check_digit_exception ? '1' : '0';
  TextMap<Text>& error_texts = buffers->error_texts;
  auto known = error_texts.find(key);
  if (known == error_texts.end()) {
    constexpr uint16_t kErrorTable = lookup_table("errorcode");
    std::string& error_text = buffers->error_text;
    error_text.clear();
    const ScanIndex& index = ScanIndex::of(db);
    for (int32_t code : codes) {
      auto wording = index.trimmed_lookup(kErrorTable, code);
      if (!wording) continue;
      if (!error_text.empty()) error_text += "; ";
      error_text += *wording;
      error_text += error_text_note(code, inputs);
    }
    cut_text(error_text);
    if (error_texts.size() >= ErrorCaches::kMaxErrorTexts) error_texts.clear();
    known = error_texts.emplace(key, Text::owned(error_text)).first;
  }

  // Each step trims and cuts what it leaves.
  std::string& more = buffers->more;
  more.clear();
  auto set_more = [&](std::string_view text) {
    more.assign(text);
    trim_and_cut(more);
  };
  auto add_more = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) more += part;
    trim_and_cut(more);
  };
  if (codes.has(error_code::kOnePositionSeveralFits)) set_more(kSinglePositionExplanation);
  if (codes.has(error_code::kSeveralPositions)) set_more(kSeveralPositionsExplanation);
  if (codes.has(error_code::kUnusedPositions) && inputs.unused_positions)
    add_more({" Unused position(s): ", *inputs.unused_positions, ". "});
  if (codes.has(error_code::kInvalidCharacters))
    add_more({" Invalid character(s): ", std::string_view(inputs.invalid).substr(2), ". "});
  if (inputs.incomplete) add_more({kIncompleteVehicleNote});
  if (!inputs.year_certain) add_more({kModelYearNote});

  Text texts[] = {Text::owned(verdict.corrected_vin), Text::owned(code_list),
                  Text::owned(inputs.possible_values), Text::owned(more), known->second,
                  Text::owned(descriptor)};
  static_assert(std::size(texts) == kCorrectionElements.size());
  for (size_t i = 0; i < kCorrectionElements.size(); ++i)
    append_correction(items, kCorrectionElements[i], std::move(texts[i]));
}

void append_correction(std::vector<DecodingItem>& items, int32_t element_id, Text text) {
  DecodingItem& item = items.emplace_back();
  item.value = std::move(text);
  item.attribute_id = item.value;
  item.source = Text::borrowed(kSourceCorrections);
  item.element_id = element_id;
  item.priority = kCorrectionPriority;
}

}  // namespace tessarik

// Pattern-key matching: plain compares, byte-set classes and whole schemas
// at once. Engine layer.
#include "engine/matcher.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "base/hash.h"
#include "engine/pattern_key.h"

namespace tessarik {

namespace {

// Holds the compiled class forms in an open-addressing table keyed by the
// form's string id; the scan looks a form up for every class key it meets.
class FormTable {
 public:
  // The matcher of `sid`, or null.
  const Matcher* find(uint32_t sid) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(sid);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == 0) return nullptr;
      if (s.sid == sid) return &matchers_[s.index - 1];
    }
  }
  const Matcher& insert(uint32_t sid, Matcher m) {
    if ((matchers_.size() + 1) * 2 > slots_.size()) grow();
    matchers_.push_back(std::move(m));
    place(sid, static_cast<uint32_t>(matchers_.size()));
    return matchers_.back();
  }

 private:
  struct Slot {
    uint32_t sid = 0;
    uint32_t index = 0;  // 1 + position in matchers_; 0 marks an empty slot
  };
  size_t home(uint32_t sid) const { return FxHasher()(sid) >> shift_; }
  void place(uint32_t sid, uint32_t index) {
    size_t i = home(sid);
    while (slots_[i].index != 0) i = (i + 1) & mask_;
    slots_[i] = {sid, index};
  }
  void grow() {
    size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    for (const Slot& s : old)
      if (s.index != 0) place(s.sid, s.index);
  }
  std::vector<Slot> slots_;
  std::deque<Matcher> matchers_;  // stable addresses while the table grows
  size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace

// MATCHER_CACHE: one thread's compiled class forms, keyed by the form's
// string id (its Scratch starts it over for another archive).
struct MatcherCache {
  FormTable forms;
  bool borrowed = false;
};

MatcherCache& Scratch::matcher() { return part(matcher_); }

namespace {

// Calls `step(kind, byte, set)` for each token of a stored form, in order:
// '.' as Any, one byte as Byte, a real class as Class with its set (null
// for the others). False when the form leaves the model, whatever steps
// were reported before. Reads without allocating: every key of a schema
// goes through here when the schema is first scanned.
template <class Step>
bool for_each_form_step(std::string_view form, Step&& step) {
  using Kind = Matcher::Sets::Kind;
  if (form.size() < 3 || form.front() != '^' || !form.ends_with(".*")) return false;
  for (char c : form)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  const std::string_view body = form.substr(1, form.size() - 3);
  for (size_t at = 0; at < body.size();) {
    // '.' and a plain literal, nearly every byte of a form, are read here.
    const pattern_key::FormByte kind = pattern_key::kFormBytes[static_cast<unsigned char>(body[at])];
    if (kind == pattern_key::FormByte::kAny || kind == pattern_key::FormByte::kLiteral) {
      if (kind == pattern_key::FormByte::kAny) {
        step(Kind::Any, uint8_t{0}, nullptr);
      } else {
        step(Kind::Byte, static_cast<uint8_t>(body[at]), nullptr);
      }
      ++at;
      continue;
    }
    // An escape, a class, or a byte that leaves the model.
    const std::optional<pattern_key::Token> token =
        pattern_key::next_token(body, at, pattern_key::kMatcherForm);
    if (!token) return false;
    // An escape is a literal; only a class needs its bytes.
    if (token->kind == pattern_key::Token::Kind::kLiteral) {
      step(Kind::Byte, static_cast<uint8_t>(token->literal), nullptr);
      continue;
    }
    const std::optional<Matcher::ByteSet> set = pattern_key::form_set(*token);
    if (!set) return false;
    if (set->bits == pattern_key::kAnyButNewline.bits) {
      step(Kind::Any, uint8_t{0}, nullptr);
    } else if (set->single()) {
      step(Kind::Byte, set->first(), nullptr);
    } else {
      step(Kind::Class, uint8_t{0}, &*set);
    }
  }
  return true;
}

// The byte sets of a stored form; nothing when the form leaves the model
// (regular-expression syntax beyond it, or a class that does not compile
// strictly).
std::optional<Matcher::Sets> compile_sets(std::string_view form) {
  using Kind = Matcher::Sets::Kind;
  Matcher::Sets sets;
  const bool ok = for_each_form_step(form, [&](Kind kind, uint8_t byte, const Matcher::ByteSet* set) {
    if (kind != Kind::Class) {
      sets.steps.push_back({kind, byte});
      return;
    }
    sets.steps.push_back({Kind::Class, 0, static_cast<uint32_t>(sets.classes.size())});
    sets.classes.push_back(*set);
  });
  if (!ok) return std::nullopt;
  return sets;
}

}  // namespace

bool plain_match(std::string_view key, std::string_view vin_key) {
  if (vin_key.size() < key.size()) return false;
  for (size_t j = 0; j < key.size(); ++j) {
    char k = key[j];
    if (k != '*' && k != '_' && k != vin_key[j]) return false;
  }
  return true;
}

Matcher Matcher::compile(std::string_view form) {
  if (auto sets = compile_sets(form)) return Matcher(std::move(*sets));
  if (!pattern_key::regex_within_bounds(form)) return Matcher(Regex());
  try {
    return Matcher(Regex(std::regex(form.begin(), form.end(), std::regex::ECMAScript)));
  } catch (const std::regex_error&) {
    return Matcher(Regex());
  }
}

bool Matcher::is_match(std::string_view vin_key) const {
  if (const Sets* sets = std::get_if<Sets>(&form_)) {
    if (vin_key.size() < sets->steps.size()) return false;
    for (size_t i = 0; i < sets->steps.size(); ++i) {
      const Sets::Step& step = sets->steps[i];
      const auto b = static_cast<uint8_t>(vin_key[i]);
      switch (step.kind) {
        case Sets::Kind::Any:
          if (b == '\n') return false;
          break;
        case Sets::Kind::Byte:
          if (b != step.byte) return false;
          break;
        case Sets::Kind::Class:
          if (!sets->classes[step.cls].has(b)) return false;
          break;
      }
    }
    return true;
  }
  const Regex& re = std::get<Regex>(form_);
  if (!re) return false;
  try {
    return std::regex_search(vin_key.begin(), vin_key.end(), *re);
  } catch (const std::regex_error&) {
    // Only the engine's complexity limits throw here; treat as no match.
    return false;
  }
}

KeyMatcher::KeyMatcher(const Db& db, Scratch& scratch) : db_(db), cache_(scratch.matcher()) {
  if (cache_.borrowed) fatal("MATCHER_CACHE already borrowed: nested key match");
  cache_.borrowed = true;
}

KeyMatcher::~KeyMatcher() { cache_.borrowed = false; }

bool KeyMatcher::matches(const ArchivedPattern& pattern, std::string_view vin_key) {
  if (!flag(pattern.has_class)) return plain_match(db_.str(pattern.keys), vin_key);
  const Matcher* m = cache_.forms.find(pattern.regex);
  if (m == nullptr) m = &cache_.forms.insert(pattern.regex, Matcher::compile(db_.str(pattern.regex)));
  return m->is_match(vin_key);
}

namespace {

constexpr size_t kProbeBytes = 16;

uint8_t saturated_size(size_t n) { return static_cast<uint8_t>(std::min<size_t>(n, 255)); }

}  // namespace

ProbeKey::ProbeKey(std::string_view vin_key) : size(vin_key.size()) {
  char bytes[kProbeBytes] = {};
  if (!vin_key.empty()) std::memcpy(bytes, vin_key.data(), std::min(vin_key.size(), kProbeBytes));
  std::memcpy(words, bytes, sizeof words);
  has_newline = vin_key.find('\n') != std::string_view::npos;
}

KeyProbe KeyProbe::plain(std::string_view key) {
  KeyProbe probe;
  char bytes[kProbeBytes] = {};
  for (size_t j = 0; j < std::min(key.size(), kProbeBytes); ++j) {
    if (key[j] == '*' || key[j] == '_') continue;
    bytes[j] = key[j];
    probe.care |= static_cast<uint16_t>(1u << j);
  }
  std::memcpy(probe.pinned, bytes, sizeof probe.pinned);
  probe.min_size = saturated_size(key.size());
  probe.kind = key.size() <= kProbeBytes ? Kind::kDecides : Kind::kAsks;
  return probe;
}

KeyProbe KeyProbe::form(std::string_view form) {
  KeyProbe probe;
  // Forms outside the set subset leave everything to the matcher.
  const std::optional<Matcher::Sets> sets = compile_sets(form);
  if (!sets) return probe;
  using StepKind = Matcher::Sets::Kind;
  char bytes[kProbeBytes] = {};
  bool classes = false;
  for (size_t i = 0; i < sets->steps.size(); ++i) {
    const Matcher::Sets::Step& step = sets->steps[i];
    classes |= step.kind == StepKind::Class;
    if (step.kind != StepKind::Byte || i >= kProbeBytes) continue;
    bytes[i] = static_cast<char>(step.byte);
    probe.care |= static_cast<uint16_t>(1u << i);
  }
  std::memcpy(probe.pinned, bytes, sizeof probe.pinned);
  probe.min_size = saturated_size(sets->steps.size());
  probe.kind = !classes && sets->steps.size() <= kProbeBytes ? Kind::kDecidesWithoutNewline
                                                               : Kind::kAsks;
  return probe;
}

SchemaKeys::SchemaKeys(std::span<const Source> sources) {
  // The prefetch asks for the shifted VIN alphabet's columns, the header and
  // the first slots.
  static_assert(offsetof(SchemaKeys, column_) + (uint8_t('0' + kColumnShift) & ~63u) == kHotOffset);
  static_assert(offsetof(SchemaKeys, columns_at_) + 11 * 8 <= kHotOffset + kHotBytes);
  const size_t n = sources.size();
  // What a key asks at one of the tabled positions it constrains: one byte
  // or one of the class sets. Positions without a pin are free.
  struct Pin {
    uint32_t key;
    uint8_t position;
    uint8_t byte;  // unless `is_set`
    bool is_set;
    uint32_t set;  // index into `sets`, when `is_set`
  };
  std::vector<Matcher::ByteSet> sets;
  std::vector<Pin> pins;
  // The shortest VIN key each key accepts.
  std::vector<size_t> sizes(n);
  keys_.reserve(n);
  // Room for a pin at every tabled byte of every text: a form has fewer
  // tokens than bytes.
  size_t room = 0;
  for (const Source& src : sources) room += std::min(src.text.size(), kPositions + 3);
  pins.reserve(room);
  for (size_t i = 0; i < n; ++i) {
    const Source& src = sources[i];
    const auto key = static_cast<uint32_t>(i);
    Kind kind = Kind::kAsks;
    if (!src.has_class) {
      sizes[i] = src.text.size();
      if (sizes[i] <= kPositions) {
        kind = Kind::kDecides;
        for (size_t p = 0; p < sizes[i]; ++p) {
          if (src.text[p] == '*' || src.text[p] == '_') continue;
          pins.push_back({key, static_cast<uint8_t>(p), static_cast<uint8_t>(src.text[p]), false, 0});
        }
      }
    } else {
      // Pins are kept only from a whole form of at most the tabled positions.
      const size_t pins_before = pins.size(), sets_before = sets.size();
      size_t steps = 0;
      const bool ok = for_each_form_step(
          src.text, [&](Matcher::Sets::Kind step, uint8_t byte, const Matcher::ByteSet* set) {
            const size_t p = steps++;
            if (p >= kPositions || step == Matcher::Sets::Kind::Any) return;
            if (step == Matcher::Sets::Kind::Byte) {
              pins.push_back({key, static_cast<uint8_t>(p), byte, false, 0});
            } else {
              pins.push_back({key, static_cast<uint8_t>(p), 0, true,
                              static_cast<uint32_t>(sets.size())});
              sets.push_back(*set);
            }
          });
      if (ok) sizes[i] = steps;
      if (ok && steps <= kPositions) {
        // '.' does not match a newline; such VIN keys go to the matcher.
        kind = Kind::kDecidesWithoutNewline;
      } else {
        pins.resize(pins_before);
        sets.resize(sets_before);
      }
    }
    // A key longer than the tabled positions stays free in the tables; the
    // "longer" rows reject it for every VIN key the tables decide.
    if (src.position >> kKindShift != 0) throw std::length_error("too many patterns in one schema");
    keys_.push_back(src.position | static_cast<uint32_t>(kind) << kKindShift);
  }

  // Columns: every byte some key pins or admits.
  pattern_key::ByteSet used;
  for (const Pin& pin : pins) {
    if (pin.is_set) {
      for (size_t w = 0; w < used.bits.size(); ++w) used.bits[w] |= sets[pin.set].bits[w];
    } else {
      used.add(pin.byte);
    }
  }
  column_.fill(kNoColumn);
  if (used.count() > 64) {
    // Too many bytes for the column masks: test key by key.
    probes_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      probes_.push_back(sources[i].has_class ? KeyProbe::form(sources[i].text)
                                             : KeyProbe::plain(sources[i].text));
    }
    return;
  }
  tabled_ = true;
  uint8_t columns = 0;
  used.for_each([&](uint8_t b) { column(b) = columns++; });

  std::array<uint64_t, kPositions> columns_at{};  // by position
  uint32_t constrained = 0;                        // bit p: some key pins position p
  for (const Pin& pin : pins) {
    uint64_t& at = columns_at[pin.position];
    constrained |= uint32_t{1} << pin.position;
    if (pin.is_set) {
      sets[pin.set].for_each([&](uint8_t b) { at |= uint64_t{1} << column(b); });
    } else {
      at |= uint64_t{1} << column(pin.byte);
    }
  }
  // The row of each (position, column) pair, numbered once here rather than
  // counted per bit; at most 64 rows a position, so they fit 16 bits.
  std::array<std::array<uint32_t, 64>, kPositions> byte_row;
  size_t rows = free_row(kPositions);
  for (size_t p = 0; p < kPositions; ++p) {
    if (((constrained >> p) & 1) == 0) continue;
    const uint8_t slot = constrained_count_++;
    constrained_[slot] = static_cast<uint8_t>(p);
    columns_at_[slot] = columns_at[p];
    first_row_[slot] = static_cast<uint16_t>(rows);
    for (uint64_t cols = columns_at[p]; cols != 0; cols &= cols - 1)
      byte_row[p][static_cast<size_t>(std::countr_zero(cols))] = static_cast<uint32_t>(rows++);
  }
  words_ = static_cast<uint32_t>((n + 63) / 64);
  bits_.assign(rows * words_, 0);
  auto row_at = [&](size_t r) { return bits_.data() + r * words_; };
  auto bit = [&](size_t r, size_t i) -> uint64_t& { return row_at(r)[i / 64]; };
  auto mask = [](size_t i) { return uint64_t{1} << (i % 64); };
  // Every key is free at every position until a pin says otherwise.
  for (size_t p = 0; p < kPositions; ++p) std::fill_n(row_at(free_row(p)), words_, ~uint64_t{0});
  // "Longer than s" holds the keys of more than s bytes: each key is marked
  // in the row of its last byte, and each row then takes in the rows of
  // longer sizes. Bits past the last key are longer than any VIN key, so
  // they never pass.
  if (n % 64 != 0) bit(longer_row(kPositions), n) |= ~uint64_t{0} << (n % 64);
  for (size_t i = 0; i < n; ++i)
    if (sizes[i] > 0) bit(longer_row(std::min(sizes[i], kPositions + 1) - 1), i) |= mask(i);
  for (size_t s = kPositions; s-- > 0;) {
    for (size_t w = 0; w < words_; ++w) row_at(longer_row(s))[w] |= row_at(longer_row(s + 1))[w];
  }
  for (const Pin& pin : pins) {
    const size_t p = pin.position;
    bit(free_row(p), pin.key) &= ~mask(pin.key);
    auto admit = [&](uint8_t b) { bit(byte_row[p][column(b)], pin.key) |= mask(pin.key); };
    if (pin.is_set) {
      sets[pin.set].for_each(admit);
    } else {
      admit(pin.byte);
    }
  }
  // A byte row also holds the keys free at its position, so that the scan
  // reads one row per position (the free row alone for a byte no key names).
  for (size_t slot = 0; slot < constrained_count_; ++slot) {
    const uint64_t* free = row_at(free_row(constrained_[slot]));
    const size_t rows_at = static_cast<size_t>(std::popcount(columns_at_[slot]));
    for (size_t r = first_row_[slot]; r < first_row_[slot] + rows_at; ++r) {
      uint64_t* to = row_at(r);
      for (size_t w = 0; w < words_; ++w) to[w] |= free[w];
    }
  }
}

bool key_matches(const Db& db, const ArchivedPattern& pattern, std::string_view vin_key) {
  if (!flag(pattern.has_class)) return plain_match(db.str(pattern.keys), vin_key);
  return KeyMatcher(db, Scratch::of(db)).matches(pattern, vin_key);
}

}  // namespace tessarik

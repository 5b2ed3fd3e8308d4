// Pattern-key matching: plain compares, byte-set classes and whole schemas
// at once. Engine layer.
#include "engine/matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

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

// The compact form of one token's byte set.
void add_step(Matcher::Sets& sets, const Matcher::ByteSet& set) {
  using Kind = Matcher::Sets::Kind;
  if (set.bits == pattern_key::kAnyButNewline.bits) {
    sets.steps.push_back({Kind::Any, 0});
    return;
  }
  if (set.count() == 1) {
    sets.steps.push_back({Kind::Byte, set.first()});
    return;
  }
  sets.steps.push_back({Kind::Class, 0, static_cast<uint32_t>(sets.classes.size())});
  sets.classes.push_back(set);
}

// The byte sets of a stored form; nothing when the form leaves the model
// (regular-expression syntax beyond it, or a class that does not compile
// strictly).
std::optional<Matcher::Sets> compile_sets(std::string_view form) {
  const std::optional<std::vector<pattern_key::Token>> tokens =
      pattern_key::read(form, pattern_key::kMatcherForm);
  if (!tokens) return std::nullopt;
  Matcher::Sets sets;
  sets.steps.reserve(tokens->size());
  for (const pattern_key::Token& token : *tokens) {
    const std::optional<Matcher::ByteSet> set = pattern_key::form_set(token);
    if (!set) return std::nullopt;
    add_step(sets, *set);
  }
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
  const size_t n = sources.size();
  // What each key asks at each tabled position: nothing, one byte, or one
  // of the class sets.
  struct Constraint {
    enum class Kind : uint8_t { kFree, kByte, kSet } kind = Kind::kFree;
    uint8_t byte = 0;
    uint32_t set = 0;  // index into `sets`
  };
  std::vector<Matcher::ByteSet> sets;
  struct Shape {
    size_t size = 0;  // the shortest VIN key the key accepts
    std::array<Constraint, kPositions> at{};
  };
  std::vector<Shape> shapes(n);
  positions_.reserve(n);
  kinds_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Source& src = sources[i];
    positions_.push_back(src.position);
    Shape& shape = shapes[i];
    Kind kind = Kind::kAsks;
    if (!src.has_class) {
      shape.size = src.text.size();
      if (shape.size <= kPositions) {
        kind = Kind::kDecides;
        for (size_t p = 0; p < shape.size; ++p) {
          if (src.text[p] == '*' || src.text[p] == '_') continue;
          shape.at[p].kind = Constraint::Kind::kByte;
          shape.at[p].byte = static_cast<uint8_t>(src.text[p]);
        }
      }
    } else if (const std::optional<Matcher::Sets> compiled = compile_sets(src.text)) {
      shape.size = compiled->steps.size();
      if (shape.size <= kPositions) {
        // '.' does not match a newline; such VIN keys go to the matcher.
        kind = Kind::kDecidesWithoutNewline;
        for (size_t p = 0; p < shape.size; ++p) {
          const Matcher::Sets::Step& step = compiled->steps[p];
          if (step.kind == Matcher::Sets::Kind::Byte) {
            shape.at[p].kind = Constraint::Kind::kByte;
            shape.at[p].byte = step.byte;
          } else if (step.kind == Matcher::Sets::Kind::Class) {
            shape.at[p].kind = Constraint::Kind::kSet;
            shape.at[p].set = static_cast<uint32_t>(sets.size());
            sets.push_back(compiled->classes[step.cls]);
          }
        }
      }
    }
    // A key longer than the tabled positions stays free in the tables; the
    // "longer" rows reject it for every VIN key the tables decide.
    kinds_.push_back(kind);
  }

  // Columns: every byte some key pins or admits.
  std::array<bool, 256> used{};
  for (const Shape& shape : shapes) {
    for (size_t p = 0; p < std::min(shape.size, kPositions); ++p) {
      const Constraint& c = shape.at[p];
      if (c.kind == Constraint::Kind::kByte) used[c.byte] = true;
      if (c.kind == Constraint::Kind::kSet)
        sets[c.set].for_each([&](uint8_t b) { used[b] = true; });
    }
  }
  column_.fill(kNoColumn);
  if (std::count(used.begin(), used.end(), true) > 64) {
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
  for (size_t b = 0; b < 256; ++b)
    if (used[b]) column_[b] = columns++;

  for (const Shape& shape : shapes) {
    for (size_t p = 0; p < std::min(shape.size, kPositions); ++p) {
      const Constraint& c = shape.at[p];
      if (c.kind == Constraint::Kind::kByte) columns_at_[p] |= uint64_t{1} << column_[c.byte];
      if (c.kind == Constraint::Kind::kSet)
        sets[c.set].for_each([&](uint8_t b) { columns_at_[p] |= uint64_t{1} << column_[b]; });
    }
  }
  for (size_t p = 0; p < kPositions; ++p) {
    const bool constrained = std::any_of(shapes.begin(), shapes.end(), [&](const Shape& shape) {
      return shape.at[p].kind != Constraint::Kind::kFree;
    });
    if (constrained) constrained_[constrained_count_++] = static_cast<uint8_t>(p);
  }
  size_t rows = free_row(kPositions);
  for (size_t p = 0; p < kPositions; ++p) {
    first_row_[p] = static_cast<uint32_t>(rows);
    rows += static_cast<size_t>(std::popcount(columns_at_[p]));
  }
  words_ = (n + 63) / 64;
  bits_.assign(rows * words_, 0);
  auto set_bit = [&](size_t r, size_t i) { bits_[r * words_ + i / 64] |= uint64_t{1} << (i % 64); };
  auto byte_row = [&](size_t p, uint8_t byte) {
    const uint8_t col = column_[byte];
    return first_row_[p] + static_cast<size_t>(
                               std::popcount(columns_at_[p] & ((uint64_t{1} << col) - 1)));
  };
  for (size_t i = 0; i < words_ * 64; ++i) {
    // Bits past the last key are "longer" than any VIN key, so never pass.
    const size_t size = i < n ? shapes[i].size : SIZE_MAX;
    for (size_t s = 0; s <= kPositions; ++s)
      if (size > s) set_bit(longer_row(s), i);
    if (i >= n) continue;
    for (size_t p = 0; p < kPositions; ++p) {
      const Constraint& c = shapes[i].at[p];
      switch (c.kind) {
        case Constraint::Kind::kFree:
          set_bit(free_row(p), i);
          break;
        case Constraint::Kind::kByte:
          set_bit(byte_row(p, c.byte), i);
          break;
        case Constraint::Kind::kSet:
          sets[c.set].for_each([&](uint8_t b) { set_bit(byte_row(p, b), i); });
          break;
      }
    }
  }
}

bool key_matches(const Db& db, const ArchivedPattern& pattern, std::string_view vin_key) {
  if (!flag(pattern.has_class)) return plain_match(db.str(pattern.keys), vin_key);
  return KeyMatcher(db, Scratch::of(db)).matches(pattern, vin_key);
}

}  // namespace tessarik

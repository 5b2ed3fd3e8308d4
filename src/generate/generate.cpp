// Synthetic VINs assembled from archive rows: generate, sweep, pairwise
// and seeded corpora. Generator layer.
#include "generate/generate.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "vin/checkdigit.h"
#include "base/hash.h"
#include "engine/errors.h"
#include "engine/keyspec.h"
#include "runtime/pool.h"
#include "archive/tables.h"
#include "base/unicode.h"
#include "vin/alphabet.h"
#include "vin/model_year.h"
#include "vin/wmi.h"

namespace tessarik {

namespace {

// Where an open-ended WMI-to-schema link ends for the generator: later than
// the decode's kOpenYearTo (schema_link.h) on purpose. A caller's year range
// is compared with it as given, so an open link stays a candidate for any
// four-digit year asked for; drawn years are clamped to the position-10
// cycle anyway.
constexpr int32_t kGeneratorOpenEnd = 9999;

// A link's end year, or 9999 when the link has none, so a request for 2030 still keeps a link that
// starts in 2010 and never ends.
int32_t year_to_or_open(int32_t year_to) { return opt(year_to).value_or(kGeneratorOpenEnd); }

// Token of `key` at offset `k`, if the key reaches that far.
std::optional<keyspec::Token> token_at(std::string_view key, int k) {
  // Walks the key token by token from its start, with next_token advancing `at`; for k = 2 the
  // third token is returned, and a key of only two tokens yields nothing.
  size_t at = 0;
  for (int i = 0; at < key.size(); ++i) {
    keyspec::Token t = keyspec::next_token(key, at);
    if (i == k) return t;
  }
  return std::nullopt;
}

// The characters a descriptor position may hold under the VIN numbering
// rules: the serial tail is numeric.
std::string_view allowed_chars(int position, char wmi_third, bool light) {
  // Positions at or past the start of the numeric serial take only digits; earlier positions take
  // the whole VIN alphabet.
  const size_t numeric_from = numeric_serial_from(small_manufacturer_mark(wmi_third), light);
  return static_cast<size_t>(position) >= numeric_from ? kVinDigits : kVinAlphabet;
}

// Bit i set: the token accepts allowed[i].
uint64_t accept_mask(const keyspec::Token& token, std::string_view allowed) {
  // The mask has one bit per allowed character, so `allowed` must hold at most 64 characters.
  // Class tokens are tested by membership in their expanded member list, and other tokens through
  // token_accepts.
  uint64_t mask = 0;
  if (token.kind == keyspec::TokenKind::kClass) {
    const std::string members = keyspec::class_members(token.body);
    for (size_t i = 0; i < allowed.size(); ++i)
      if (members.find(allowed[i]) != std::string::npos) mask |= uint64_t{1} << i;
    return mask;
  }
  for (size_t i = 0; i < allowed.size(); ++i)
    if (keyspec::token_accepts(token, allowed[i])) mask |= uint64_t{1} << i;
  return mask;
}

// The number of character classes at each of the twelve descriptor positions; PairSet lays out its
// bits by these sizes.
std::array<uint32_t, 12> class_counts(const ClassLists& classes) {
  std::array<uint32_t, 12> counts{};
  for (size_t d = 0; d < 12; ++d) counts[d] = static_cast<uint32_t>(classes[d].size());
  return counts;
}

}  // namespace

// The position-10 code of a year, repeating every kModelYearChars.size() years from
// kPosition10BaseYear. The remainder is moved back into range for earlier years, so the year
// before the base year gets the last code of the cycle.
char model_year_code(int32_t year) {
  const int64_t cycle = static_cast<int64_t>(kModelYearChars.size());
  int64_t i = (static_cast<int64_t>(year) - kPosition10BaseYear) % cycle;
  if (i < 0) i += cycle;
  return kModelYearChars[static_cast<size_t>(i)];
}

// The latest year the range allows, capped by the look-ahead from the current year and by the last
// position-10 year. When that cap is below the range's start or below the base year, a range that
// ends before the base year yields its end, and any other range yields its start.
int32_t default_model_year(int32_t from, int32_t to, int32_t current_year) {
  const int64_t y =
      std::min<int64_t>({int64_t{current_year} + kModelYearLookAhead, to, kPosition10LastYear});
  if (y < std::max(from, kPosition10BaseYear)) return to < kPosition10BaseYear ? to : from;
  return static_cast<int32_t>(y);
}

// The decode's position-7 rule: the serial is numeric from position 13.
bool light_vehicle(const ArchivedWmi& w) { return errors::position7_eligible(&w); }

// An unknown WMI code counts as not light.
bool light_vehicle(const Db& db, std::string_view wmi_code) {
  const ArchivedWmi* w = db.wmi_any(wmi_code);
  return w != nullptr && light_vehicle(*w);
}

// One entry per key token. A literal gives its character, and a wildcard gives nothing, so the VIN
// keeps its filler there. A digit gives a random digit, or '1' without a generator. A class gives
// a random usable member or, without a generator, its lowest-coded usable member.
std::vector<std::optional<char>> key_positions(std::string_view part, SplitMix64* rng) {
  std::vector<std::optional<char>> out;
  keyspec::for_each_token(part, [&](const keyspec::Token& t) {
    switch (t.kind) {
      case keyspec::TokenKind::kLiteral:
        out.emplace_back(static_cast<char>(t.literal));
        return;
      case keyspec::TokenKind::kAny:
      case keyspec::TokenKind::kAnyByte:
        out.emplace_back(std::nullopt);
        return;
      case keyspec::TokenKind::kDigit:
        out.emplace_back(rng != nullptr ? static_cast<char>('0' + rng->pick(10)) : '1');
        return;
      case keyspec::TokenKind::kClass: {
        const std::string members = keyspec::class_members(t.body);
        std::string usable;
        for (char c : members)
          if (!is_excluded_letter(c)) usable.push_back(c);
        auto smallest = [](const std::string& s) {
          return *std::min_element(s.begin(), s.end(), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
          });
        };
        if (!usable.empty()) {
          if (rng != nullptr) {
            out.emplace_back(usable[rng->pick(usable.size())]);
          } else {
            out.emplace_back(usable.size() == 1 ? usable[0] : smallest(usable));
          }
        } else if (!members.empty()) {
          // Only I, O or Q: pinned anyway, which makes the VIN invalid.
          out.emplace_back(smallest(members));
        } else {
          // An empty class pins nothing.
          out.emplace_back(std::nullopt);
        }
        return;
      }
    }
  });
  return out;
}

// Starts from seventeen 'A's. With a generator, positions 4-8 and 11 get random alphabet
// characters and 12-17 random digits; without one, 12-17 become '1'. The WMI fills positions 1-3,
// and a six-character WMI also fills 12-14. The key's part before '|' then writes positions 4-8
// and the part after it writes 10-17, so a key can overwrite the year code and a small
// manufacturer's WMI tail.
std::optional<std::string> build_vin_filled(std::string_view wmi_code, std::string_view key,
                                            int32_t year, SplitMix64* rng) {
  std::string vin(17, 'A');
  if (rng != nullptr) {
    for (int p = 4; p <= 8; ++p) vin[p - 1] = kVinAlphabet[rng->pick(kVinAlphabet.size())];
    vin[10] = kVinAlphabet[rng->pick(kVinAlphabet.size())];
    for (int p = 12; p <= 17; ++p) vin[p - 1] = static_cast<char>('0' + rng->pick(10));
  } else {
    for (int p = 12; p <= 17; ++p) vin[p - 1] = '1';
  }
  for (size_t i = 0; i < std::min<size_t>(3, wmi_code.size()); ++i) vin[i] = wmi_code[i];
  if (wmi_code.size() == 6) {
    for (size_t i = 0; i < 3; ++i) vin[11 + i] = wmi_code[3 + i];
  }
  vin[9] = model_year_code(year);

  const size_t bar = key.find('|');
  const auto head = key_positions(key.substr(0, bar), rng);
  for (size_t i = 0; i < std::min<size_t>(5, head.size()); ++i)
    if (head[i]) vin[3 + i] = *head[i];
  if (bar != std::string_view::npos) {
    std::string_view rest = key.substr(bar + 1);
    // Anything after a second '|' is ignored.
    rest = rest.substr(0, rest.find('|'));
    const auto tail = key_positions(rest, rng);
    for (size_t i = 0; i < std::min<size_t>(8, tail.size()); ++i)
      if (tail[i]) vin[9 + i] = *tail[i];
  }

  // A VIN that holds an excluded letter, whether from the WMI or from a pinned class, is dropped
  // before its check digit is computed.
  if (std::any_of(vin.begin(), vin.end(), is_excluded_letter)) return std::nullopt;
  // Position 9 keeps '0' when the kernel yields no digit or '?'. The digit is computed without the
  // numeric-from-13 rule, so callers that apply that rule must verify it again.
  vin[8] = '0';
  const int check = check_digit_kernel(vin, vin[2], NumericFrom13::No);
  if (check != kNoCheckDigit && check != '?') vin[8] = static_cast<char>(check);
  return vin;
}

// Collects every WMI's (id, code) pair and every one of its links, with open ends read as 9999;
// wmis is sorted by id for code().
WmiIndex WmiIndex::build(const Db& db) {
  WmiIndex index;
  index.wmis.reserve(db.wmis().size());
  for (const ArchivedWmi& w : db.wmis()) {
    index.wmis.emplace_back(w.id, db.str(w.code));
    for (const ArchivedWmiSchema& ws : db.wmi_schemas_for(w.id)) {
      index.schemas.push_back({ws.vin_schema_id, ws.wmi_id, ws.year_from, year_to_or_open(ws.year_to)});
    }
  }
  std::stable_sort(index.wmis.begin(), index.wmis.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // schema() bisects by vin_schema_id, so this sort must group equal schema ids together; unique
  // then keeps the first link of each group, and that link's WMI and years stand for the schema.
  std::sort(index.schemas.begin(), index.schemas.end());
  auto last = std::unique(index.schemas.begin(), index.schemas.end(),
                          [](const Schema& a, const Schema& b) { return a.vin_schema_id == b.vin_schema_id; });
  index.schemas.erase(last, index.schemas.end());
  return index;
}

// Bisects the deduplicated links; returns null when no WMI links to the schema.
const WmiIndex::Schema* WmiIndex::schema(int32_t vin_schema_id) const {
  auto it = std::lower_bound(schemas.begin(), schemas.end(), vin_schema_id,
                             [](const Schema& s, int32_t id) { return s.vin_schema_id < id; });
  return it != schemas.end() && it->vin_schema_id == vin_schema_id ? &*it : nullptr;
}

// Bisects the id-sorted codes; returns nothing for an id that no WMI row has.
std::optional<std::string_view> WmiIndex::code(int32_t wmi_id) const {
  auto it = std::lower_bound(wmis.begin(), wmis.end(), wmi_id,
                             [](const auto& w, int32_t id) { return w.first < id; });
  if (it == wmis.end() || it->first != wmi_id) return std::nullopt;
  return it->second;
}

// Every pattern row of the element, as its attribute text trimmed (and lower-cased when asked)
// together with its row position. Sorting by text and then position makes unique keep the earliest
// row of each text, so a lookup finds one representative row.
std::vector<std::pair<std::string, uint32_t>> patterns_by_attribute(const Db& db, int32_t element_id,
                                                                     bool lower) {
  std::vector<std::pair<std::string, uint32_t>> values;
  const auto& patterns = db.patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    const ArchivedPattern& p = patterns[i];
    if (p.element_id != element_id) continue;
    std::string text(trim_white_space(db.str(p.attribute_id)));
    if (lower) std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
    values.emplace_back(std::move(text), static_cast<uint32_t>(i));
  }
  std::sort(values.begin(), values.end());
  auto last = std::unique(values.begin(), values.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  values.erase(last, values.end());
  return values;
}

ClassLists position_classes(const Db& db, int32_t vin_schema_id, char wmi_third, bool light) {
  // Equal keys accept equal characters, so the distinct keys decide the
  // signatures; string ids are unique per text.
  std::vector<std::string_view> keys;
  std::unordered_set<uint32_t> seen;
  for (const ArchivedPattern& p : db.patterns_for_schema(vin_schema_id)) {
    if (seen.insert(p.keys).second) keys.push_back(db.str(p.keys));
  }

  ClassLists classes;
  for (size_t d = 0; d < 12; ++d) {
    const std::string_view allowed = allowed_chars(kDescriptorPositions[d], wmi_third, light);
    // A character's signature is the set of keys accepting it; keys with the
    // same acceptance mask add the same bit to every signature, so the
    // distinct masks are enough to tell signatures apart.
    std::set<uint64_t> masks;
    for (std::string_view key : keys) {
      if (auto token = token_at(key, kDescriptorKeyOffsets[d])) masks.insert(accept_mask(*token, allowed));
    }
    // A position that no key reaches has no masks, so every character has the same empty signature
    // and only allowed[0] is kept: one class.
    std::set<std::vector<bool>> signatures;
    for (size_t i = 0; i < allowed.size(); ++i) {
      std::vector<bool> signature;
      signature.reserve(masks.size());
      for (uint64_t m : masks) signature.push_back(((m >> i) & 1) != 0);
      // A class is represented by the first allowed character that shows a new signature.
      if (signatures.insert(std::move(signature)).second) classes[d].push_back(allowed[i]);
    }
  }
  return classes;
}

// Lays out one block of counts[i] * counts[j] bits for each position pair i < j, starting at
// base_[i*12 + j]. With two classes at every position, each of the 66 blocks has four bits, 264 in
// all.
PairSet::PairSet(const std::array<uint32_t, 12>& counts) : counts_(counts) {
  size_t n = 0;
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = i + 1; j < 12; ++j) {
      base_[i * 12 + j] = n;
      n += size_t{counts[i]} * counts[j];
    }
  bits_.assign(n, false);
}

// Pairs with i >= j, or with a class index past its position's count, have no bit; they are kept
// only in pairs_.
std::optional<size_t> PairSet::bit(const ClassPair& pair) const {
  const auto& [i, a, j, b] = pair;
  if (i >= j || j >= 12 || a >= counts_[i] || b >= counts_[j]) return std::nullopt;
  return base_[i * 12 + j] + size_t{a} * counts_[j] + b;
}

bool PairSet::contains(const ClassPair& pair) const {
  if (auto k = bit(pair)) return bits_[*k];
  return pairs_.count(pair) != 0;
}

// Recorded in pairs_ and, when the pair has one, in its bit.
void PairSet::insert(const ClassPair& pair) {
  pairs_.emplace_hint(pairs_.end(), pair);
  if (auto k = bit(pair)) bits_[*k] = true;
}

void PairSet::erase(const ClassPair& pair) {
  // A bit that is already clear means the pair is not outstanding, so the pairs_ lookup is
  // skipped.
  if (auto k = bit(pair)) {
    if (!bits_[*k]) return;
    bits_[*k] = false;
  }
  pairs_.erase(pair);
}

// Every combination of one class at one position with one class at a later position: the pairs a
// pairwise corpus must cover.
PairSet all_pairs(const ClassLists& classes) {
  PairSet pairs(class_counts(classes));
  for (uint32_t i = 0; i < 12; ++i)
    for (uint32_t j = i + 1; j < 12; ++j)
      for (uint32_t a = 0; a < classes[i].size(); ++a)
        for (uint32_t b = 0; b < classes[j].size(); ++b) pairs.insert({i, a, j, b});
  return pairs;
}

// Completes a row greedily in position order. Pinned positions stay, a position without classes
// takes 0, and once nothing is outstanding the last class is taken. Otherwise each class is scored
// by how many outstanding pairs it forms with the positions already chosen. The row's 66 pairs are
// retired at the end.
Choices fill_and_retire(std::array<std::optional<uint32_t>, 12> choices,
                        const std::array<uint32_t, 12>& counts, PairSet& outstanding) {
  for (uint32_t i = 0; i < 12; ++i) {
    if (choices[i]) continue;
    if (counts[i] == 0) {
      choices[i] = 0;
      continue;
    }
    if (outstanding.empty()) {
      choices[i] = counts[i] - 1;
      continue;
    }
    uint32_t best = 0;
    size_t best_count = 0;
    for (uint32_t l = 0; l < counts[i]; ++l) {
      size_t count = 0;
      for (uint32_t j = 0; j < 12; ++j) {
        if (j == i || !choices[j]) continue;
        const ClassPair pair = i < j ? ClassPair{i, l, j, *choices[j]} : ClassPair{j, *choices[j], i, l};
        count += outstanding.contains(pair) ? 1 : 0;
      }
      // Ties go to the higher class: with counts 0, 1 and 1 for classes 0, 1 and 2, class 2 is
      // chosen.
      if (l == 0 || count >= best_count) {
        best = l;
        best_count = count;
      }
    }
    choices[i] = best;
  }
  Choices chosen{};
  for (size_t i = 0; i < 12; ++i) chosen[i] = *choices[i];
  for (uint32_t i = 0; i < 12; ++i)
    for (uint32_t j = i + 1; j < 12; ++j) outstanding.erase(ClassPair{i, chosen[i], j, chosen[j]});
  return chosen;
}

std::optional<std::string> emit(std::string_view wmi_code, const ClassLists& classes,
                                const Choices& choices, int32_t year) {
  // Five head wildcards and eight tail wildcards; each descriptor position writes its chosen class
  // character at its offset in this key.
  std::string key = "*****|********";
  // Positions 12-14 of a small manufacturer's VIN are the end of its WMI;
  // writing class characters there would make the VIN name another
  // manufacturer (usually none), so they keep the WMI's own characters.
  const bool wmi_tail = wmi_code.size() == 6;
  for (size_t d = 0; d < 12; ++d) {
    if (wmi_tail && kDescriptorPositions[d] >= 12 && kDescriptorPositions[d] <= 14) continue;
    const std::string& list = classes[d];
    // A position without classes has choice 0, which is past its empty list, so it gets 'A'.
    key[static_cast<size_t>(kDescriptorKeyOffsets[d])] = choices[d] < list.size() ? list[choices[d]] : 'A';
  }
  // No generator is passed, so the same choices always give the same VIN.
  return build_vin_filled(wmi_code, key, year, nullptr);
}

// WMIs that were published by `now` and match every filter given: the code ignoring ASCII case,
// the vehicle type, and a link to any of the make ids. A make list that is present but empty
// matches nothing.
std::vector<const ArchivedWmi*> wmi_candidates(const Db& db, int64_t now,
                                               const std::optional<std::string>& wmi,
                                               std::optional<int32_t> vehicle_type,
                                               const std::optional<std::vector<int32_t>>& make_ids) {
  std::vector<const ArchivedWmi*> out;
  if (make_ids && make_ids->empty()) return out;
  for (const ArchivedWmi& w : db.wmis()) {
    const std::optional<int64_t> published = opt(w.published_on);
    if (!published || *published > now) continue;
    if (wmi && !ascii_iequal(db.str(w.code), *wmi)) continue;
    if (vehicle_type && w.vehicle_type_id != *vehicle_type) continue;
    if (make_ids) {
      bool linked = false;
      for (const ArchivedWmiMake& m : db.wmi_makes_for(w.id)) {
        if (std::find(make_ids->begin(), make_ids->end(), m.make_id) != make_ids->end()) {
          linked = true;
          break;
        }
      }
      if (!linked) continue;
    }
    out.push_back(&w);
  }
  return out;
}

// Draws VINs at random until n are accepted, the attempt budget runs out, or 4096 draws in a row
// are rejected.
std::vector<std::string> generate(const Db& db, const Clock& clock, const GenerateRequest& request) {
  std::vector<std::string> out;
  std::optional<std::vector<int32_t>> make_ids;
  if (request.make) {
    make_ids.emplace();
    *make_ids = db.lookup_ids_by_name(lookup_table("make"), *request.make);
  }
  const auto candidates = wmi_candidates(db, clock.now, request.wmi, request.vehicle_type, make_ids);
  if (candidates.empty() || request.n == 0) return out;

  int32_t lo = std::numeric_limits<int32_t>::min();
  int32_t hi = std::numeric_limits<int32_t>::max();
  // A fixed year narrows the min/max window. Year 2010 with min 2012 gives lo 2012, which is above
  // hi 2010, so no VINs are produced.
  if (request.year) {
    lo = std::max(*request.year, request.min_year.value_or(lo));
    hi = std::min(*request.year, request.max_year.value_or(hi));
  } else {
    lo = request.min_year.value_or(lo);
    hi = request.max_year.value_or(hi);
  }
  if (hi < lo) return out;
  const bool constrained =
      lo != std::numeric_limits<int32_t>::min() || hi != std::numeric_limits<int32_t>::max();
  // A year window or a make can only be confirmed by decoding each drawn VIN, because the draw
  // alone does not ensure either.
  const bool check_decode = constrained || request.make.has_value();

  // At least 4096 attempts, otherwise 64 per VIN asked for (n = 100 allows 6400); the product
  // saturates instead of wrapping.
  const uint64_t max_attempts =
      std::max<uint64_t>(request.n > std::numeric_limits<uint64_t>::max() / 64 ? std::numeric_limits<uint64_t>::max()
                                                                               : request.n * 64,
                         4096);
  SplitMix64 rng{request.seed};
  // Every draw needs a WMI's links and a schema's patterns, each a binary
  // search over a large table, and the same ones come up again and again.
  std::vector<std::span<const ArchivedWmiSchema>> candidate_links;
  candidate_links.reserve(candidates.size());
  for (const ArchivedWmi* w : candidates) candidate_links.push_back(db.wmi_schemas_for(w->id));
  std::unordered_map<int32_t, std::span<const ArchivedPattern>, FxHasher> schema_patterns;

  std::vector<const ArchivedWmiSchema*> links;
  uint64_t attempts = 0;
  uint64_t rejected_in_row = 0;
  while (out.size() < request.n && attempts < max_attempts && rejected_in_row <= 4095) {
    interruption_point();
    ++attempts;
    ++rejected_in_row;

    const size_t pick = rng.pick(candidates.size());
    const ArchivedWmi& w = *candidates[pick];
    const std::string_view code = db.str(w.code);
    links.clear();
    for (const ArchivedWmiSchema& ws : candidate_links[pick]) {
      // When a window is set, only links that overlap [lo, hi] are drawn from.
      if (!constrained || (ws.year_from <= hi && year_to_or_open(ws.year_to) >= lo)) links.push_back(&ws);
    }
    if (links.empty()) continue;
    const ArchivedWmiSchema& link = *links[rng.pick(links.size())];
    const int32_t link_to = year_to_or_open(link.year_to);

    int32_t year;
    if (request.year) {
      year = *request.year;
    } else {
      // The drawable range is the link's years, cut to the position-10 years, to the look-ahead
      // and to the request's bounds.
      int64_t first = std::max(kPosition10BaseYear, link.year_from);
      int64_t last = std::min<int64_t>(
          {int64_t{clock.current_year} + kModelYearLookAhead, link_to, kPosition10LastYear});
      if (request.min_year) first = std::max<int64_t>(first, *request.min_year);
      if (request.max_year) last = std::min<int64_t>(last, *request.max_year);
      if (first > last) {
        // An empty range still yields a year. It is the link's end, capped by max_year, when that
        // falls before the base year; otherwise it is the later of the link's start and min_year.
        const int32_t capped = std::min(request.max_year.value_or(link_to), link_to);
        year = capped < kPosition10BaseYear
                   ? capped
                   : std::max(link.year_from, request.min_year.value_or(link.year_from));
      } else {
        // Uniform over [first, last]: with first 2015 and last 2020, one of six years is drawn.
        year = static_cast<int32_t>(first + static_cast<int64_t>(rng.pick(static_cast<uint64_t>(last - first + 1))));
      }
    }

    // Pattern spans are fetched once per schema and reused on later draws.
    auto [cached, missing] = schema_patterns.try_emplace(link.vin_schema_id);
    if (missing) cached->second = db.patterns_for_schema(link.vin_schema_id);
    const auto patterns = cached->second;
    // A schema without patterns yields an all-wildcard head, which leaves positions 4-8 to the
    // random fill.
    const std::string_view key = patterns.empty() ? std::string_view("*****")
                                                  : db.str(patterns[rng.pick(patterns.size())].keys);

    std::optional<std::string> vin = build_vin_filled(code, key, year, &rng);
    if (!vin) continue;
    // The VIN names the drawn WMI unless its key overwrote a small
    // manufacturer's positions 12-14.
    const std::string vin_wmi_code = vin_wmi(*vin);
    const bool light = vin_wmi_code == code ? light_vehicle(w) : light_vehicle(db, vin_wmi_code);
    const NumericFrom13 numeric = light ? NumericFrom13::Yes : NumericFrom13::No;
    // build_vin_filled computed the digit without the light-vehicle rule; a VIN whose digit
    // changes under that rule is dropped here.
    if (check_digit_kernel(*vin, (*vin)[2], numeric) != (*vin)[8]) continue;

    if (check_decode) {
      const DecodeResult decoded = decode_full(db, *vin, clock.now, clock.current_year, std::nullopt);
      // The window and the make are checked against what the decode reports, not against the drawn
      // year.
      if (constrained && !(decoded.model_year && *decoded.model_year >= lo && *decoded.model_year <= hi)) continue;
      if (request.make) {
        const bool same_make = std::any_of(decoded.elements.begin(), decoded.elements.end(), [&](const DecodedElement& e) {
          return e.element_id == element::kMake && ascii_iequal(e.value.view(), *request.make);
        });
        if (!same_make) continue;
      }
    }
    out.push_back(std::move(*vin));
    // Only an accepted VIN resets the run of rejections.
    rejected_in_row = 0;
  }
  return out;
}

std::optional<Dimension> parse_dimension(std::string_view name) {
  // Indexed in step with kAllDimensions, so the two orders must match.
  static constexpr std::array<std::string_view, 6> kNames = {"wmi", "pattern", "engine",
                                                             "vspec", "exception", "default"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return kAllDimensions[i];
  return std::nullopt;
}

namespace {

// State that the sweep dimensions share: the index of representative WMIs, and the output list
// they append to.
struct SweepContext {
  const Db& db;
  const WmiIndex& index;
  int32_t current_year;
  std::vector<std::string>& out;

  void add(std::string_view code, std::string_view key, int32_t year) {
    // A key that brings in an excluded letter adds nothing.
    if (auto vin = build_vin_filled(code, key, year, nullptr)) out.push_back(std::move(*vin));
  }

  // The VIN of a pattern row through its schema's representative WMI; the
  // year is the range default unless `year` picks one inside the range.
  void add_pattern(uint32_t pattern_index, std::span<const ArchivedVSpecSchemaYear> years = {}) {
    // `years` holds a spec schema's years; the first one that falls inside the schema's link range
    // replaces the default year.
    const ArchivedPattern& p = db.patterns()[pattern_index];
    const WmiIndex::Schema* entry = index.schema(p.vin_schema_id);
    if (entry == nullptr) return;
    const auto code = index.code(entry->wmi_id);
    if (!code) return;
    int32_t year = default_model_year(entry->year_from, entry->year_to, current_year);
    for (const ArchivedVSpecSchemaYear& y : years) {
      if (y.year >= entry->year_from && y.year <= entry->year_to) {
        year = y.year;
        break;
      }
    }
    add(*code, db.str(p.keys), year);
  }

  void wmis() {
    // One VIN per WMI row with an all-wildcard head. Its year is the first link's default year, or
    // the current year when the WMI has no link.
    for (const ArchivedWmi& w : db.wmis()) {
      const auto links = db.wmi_schemas_for(w.id);
      const int32_t year = links.empty() ? current_year
                                         : default_model_year(links[0].year_from,
                                                              year_to_or_open(links[0].year_to), current_year);
      add(db.str(w.code), "*****", year);
    }
  }

  void patterns() {
    const auto rows = db.patterns().all();
    size_t b = 0;
    // Walks runs of rows that share a schema id. Each distinct key is emitted once per run through
    // the schema's representative WMI; runs whose schema has no WMI link are skipped.
    while (b < rows.size()) {
      const int32_t schema_id = rows[b].vin_schema_id;
      size_t e = b;
      while (e < rows.size() && rows[e].vin_schema_id == schema_id) ++e;
      const WmiIndex::Schema* entry = index.schema(schema_id);
      const auto code = entry != nullptr ? index.code(entry->wmi_id) : std::nullopt;
      if (code) {
        const int32_t year = default_model_year(entry->year_from, entry->year_to, current_year);
        std::unordered_set<uint32_t> seen;
        for (size_t i = b; i < e; ++i) {
          if (seen.insert(rows[i].keys).second) add(*code, db.str(rows[i].keys), year);
        }
      }
      b = e;
    }
  }

  void engines() {
    // One VIN for each engine model whose trimmed, lower-cased name equals some engine-model
    // pattern attribute, built through the earliest such pattern.
    const auto values = patterns_by_attribute(db, element::kEngineModel, true);
    for (const ArchivedEngineModel& m : db.engine_models()) {
      std::string name(trim_white_space(db.str(m.name)));
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      auto it = std::lower_bound(values.begin(), values.end(), name,
                                 [](const auto& v, const std::string& n) { return v.first < n; });
      if (it != values.end() && it->first == name) add_pattern(it->second);
    }
  }

  void vspecs() {
    // Attributes are not lower-cased here: a spec schema's first model id, written in decimal,
    // must equal the model pattern's attribute text exactly.
    const auto values = patterns_by_attribute(db, element::kModel, false);
    for (const ArchivedVSpecSchema& s : db.vspec_schemas()) {
      const auto models = db.vspec_schema_models_for(s.id);
      if (models.empty()) continue;
      const std::string model = std::to_string(models[0].model_id);
      auto it = std::lower_bound(values.begin(), values.end(), model,
                                 [](const auto& v, const std::string& n) { return v.first < n; });
      if (it != values.end() && it->first == model) add_pattern(it->second, db.vspec_schema_years_for(s.id));
    }
  }

  void exceptions() {
    // Exception VINs are emitted as stored, without building and without a check digit.
    for (const ArchivedVinException& x : db.vin_exceptions()) out.emplace_back(db.str(x.vin));
  }

  void defaults() {
    // Distinct vehicle types that have defaults, in first-seen order; each gets one VIN from the
    // first WMI of that type that has a link.
    std::vector<int32_t> types;
    for (const ArchivedDefaultValue& d : db.defaults()) {
      if (std::find(types.begin(), types.end(), d.vehicle_type_id) == types.end()) types.push_back(d.vehicle_type_id);
    }
    for (int32_t type : types) {
      for (const ArchivedWmi& w : db.wmis()) {
        if (w.vehicle_type_id != type) continue;
        const auto links = db.wmi_schemas_for(w.id);
        if (links.empty()) continue;
        add(db.str(w.code), "*****",
            default_model_year(links[0].year_from, year_to_or_open(links[0].year_to), current_year));
        break;
      }
    }
  }
};

// What pairwise and seeded share per schema: its WMI, default year and
// class lists, or nothing when the schema's WMI has no code.
struct SchemaRows {
  std::string_view code;
  int32_t year;
  ClassLists classes;
  std::array<uint32_t, 12> counts;
  // outstanding starts as all_pairs of the classes and shrinks as rows are emitted.
  PairSet outstanding;
};

std::optional<SchemaRows> schema_rows(const Db& db, const WmiIndex& index, const WmiIndex::Schema& entry,
                                      int32_t current_year) {
  const auto code = index.code(entry.wmi_id);
  if (!code) return std::nullopt;
  // A code shorter than three characters is read as having 'A' as its third character.
  const char third = code->size() >= 3 ? (*code)[2] : 'A';
  SchemaRows rows{*code, default_model_year(entry.year_from, entry.year_to, current_year),
                  position_classes(db, entry.vin_schema_id, third, light_vehicle(db, *code)),
                  {},
                  {}};
  rows.counts = class_counts(rows.classes);
  rows.outstanding = all_pairs(rows.classes);
  return rows;
}

// A row with the outstanding set's first pair pinned.
std::array<std::optional<uint32_t>, 12> first_pair_pinned(const PairSet& outstanding) {
  // The set must not be empty; both callers check this before calling.
  std::array<std::optional<uint32_t>, 12> pinned;
  const auto& [i, a, j, b] = outstanding.first();
  pinned[i] = a;
  pinned[j] = b;
  return pinned;
}

void cut(std::vector<std::string>& vins, uint64_t limit) {
  // A limit of 0 means no limit.
  if (limit > 0 && vins.size() > limit) vins.resize(static_cast<size_t>(limit));
}

}  // namespace

std::vector<std::string> sweep(const Db& db, const Clock& clock, std::span<const Dimension> dimensions) {
  std::vector<std::string> out;
  const WmiIndex index = WmiIndex::build(db);
  SweepContext ctx{db, index, clock.current_year, out};
  // Dimensions run in the order given. A repeated dimension runs again, and no VIN is
  // deduplicated.
  for (Dimension d : dimensions) {
    switch (d) {
      case Dimension::Wmi:
        ctx.wmis();
        break;
      case Dimension::Pattern:
        ctx.patterns();
        break;
      case Dimension::Engine:
        ctx.engines();
        break;
      case Dimension::Vspec:
        ctx.vspecs();
        break;
      case Dimension::Exception:
        ctx.exceptions();
        break;
      case Dimension::Default:
        ctx.defaults();
        break;
    }
  }
  return out;
}

std::vector<std::string> pairwise(const Db& db, const Clock& clock, uint64_t limit) {
  std::vector<std::string> out;
  const WmiIndex index = WmiIndex::build(db);
  for (const WmiIndex::Schema& entry : index.schemas) {
    // The limit is checked only between schemas, so one schema may overshoot it; cut trims the
    // excess.
    if (limit > 0 && out.size() >= limit) break;
    interruption_point();
    auto rows = schema_rows(db, index, entry, clock.current_year);
    if (!rows) continue;
    auto add = [&](const Choices& choices) {
      if (auto vin = emit(rows->code, rows->classes, choices, rows->year)) out.push_back(std::move(*vin));
    };
    if (rows->outstanding.empty()) {
      // Choices{} means class 0 at every position.
      add(Choices{});
      continue;
    }
    // Each row keeps the first outstanding pair pinned and so retires it, which guarantees the
    // loop ends.
    while (!rows->outstanding.empty()) {
      interruption_point();
      add(fill_and_retire(first_pair_pinned(rows->outstanding), rows->counts, rows->outstanding));
    }
  }
  cut(out, limit);
  return out;
}

// Emits one row per distinct key first, then more rows until every pair is covered. A VIN already
// emitted for any schema is not added again.
std::vector<std::string> seeded(const Db& db, const Clock& clock, uint64_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> emitted;
  const WmiIndex index = WmiIndex::build(db);
  for (const WmiIndex::Schema& entry : index.schemas) {
    if (limit > 0 && out.size() >= limit) break;
    interruption_point();
    auto rows = schema_rows(db, index, entry, clock.current_year);
    if (!rows) continue;
    auto add = [&](const Choices& choices) {
      auto vin = emit(rows->code, rows->classes, choices, rows->year);
      if (vin && emitted.insert(*vin).second) out.push_back(std::move(*vin));
    };

    std::unordered_set<uint32_t> seen;
    for (const ArchivedPattern& p : db.patterns_for_schema(entry.vin_schema_id)) {
      if (!seen.insert(p.keys).second) continue;
      interruption_point();
      const std::string_view key = db.str(p.keys);
      std::array<std::optional<uint32_t>, 12> pinned;
      for (size_t d = 0; d < 12; ++d) {
        const auto token = token_at(key, kDescriptorKeyOffsets[d]);
        if (!token) continue;  // no token: every class matches
        const std::string& list = rows->classes[d];
        std::optional<uint32_t> first;
        size_t matching = 0;
        for (uint32_t l = 0; l < list.size(); ++l) {
          if (keyspec::token_accepts(*token, list[l])) {
            if (!first) first = l;
            ++matching;
          }
        }
        // A position is pinned to its first accepted class only when the token narrows the
        // classes; a token that accepts all of them, or none, leaves the position to the greedy
        // fill.
        if (first && matching < list.size()) pinned[d] = first;
      }
      add(fill_and_retire(pinned, rows->counts, rows->outstanding));
    }
    // Pairs that the seed rows left outstanding are then covered the same way pairwise covers
    // them.
    while (!rows->outstanding.empty()) {
      interruption_point();
      add(fill_and_retire(first_pair_pinned(rows->outstanding), rows->counts, rows->outstanding));
    }
  }
  cut(out, limit);
  return out;
}

}  // namespace tessarik

#include "matcher.h"

#include <unordered_map>

#include "hash.h"

namespace tessarik {

namespace {

// One thread's compiled class forms, keyed by the form's string id. String
// ids only mean something within one archive, so the cache remembers which
// archive it serves and starts over when another one is used (only tests
// ever switch).
struct MatcherCache {
  uint64_t archive = 0;
  std::unordered_map<uint32_t, Matcher, FxHasher> matchers;
  bool borrowed = false;
};

thread_local MatcherCache MATCHER_CACHE;

// Holds the cache exclusively while one lookup and match run.
class CacheBorrow {
 public:
  CacheBorrow() {
    if (MATCHER_CACHE.borrowed) fatal("MATCHER_CACHE already borrowed: nested key match");
    MATCHER_CACHE.borrowed = true;
  }
  ~CacheBorrow() { MATCHER_CACHE.borrowed = false; }
  CacheBorrow(const CacheBorrow&) = delete;
  CacheBorrow& operator=(const CacheBorrow&) = delete;
};

// Tokenises the body of a "^...*" form into byte sets; nothing when the form
// uses anything beyond '.', literals, escapes and plain classes.
std::optional<Matcher::Sets> compile_sets(std::string_view form) {
  if (form.size() < 3 || form.front() != '^' || !form.ends_with(".*")) return std::nullopt;
  for (char c : form)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::string_view body = form.substr(1, form.size() - 3);
  Matcher::Sets sets;
  sets.reserve(body.size());
  auto byte = [&](size_t i) { return static_cast<uint8_t>(body[i]); };
  for (size_t i = 0; i < body.size();) {
    Matcher::ByteSet set;
    char c = body[i];
    if (c == '.') {
      for (int b = 0; b < 256; ++b)
        if (b != '\n') set.add(static_cast<uint8_t>(b));
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      set.add(byte(i + 1));
      i += 2;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < body.size() && body[j] == '^') return std::nullopt;
      bool closed = false;
      while (j < body.size()) {
        char m = body[j];
        if (m == ']') {
          closed = true;
          break;
        }
        if (m == '[' || m == '\\') return std::nullopt;
        if (j + 2 < body.size() && body[j + 1] == '-' && body[j + 2] != ']') {
          uint8_t lo = byte(j), hi = byte(j + 2);
          if (lo > hi || hi == '[' || hi == '\\') return std::nullopt;
          for (int b = lo; b <= hi; ++b) set.add(static_cast<uint8_t>(b));
          j += 3;
        } else {
          set.add(byte(j));
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      i = j + 1;
    } else if (std::string_view("()*+$?]^{|}").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      set.add(byte(i));
      ++i;
    }
    sets.push_back(set);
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
  try {
    return Matcher(Regex(std::regex(form.begin(), form.end(), std::regex::ECMAScript)));
  } catch (const std::regex_error&) {
    return Matcher(Regex());
  }
}

bool Matcher::is_match(std::string_view vin_key) const {
  if (const Sets* sets = std::get_if<Sets>(&form_)) {
    if (vin_key.size() < sets->size()) return false;
    for (size_t i = 0; i < sets->size(); ++i)
      if (!(*sets)[i].has(static_cast<uint8_t>(vin_key[i]))) return false;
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

bool key_matches(const Db& db, const ArchivedPattern& pattern, std::string_view vin_key) {
  if (!flag(pattern.has_class)) return plain_match(db.str(pattern.keys), vin_key);
  CacheBorrow borrow;
  MatcherCache& cache = MATCHER_CACHE;
  if (cache.archive != db.serial()) {
    cache.matchers.clear();
    cache.archive = db.serial();
  }
  auto it = cache.matchers.find(pattern.regex);
  if (it == cache.matchers.end())
    it = cache.matchers.emplace(pattern.regex, Matcher::compile(db.str(pattern.regex))).first;
  return it->second.is_match(vin_key);
}

}  // namespace tessarik

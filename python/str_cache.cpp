// The str caches of the dict builders. Module layer (the CPython bindings of
// _tessarik).
#include "str_cache.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tessarik::py {

namespace {

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Picks a slot from the length and up to 24 bytes (the first, middle and last
// eight): enough to tell apart the texts of a decode, and cheap however long
// the text. Equality is decided by comparing all bytes.
uint64_t sample_hash(std::string_view s) {
  const size_t n = s.size();
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  if (n >= 8) {
    h ^= load8(s.data());
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull ^ load8(s.data() + n - 8);
    if (n > 16) h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull ^ load8(s.data() + n / 2 - 4);
  } else if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, s.data(), n);
    h ^= v;
  }
  return (h ^ (h >> 31)) * 0x94D049BB133111EBull;
}

// UTF-8 bytes of a str: its own data when it is ASCII, else the UTF-8 copy
// the str keeps once asked for it.
std::string_view utf8_of(PyObject* s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return {static_cast<const char*>(PyUnicode_DATA(s)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
  }
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s, &n);
  if (u == nullptr) throw PyErrorSet{};
  return {u, static_cast<size_t>(n)};
}

// Direct-mapped: each text has one slot, so a lookup is one probe. Most
// values that occur once (a rare make's model, a list of possible
// characters) must not push out the ones that recur: a text takes an empty
// slot at once, but a taken one only when it misses there twice in a row and
// the slot's hits have been worn down, one per miss.
template <size_t kBits>
class StrCache {
 public:
  Ref get(std::string_view s) {
    if (s.size() > kMaxSize) return new_str(s);
    const uint64_t hash = sample_hash(s);
    Slot& slot = slots_[hash >> (64 - kBits)];
    if (slot.str != nullptr && slot.size == s.size() &&
        std::memcmp(slot.bytes, s.data(), s.size()) == 0) {
      if (slot.hits < kMaxHits) ++slot.hits;
      return Ref::borrow(slot.str);
    }
    Ref made = new_str(s);
    const auto seen = static_cast<uint32_t>(hash) | 1;  // 0 means none
    if (slot.str != nullptr && (slot.hits > 0 || slot.missed != seen)) {
      if (slot.hits > 0) --slot.hits;
      slot.missed = seen;
      return made;
    }
    const std::string_view bytes = utf8_of(made.get());
    Py_XDECREF(slot.str);
    slot = {bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0,
            Ref::borrow(made.get()).release()};
    return made;
  }

 private:
  static constexpr uint32_t kMaxHits = 64;
  static constexpr size_t kMaxSize = 4096;  // longer texts are rare; made fresh
  struct Slot {
    const char* bytes = nullptr;  // the str's own UTF-8
    uint32_t size = 0;
    uint32_t hits = 0;
    uint32_t missed = 0;  // low bits of the hash of the text that last missed
    PyObject* str = nullptr;
  };
  std::array<Slot, size_t{1} << kBits> slots_{};
};

Ref interned_str(std::string_view s) {
  PyObject* p = new_str(s).release();
  PyUnicode_InternInPlace(&p);
  return Ref(p);
}

// Open addressing by the text's address: a lookup reads no byte of the text,
// so only texts that stay where they are, unchanged, for the rest of the
// process may come here. The table never evicts: a text that finds no slot
// within kMaxProbes goes to `Miss` each time.
template <size_t kBits, Ref (*Make)(std::string_view), Ref (*Miss)(std::string_view)>
class AddressCache {
 public:
  Ref get(std::string_view s) {
    const auto at = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s.data()));
    size_t i = static_cast<size_t>((at * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    for (size_t probe = 0; probe < kMaxProbes; ++probe, i = (i + 1) % kSlots) {
      Slot& slot = slots_[i];
      if (slot.at == s.data() && slot.size == s.size() && slot.str != nullptr)
        return Ref::borrow(slot.str);
      if (slot.str == nullptr) {
        Ref made = Make(s);
        slot = {s.data(), s.size(), Ref::borrow(made.get()).release()};
        return made;
      }
    }
    return Miss(s);
  }

 private:
  static constexpr size_t kSlots = size_t{1} << kBits, kMaxProbes = 8;
  struct Slot {
    const char* at = nullptr;
    size_t size = 0;
    PyObject* str = nullptr;
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

// Process-wide and never destroyed, like the interned keys: threads may still
// build dicts while the interpreter shuts down.
Ref recurring_str(std::string_view s) {
  static auto* cache = new StrCache<13>();
  return cache->get(s);
}

// An element name per slot, a few hundred at most.
Ref recurring_key(std::string_view s) {
  static auto* cache = new AddressCache<10, interned_str, interned_str>();
  return cache->get(s);
}

// The archive's texts that values borrow run to the tens of thousands in a
// full release: those that find no slot go to the content cache.
Ref lasting_str(std::string_view s) {
  static auto* cache = new AddressCache<13, recurring_str, recurring_str>();
  return cache->get(s);
}

}  // namespace tessarik::py

// Text: a string that is either borrowed (a fixed label or an archive text,
// both of which live for the whole process) or owned. Base layer.
//
// Decoding produces dozens of values per VIN, most of them texts that already
// sit in the archive (lookup names, pattern attributes, keys); borrowing them
// instead of copying keeps the per-VIN cost down. Both forms read the same.
//
// Items carry four texts and are built, moved and dropped by the dozen per
// pass, so a Text is kept to 32 bytes: an owned text of up to kInline bytes
// (ids, years, VINs) sits inside the object, a longer one on the heap, shared
// by its copies (texts never change, and the correction texts are stored
// twice per item).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/byte_scan.h"

namespace tessarik {

class Text {
 public:
  static constexpr size_t kInline = 19;

  Text() = default;
  // Owned: a copy of `s`.
  Text(const std::string& s) { own(s); }  // NOLINT: implicit by design
  static Text owned(std::string_view s) {
    Text t;
    t.own(s);
    return t;
  }
  // Borrowed: the caller guarantees `s` lives for the rest of the process.
  static Text borrowed(std::string_view s) {
    Text t;
    t.set_far(s.data(), s.size(), Form::kBorrowed);
    return t;
  }

  Text(const Text& o) { copy_from(o); }
  Text(Text&& o) noexcept { steal_from(o); }
  Text& operator=(const Text& o) {
    if (this != &o) {
      drop();
      copy_from(o);
    }
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      drop();
      steal_from(o);
    }
    return *this;
  }
  ~Text() { drop(); }

  std::string_view view() const { return {f_.data, f_.size}; }
  bool empty() const { return f_.size == 0; }
  size_t size() const { return f_.size; }
  bool is_owned() const { return f_.form != Form::kBorrowed; }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

 private:
  enum class Form : uint8_t { kBorrowed, kInline, kHeap };

  void set_far(const char* data, size_t size, Form form) {
    f_.data = size == 0 ? kEmpty : data;
    f_.size = static_cast<uint32_t>(size);
    f_.form = form;
  }
  void own(std::string_view s) {
    if (s.size() > UINT32_MAX) throw std::length_error("a text longer than 4 GiB");
    if (s.size() <= kInline) {
      copy_short(f_.bytes, s.data(), s.size());
      f_.data = f_.bytes;
      f_.size = static_cast<uint32_t>(s.size());
      f_.form = Form::kInline;
      return;
    }
    char* block = new char[kHeader + s.size()];
    new (block) Refs(1);
    std::memcpy(block + kHeader, s.data(), s.size());
    set_far(block + kHeader, s.size(), Form::kHeap);
  }
  // Both copies and moves take every field whatever the form (the block is
  // copied whole in a few fixed-size moves), then mend the two forms that
  // need it: cheaper than a branch per form for the texts that items copy
  // and move by the dozen.
  void copy_from(const Text& o) {
    std::memcpy(&f_, &o.f_, sizeof(Fields));
    if (f_.form == Form::kInline) {
      f_.data = f_.bytes;
    } else if (f_.form == Form::kHeap) {
      // Copies may be dropped on other threads than the one that made them.
      refs(f_.data).fetch_add(1, std::memory_order_relaxed);
    }
  }
  void steal_from(Text& o) {
    std::memcpy(&f_, &o.f_, sizeof(Fields));
    if (f_.form == Form::kInline) {
      f_.data = f_.bytes;
    } else if (f_.form == Form::kHeap) {
      o.set_far(kEmpty, 0, Form::kBorrowed);
    }
  }
  // Lets go of a heap text's block; the fields are left as they were.
  void drop() {
    if (f_.form == Form::kHeap && refs(f_.data).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      char* block = const_cast<char*>(f_.data) - kHeader;
      refs(f_.data).~Refs();
      delete[] block;
    }
  }

  // A heap text's bytes follow its count of holders.
  using Refs = std::atomic<uint32_t>;
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static_assert(sizeof(Refs) <= kHeader);
  static Refs& refs(const char* data) {
    return *std::launder(reinterpret_cast<Refs*>(const_cast<char*>(data) - kHeader));
  }

  static constexpr const char* kEmpty = "";

  // One trivially copyable block, so that copies and moves take it whole.
  // The inline bytes are left unset until a text is stored there.
  struct Fields {
    const char* data = kEmpty;
    uint32_t size = 0;
    Form form = Form::kBorrowed;
    char bytes[kInline];
  };
  static_assert(std::is_trivially_copyable_v<Fields>);
  Fields f_;
};

static_assert(sizeof(Text) == 32);

}  // namespace tessarik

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
      release();
      copy_from(o);
    }
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      release();
      steal_from(o);
    }
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool is_owned() const { return form_ != Form::kBorrowed; }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

 private:
  enum class Form : uint8_t { kBorrowed, kInline, kHeap };

  void set_far(const char* data, size_t size, Form form) {
    data_ = size == 0 ? kEmpty : data;
    size_ = static_cast<uint32_t>(size);
    form_ = form;
  }
  void own(std::string_view s) {
    if (s.size() > UINT32_MAX) throw std::length_error("a text longer than 4 GiB");
    if (s.size() <= kInline) {
      copy_short(inline_, s.data(), s.size());
      data_ = inline_;
      size_ = static_cast<uint32_t>(s.size());
      form_ = Form::kInline;
      return;
    }
    char* block = new char[kHeader + s.size()];
    new (block) Refs(1);
    std::memcpy(block + kHeader, s.data(), s.size());
    set_far(block + kHeader, s.size(), Form::kHeap);
  }
  void copy_from(const Text& o) {
    switch (o.form_) {
      case Form::kBorrowed:
        set_far(o.data_, o.size_, Form::kBorrowed);
        return;
      case Form::kInline:
        own(o.view());
        return;
      case Form::kHeap:
        // Copies may be dropped on other threads than the one that made them.
        refs(o.data_).fetch_add(1, std::memory_order_relaxed);
        set_far(o.data_, o.size_, Form::kHeap);
        return;
    }
  }
  void steal_from(Text& o) {
    switch (o.form_) {
      case Form::kBorrowed:
        set_far(o.data_, o.size_, Form::kBorrowed);
        return;
      case Form::kInline:
        // The whole buffer: a fixed size copies in a few moves.
        std::memcpy(inline_, o.inline_, kInline);
        data_ = inline_;
        size_ = o.size_;
        form_ = Form::kInline;
        return;
      case Form::kHeap:
        set_far(o.data_, o.size_, Form::kHeap);
        o.set_far(kEmpty, 0, Form::kBorrowed);
        return;
    }
  }
  void release() {
    if (form_ == Form::kHeap && refs(data_).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      char* block = const_cast<char*>(data_) - kHeader;
      refs(data_).~Refs();
      delete[] block;
    }
    set_far(kEmpty, 0, Form::kBorrowed);
  }

  // Copies `n` <= kInline bytes with a few fixed-size moves that may overlap
  // (a call to memcpy with a variable size costs more than the copy).
  static void copy_short(char* to, const char* from, size_t n) {
    if (n >= 8) {
      if (n > 16) std::memcpy(to + 8, from + 8, 8);
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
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

  const char* data_ = kEmpty;
  uint32_t size_ = 0;
  Form form_ = Form::kBorrowed;
  char inline_[kInline];
};

static_assert(sizeof(Text) == 32);

}  // namespace tessarik

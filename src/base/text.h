// Text: a string that is either borrowed (a fixed label or an archive text,
// both of which live for the whole process) or owned. Base layer.
//
// Decoding produces dozens of values per VIN, most of them texts that already
// sit in the archive (lookup names, pattern attributes, keys); borrowing them
// instead of copying keeps the per-VIN cost down. Both forms read the same.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tessarik {

class Text {
 public:
  Text() = default;
  // Owned.
  Text(std::string s) : owned_(std::move(s)), is_owned_(true) {}  // NOLINT: implicit by design
  // Borrowed: the caller guarantees `s` lives for the rest of the process.
  static Text borrowed(std::string_view s) {
    Text t;
    t.view_ = s;
    return t;
  }

  // Copies and moves touch the owned string only when there is one: most
  // texts are borrowed, and items are moved around a lot.
  Text(const Text& o) : view_(o.view_), is_owned_(o.is_owned_) {
    if (is_owned_) owned_ = o.owned_;
  }
  Text(Text&& o) noexcept : view_(o.view_), is_owned_(o.is_owned_) {
    if (is_owned_) owned_ = std::move(o.owned_);
  }
  Text& operator=(const Text& o) {
    if (this != &o) assign(o.view_, o.is_owned_, o.owned_);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) assign(o.view_, o.is_owned_, std::move(o.owned_));
    return *this;
  }
  ~Text() = default;

  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  bool empty() const { return view().empty(); }
  size_t size() const { return view().size(); }
  bool is_owned() const { return is_owned_; }
  // An owned copy (moved out when already owned).
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

 private:
  template <class S>
  void assign(std::string_view view, bool is_owned, S&& owned) {
    view_ = view;
    is_owned_ = is_owned;
    if (is_owned_) {
      owned_ = std::forward<S>(owned);
    } else {
      owned_.clear();
    }
  }

  std::string owned_;
  std::string_view view_;
  bool is_owned_ = false;
};

}  // namespace tessarik

// TextStore: owned texts in large blocks that never move, so views into
// them stay valid until the store dies. Base layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tessarik {

// Owned value texts of one batch (computed values, not archive texts).
// Blocks never move, so views into them stay valid until the store dies.
class TextStore {
 public:
  std::string_view copy(std::string_view s);
  // Adopts another store's blocks (a worker's, once its rows are done).
  void absorb(TextStore&& other);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tessarik

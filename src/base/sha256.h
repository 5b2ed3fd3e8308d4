// SHA-256, streamed: an archive file's digest is checked while the file is
// read, at the speed of the CPU's SHA instructions where it has them.
// Base layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessarik {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  void update(std::span<const std::byte> data);
  Digest finish();

 private:
  void blocks(const uint8_t* data, size_t count);

  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t pending_[64];
  size_t pending_bytes_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace tessarik

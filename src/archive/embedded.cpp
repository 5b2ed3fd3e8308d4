// The process-wide archive image: the embedded bytes, or the file that
// TESSARIK_ARCHIVE names. Archive layer.
#include "archive/db.h"

extern "C" const std::byte tessarik_archive_begin[];
extern "C" const std::byte tessarik_archive_end[];

namespace tessarik {

std::span<const std::byte> embedded_image() {
  return {tessarik_archive_begin, static_cast<size_t>(tessarik_archive_end - tessarik_archive_begin)};
}

}  // namespace tessarik

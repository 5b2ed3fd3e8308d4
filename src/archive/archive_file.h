// An archive chosen at run time: the file named by TESSARIK_ARCHIVE,
// memory-mapped read-only and checked once before any row is read.
// Archive layer.
//
// The embedded image is trusted (the build made it); a file is not, so its
// container is verified when it is opened: magic, format number, size, the
// root record, every vector inside the body and aligned for its rows, the
// string pool's boundaries, and every string reference of every row. Ids
// that refer to other rows are not checked: a missing row is an empty
// lookup, as it is in any archive.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessarik {

inline constexpr char kArchiveEnv[] = "TESSARIK_ARCHIVE";

// A run-time archive that cannot be used. Io: the file cannot be opened or
// read (errno in `error_number`); Invalid: it is not an archive or is corrupt.
class ArchiveError : public std::runtime_error {
 public:
  enum class Kind { Io, Invalid };
  ArchiveError(Kind kind, std::string path, const std::string& message, int error_number = 0)
      : std::runtime_error(message), kind(kind), path(std::move(path)), error_number(error_number) {}

  Kind kind;
  std::string path;
  int error_number;
};

// What is wrong with `image` as an archive, or nothing when it is sound.
std::optional<std::string> archive_problem(std::span<const std::byte> image);

// The file at `path`, mapped read-only for the life of the process and
// checked with archive_problem; throws ArchiveError.
std::span<const std::byte> map_archive_file(const std::string& path);

// The image the process-wide Db views: the file named by TESSARIK_ARCHIVE
// when it is set and not empty, else the embedded one.
std::span<const std::byte> process_image();

}  // namespace tessarik

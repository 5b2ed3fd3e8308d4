// An archive chosen at run time: the file named by TESSARIK_ARCHIVE, read
// once into private memory and checked before any row is read. Archive layer.
//
// The embedded image is trusted (the build made it); a file is not, so it is
// verified when it is opened: magic, format number, size, the SHA-256 of the
// body against the header's digest (unless that is all zero), the root
// record, every vector inside the body and aligned for its rows, the string
// pool's boundaries, every string reference of every row, and the order of
// every table that lookups bisect or indexes size themselves by. Ids that
// refer to other rows are not checked: a missing row is an empty lookup, as
// it is in any archive.
//
// The file is read, not mapped: replacing or truncating it while a process
// decodes leaves that process with what it opened (at the cost of the
// archive's size in memory per process).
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

// The file at `path`, read into memory kept for the life of the process,
// its digest and archive_problem checked; throws ArchiveError.
std::span<const std::byte> read_archive_file(const std::string& path);

// The image the process-wide Db views: the file named by TESSARIK_ARCHIVE
// when it is set and not empty, else the embedded one.
std::span<const std::byte> process_image();

}  // namespace tessarik

// File-system steps shared by the Parquet source, the Parquet output and the
// Python module's destination checks: which entries of a directory are
// Parquet files, and an output file that replaces its destination only once
// it is complete. Base layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessarik {

// "a.parquet" has the extension "parquet"; ".parquet" (a hidden name) has none.
bool has_parquet_extension(std::string_view name);

// The names of the *.parquet entries of a directory, in listing order.
// Returns 0, or the errno of the failed open or read: a listing cut short
// must not pass for the whole directory.
int parquet_entries(const std::string& dir, std::vector<std::string>& names);

// An output file that never leaves a partial file under the destination
// name. A regular destination (or a new one) is written under a hidden
// temporary name in the same directory, created with the mode a new file
// gets (0666 less the umask), and renamed over the destination by commit();
// until then an existing destination stays untouched, and a destruction
// without commit removes the temporary file. A symbolic link has its final
// target replaced and stays a link. A destination that exists and is not a
// regular file (a FIFO, /dev/stdout on a pipe) cannot be replaced and is
// written directly, as is one reached through a link whose text does not
// name it (a /proc descriptor link).
class StagedOutput {
 public:
  // Throws std::system_error when the file cannot be created.
  explicit StagedOutput(const std::string& destination);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // The open descriptor; whoever takes it closes it.
  int take_fd();
  // Puts the written file in place; call after the file is closed. Throws
  // std::system_error when the rename fails (the temporary file is removed).
  void commit();

  // The temporary file, or the destination when it is written directly.
  const std::string& path() const { return path_; }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool staged_ = false;
};

}  // namespace tessarik

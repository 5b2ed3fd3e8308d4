// Loading archives from files for tests: fixture archives built by the
// archive builder from tests/fixtures/*.sql, read into a 16-byte aligned
// buffer that lives as long as the Db over it.
#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "archive/db.h"

namespace tessarik::testing {

struct AlignedDelete {
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{16}); }
};

class ArchiveFile {
 public:
  // Reads the file fully; throws std::runtime_error when it cannot.
  explicit ArchiveFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open archive " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_ = bytes.size();
    data_.reset(static_cast<std::byte*>(::operator new[](size_ == 0 ? 1 : size_, std::align_val_t{16})));
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::span<const std::byte> bytes() const { return {data_.get(), size_}; }
  std::span<std::byte> mutable_bytes() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[], AlignedDelete> data_;
  size_t size_ = 0;
};

inline std::string fixture_path(const std::string& name) {
  return std::string(TESSARIK_FIXTURE_DIR) + "/" + name + ".tessarik";
}

// A fixture archive and a Db over it.
class Fixture {
 public:
  explicit Fixture(const std::string& name) : file_(fixture_path(name)), db_(file_.bytes()) {}
  const Db& db() const { return db_; }

 private:
  ArchiveFile file_;
  Db db_;
};

}  // namespace tessarik::testing

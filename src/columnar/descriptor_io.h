// Arrow streams over plain file descriptors, for the columnar library's
// files and pipes. Columnar layer.
//
// Neither ever seeks or asks for a size, so standard input and output, a
// pipe or a FIFO work as well as a file (Arrow's own file streams ask for
// the position or size at open, which a pipe refuses).
#pragma once

#include <arrow/io/buffered.h>
#include <arrow/io/interfaces.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace tessarik {

// Writes everything to the descriptor, which it owns.
class DescriptorStream final : public arrow::io::OutputStream {
 public:
  explicit DescriptorStream(int fd) : fd_(fd) {}
  ~DescriptorStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  arrow::Status Close() override {
    if (fd_ < 0) return arrow::Status::OK();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return arrow::Status::IOError(std::system_category().message(errno));
    return arrow::Status::OK();
  }
  bool closed() const override { return fd_ < 0; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (fd_ < 0) return arrow::Status::Invalid("writing to a closed file");
    auto* at = static_cast<const char*>(data);
    while (nbytes > 0) {
      const ssize_t n = ::write(fd_, at, static_cast<size_t>(nbytes));
      if (n < 0) {
        if (errno == EINTR) continue;
        return arrow::Status::IOError(std::system_category().message(errno));
      }
      at += n;
      nbytes -= n;
      position_ += n;
    }
    return arrow::Status::OK();
  }
  using arrow::io::OutputStream::Write;

 private:
  int fd_;
  int64_t position_ = 0;
};

// Reads the descriptor front to back, counting the bytes it has read (which
// another thread may look at, for a progress display). Owns the descriptor.
class DescriptorInput final : public arrow::io::InputStream {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}
  ~DescriptorInput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  arrow::Status Close() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return arrow::Status::OK();
  }
  bool closed() const override { return fd_ < 0; }
  arrow::Result<int64_t> Tell() const override { return read_.load(std::memory_order_relaxed); }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    if (fd_ < 0) return arrow::Status::Invalid("reading a closed file");
    auto* at = static_cast<char*>(out);
    int64_t got = 0;
    // Short reads are normal on a pipe; only 0 is the end.
    while (got < nbytes) {
      const ssize_t n = ::read(fd_, at + got, static_cast<size_t>(nbytes - got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return arrow::Status::IOError(std::system_category().message(errno));
      }
      if (n == 0) break;
      got += n;
      read_.fetch_add(n, std::memory_order_relaxed);
    }
    return got;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(nbytes));
    ARROW_ASSIGN_OR_RAISE(const int64_t got, Read(nbytes, buffer->mutable_data()));
    ARROW_RETURN_NOT_OK(buffer->Resize(got, /*shrink_to_fit=*/false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

  // Bytes read so far; safe from any thread.
  int64_t bytes_read() const { return read_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::atomic<int64_t> read_{0};
};

// Up to `n` bytes from the front of a buffered stream, without consuming
// them: as many as the stream holds when it is shorter. A pipe delivers in
// pieces, so this asks again until the stream stops growing (its end).
inline arrow::Result<std::string_view> peek_front(arrow::io::BufferedInputStream& in, int64_t n) {
  std::string_view got;
  int64_t before = -1;
  while (static_cast<int64_t>(got.size()) < n && static_cast<int64_t>(got.size()) != before) {
    before = static_cast<int64_t>(got.size());
    ARROW_ASSIGN_OR_RAISE(got, in.Peek(n));
  }
  return got;
}

}  // namespace tessarik

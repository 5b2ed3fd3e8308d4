// Directory listings of Parquet files and staged output files. Base layer.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

namespace tessarik {

namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(int error) { throw std::system_error(error, std::system_category()); }

// The name of the file a write through `path` lands in: symbolic links
// followed to their final target, which need not exist yet.
std::string final_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) fail(errno);
    if (static_cast<size_t>(n) >= link.size()) fail(ENAMETOOLONG);  // changed under us
    link.resize(static_cast<size_t>(n));
    path = !link.empty() && link.front() == '/' ? link : parent_of(path) + "/" + link;
  }
  fail(ELOOP);
}

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool has_parquet_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "parquet";
}

int parquet_entries(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  int error = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (has_parquet_extension(name)) names.emplace_back(name);
  }
  ::closedir(d);
  return error;
}

StagedOutput::StagedOutput(const std::string& destination) {
  struct stat st;
  const bool exists = ::stat(destination.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    target_ = final_target(destination);
    // A link whose text does not name the file (a /proc descriptor link to
    // a deleted file) cannot be replaced by name.
    if (!same_file(st, target_)) target_.clear();
  } else if (!exists) {
    target_ = final_target(destination);
  }
  if (target_.empty()) {
    path_ = destination;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(errno);
    return;
  }
  // Hidden, so that a directory reader does not take it for data; O_EXCL
  // with mode 0666 lets the kernel apply the umask as for any new file.
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  const std::string prefix = parent_of(target_) + "/." + base_of(target_) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
            std::to_string(random()) + ".tmp";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      staged_ = true;
      return;
    }
    if (errno != EEXIST) fail(errno);
  }
  fail(EEXIST);
}

StagedOutput::~StagedOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (staged_) ::unlink(path_.c_str());
}

int StagedOutput::take_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void StagedOutput::commit() {
  if (!staged_) return;
  if (::rename(path_.c_str(), target_.c_str()) != 0) fail(errno);
  staged_ = false;
}

}  // namespace tessarik

// Reading, hashing and checking an archive file named at run time.
// Archive layer.
#include "archive/archive_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "archive/db.h"
#include "base/byte_scan.h"
#include "base/sha256.h"

namespace tessarik {
namespace {

constexpr char kMagic[8] = {'T', 'E', 'S', 'S', 'A', 'R', 'I', 'K'};
// Element ids index a per-archive array (Db::element_index); vPIC's run to a
// few hundred, and a corrupt id must not make that array gigabytes long.
constexpr int32_t kMaxElementId = 65535;

// Whether `s` is UTF-8 as Python reads it (no overlong forms, surrogates or
// code points past U+10FFFF): every text of an archive becomes a str.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (is_ascii_word(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

template <class T>
T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Checks one archive and says what is wrong with it.
class Checker {
 public:
  // Checker only views the image and copies nothing, so the bytes must outlive the Checker;
  // archive_problem builds one, runs it once and drops it.
  explicit Checker(std::span<const std::byte> image) : image_(image) {}

  // Checks go from cheapest to deepest, and each later step reads only what an earlier step has
  // bounded. Size, magic and format come first, then the root record, the two string vectors, the
  // pool, every table's place and string ids, and last the sort orders. The first problem found is
  // returned, and nothing is returned for a sound image.
  std::optional<std::string> run() {
    const size_t size = image_.size();
    if (size < kHeaderSize + sizeof(ArchivedRoot))
      return "not a tessarik archive (" + std::to_string(size) + " bytes, too short for a header and root record)";
    if (std::memcmp(image_.data(), kMagic, sizeof kMagic) != 0)
      return std::string("not a tessarik archive (the file does not start with TESSARIK)");
    const uint32_t format = load<uint32_t>(image_.data() + 8);
    if (format != kArchiveFormat)
      return "archive format " + std::to_string(format) + ", but this module reads format " +
             std::to_string(kArchiveFormat);
    // The root record is the last sizeof(ArchivedRoot) bytes, so its start is also the end of the
    // body, and vector() holds every vector to end at or before it.
    root_at_ = size - sizeof(ArchivedRoot);
    if (root_at_ % 8 != 0) return corrupt("its size is not a multiple of 8 bytes (truncated?)");

    // Reading the root in place relies on the size check above and on root_at_ being a multiple of
    // 8.
    const auto& r = *reinterpret_cast<const ArchivedRoot*>(image_.data() + root_at_);
    // The two pool vectors are checked before string_pool, which views them and reads offsets and
    // bytes without bounds of its own.
    if (auto p = vector("string_bytes", r.string_bytes, 1, 1)) return p;
    if (auto p = vector("string_offsets", r.string_offsets, 4, 4)) return p;
    if (auto p = string_pool(r)) return p;
    // Each assignment in the || chain yields a truthy optional on failure, so evaluation stops at
    // the first table with a problem, and p holds that problem.
    std::optional<std::string> p;
    (p = rows<ArchivedWmi>("wmis", r.wmis, [&](const ArchivedWmi& w) { return sid(w.code); })) ||
        (p = rows<ArchivedWmiSchema>("wmi_schemas", r.wmi_schemas)) ||
        (p = rows<ArchivedVinSchema>("vin_schemas", r.vin_schemas)) ||
        (p = rows<ArchivedPattern>("patterns", r.patterns,
                                   [&](const ArchivedPattern& x) {
                                     return sid(x.keys) && sid(x.regex) && sid(x.attribute_id);
                                   })) ||
        (p = rows<ArchivedElement>("elements", r.elements, [&](const ArchivedElement& e) {
           return e.id >= 0 && e.id <= kMaxElementId && sid(e.name) && sid(e.code) && sid(e.group_name) &&
                  sid(e.data_type) && sid(e.decode);
         })) ||
        (p = rows<ArchivedMakeModel>("make_models", r.make_models)) ||
        (p = rows<ArchivedWmiMake>("wmi_makes", r.wmi_makes)) ||
        (p = rows<ArchivedEngineModel>("engine_models", r.engine_models,
                                       [&](const ArchivedEngineModel& x) { return sid(x.name); })) ||
        (p = rows<ArchivedEnginePattern>("engine_patterns", r.engine_patterns,
                                         [&](const ArchivedEnginePattern& x) { return sid(x.attribute_id); })) ||
        (p = rows<ArchivedDefaultValue>("defaults", r.defaults,
                                        [&](const ArchivedDefaultValue& x) { return sid(x.default_value); })) ||
        (p = rows<ArchivedVinException>("vin_exceptions", r.vin_exceptions,
                                        [&](const ArchivedVinException& x) { return sid(x.vin); })) ||
        (p = rows<ArchivedConversion>("conversions", r.conversions,
                                      [&](const ArchivedConversion& x) { return sid(x.formula); })) ||
        (p = rows<ArchivedLookupRow>("lookups", r.lookups, [&](const ArchivedLookupRow& x) { return sid(x.name); })) ||
        (p = cover_vins(r.cover_vins)) || (p = rows<ArchivedVSpecSchema>("vspec_schemas", r.vspec_schemas)) ||
        (p = rows<ArchivedVSpecSchemaPattern>("vspec_schema_patterns", r.vspec_schema_patterns)) ||
        (p = rows<ArchivedVSpecPattern>("vspec_patterns", r.vspec_patterns,
                                        [&](const ArchivedVSpecPattern& x) { return sid(x.attribute_id); })) ||
        (p = rows<ArchivedVSpecSchemaModel>("vspec_schema_models", r.vspec_schema_models)) ||
        (p = rows<ArchivedVSpecSchemaYear>("vspec_schema_years", r.vspec_schema_years));
    if (p) return p;
    // Orders are checked only after every row's string ids have passed sid, because the text()
    // keys in orders() index the pool by those ids.
    return orders(r);
  }

 private:
  // Every structural failure message begins this way; read_archive_file adds the same text to its
  // own digest and shrink failures.
  static std::string corrupt(const std::string& what) { return "corrupt archive: " + what; }

  // The vector lies in the body (between the header and the root record)
  // and starts aligned for its rows.
  std::optional<std::string> vector(const char* name, const ArchivedVec& v, size_t row_bytes, size_t align) {
    // An empty vector passes whatever its offset holds, and view() gives it an empty span without
    // reading the offset.
    if (v.count == 0) return std::nullopt;
    const auto field = reinterpret_cast<const std::byte*>(&v) - image_.data();
    // Offsets are relative to the vector field's own position in the image. For example, a field
    // at byte 1000 with offset -200 places the rows at byte 800.
    const int64_t start = static_cast<int64_t>(field) + v.offset;
    // The count is widened to 64 bits before multiplying, so a huge count times the row size
    // cannot wrap and slip past the end check.
    const uint64_t bytes = uint64_t{v.count} * row_bytes;
    // The rows must start at or after the header and end at or before the root record.
    if (start < static_cast<int64_t>(kHeaderSize) || static_cast<uint64_t>(start) + bytes > root_at_)
      return corrupt(std::string("vector ") + name + " (" + std::to_string(v.count) + " rows at byte " +
                     std::to_string(start) + ") lies outside the file's body");
    if (start % static_cast<int64_t>(align) != 0)
      return corrupt(std::string("vector ") + name + " at byte " + std::to_string(start) + " is not " +
                     std::to_string(align) + "-byte aligned");
    return std::nullopt;
  }

  template <class T>
  std::span<const T> view(const ArchivedVec& v) const {
    // view() does no checking of its own. Callers use it only on vectors that vector() or
    // string_pool has already accepted.
    if (v.count == 0) return {};
    const auto field = reinterpret_cast<const std::byte*>(&v) - image_.data();
    return {reinterpret_cast<const T*>(image_.data() + field + v.offset), v.count};
  }

  // Boundaries ascending from 0 and within the text bytes.
  std::optional<std::string> string_pool(const ArchivedRoot& r) {
    const auto offsets = view<uint32_t>(r.string_offsets);
    // n boundaries delimit n-1 strings. With no boundaries the pool has 0 strings, so any row that
    // refers to a string fails sid.
    strings_ = offsets.empty() ? 0 : offsets.size() - 1;
    uint32_t previous = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      // Boundaries must start at 0, never decrease and stay within the text bytes. For example,
      // {0, 3, 3, 5} over 5 bytes gives 3 strings, the second of them empty. A list starting {2,
      // ...} is rejected.
      if ((i == 0 && offsets[i] != 0) || offsets[i] < previous || offsets[i] > r.string_bytes.count)
        return corrupt("string pool boundary " + std::to_string(i) + " (" + std::to_string(offsets[i]) +
                       ") is out of order or past the " + std::to_string(r.string_bytes.count) + " text bytes");
      previous = offsets[i];
    }
    const auto bytes = view<char>(r.string_bytes);
    for (size_t i = 0; i < strings_; ++i) {
      // String i spans boundaries i to i+1. The loop above has already kept both inside
      // string_bytes.
      if (!valid_utf8(std::string_view(bytes.data() + offsets[i], offsets[i + 1] - offsets[i])))
        return corrupt("string " + std::to_string(i) + " of the pool is not valid UTF-8");
    }
    return std::nullopt;
  }

  // A string id is valid only below the pool's string count that string_pool computed. So sid is
  // meaningful only after string_pool has run.
  bool sid(uint32_t id) const { return id < strings_; }

  template <class T, class RowOk>
  std::optional<std::string> rows(const char* name, const ArchivedVec& v, RowOk row_ok) {
    // The row check runs only once the rows are known to lie in the body and to be aligned for T.
    if (auto p = vector(name, v, sizeof(T), alignof(T))) return p;
    const auto all = view<T>(v);
    for (size_t i = 0; i < all.size(); ++i) {
      if (!row_ok(all[i]))
        return corrupt(std::string(name) + " row " + std::to_string(i) +
                       " refers to a string or id outside its table (the pool has " + std::to_string(strings_) +
                       " strings)");
    }
    return std::nullopt;
  }

  template <class T>
  std::optional<std::string> rows(const char* name, const ArchivedVec& v) {
    return vector(name, v, sizeof(T), alignof(T));
  }

  // Out-of-line cover texts must lie in the file.
  std::optional<std::string> cover_vins(const ArchivedVec& v) {
    // Cover strings are 8-byte records checked at 4-byte alignment. Each is either stored inline
    // or points elsewhere in the file.
    if (auto p = vector("cover_vins", v, sizeof(ArchivedString), 4)) return p;
    const auto all = view<ArchivedString>(v);
    for (size_t i = 0; i < all.size(); ++i) {
      const uint8_t* p = all[i].bytes;
      std::string_view text;
      // A first byte without the top bits 10 marks inline text of up to 8 bytes, ending at the
      // first 0xFF padding byte or after all 8 bytes.
      if ((p[0] & 0xC0) != 0x80) {
        text = std::string_view(reinterpret_cast<const char*>(p), std::find(p, p + 8, 0xFF) - p);
      } else {
        const uint32_t w = load<uint32_t>(reinterpret_cast<const std::byte*>(p));
        const int32_t off = load<int32_t>(reinterpret_cast<const std::byte*>(p + 4));
        // The length is the low 6 bits of the word plus its bits from 8 upward, shifted by 6. For
        // example, w = 0x185 gives 5 | (1 << 6) = 69.
        const uint64_t len = (w & 0x3F) | (uint64_t{w >> 8} << 6);
        // The offset is relative to the record itself. The check below holds the text to the whole
        // file, not only to the body.
        const int64_t start = (reinterpret_cast<const std::byte*>(p) - image_.data()) + int64_t{off};
        if (start < 0 || static_cast<uint64_t>(start) + len > image_.size())
          return corrupt("cover_vins string " + std::to_string(i) + " lies outside the file");
        text = std::string_view(reinterpret_cast<const char*>(image_.data() + start), len);
      }
      if (!valid_utf8(text)) return corrupt("cover_vins string " + std::to_string(i) + " is not valid UTF-8");
    }
    return std::nullopt;
  }

  // The stored orders every lookup bisects and every index sizes itself by
  // (the lookup table's by-id slots span a table's first to last id, say):
  // a row out of order would make them read or write outside their arrays.
  std::optional<std::string> orders(const ArchivedRoot& r) const {
    std::optional<std::string> p;
    // text() indexes the pool without checks. It is called only on ids that rows() has already
    // passed through sid.
    const auto text = [&](uint32_t id) {
      const auto offsets = view<uint32_t>(r.string_offsets);
      const auto bytes = view<char>(r.string_bytes);
      return std::string_view(bytes.data() + offsets[id], offsets[id + 1] - offsets[id]);
    };
    (p = sorted<ArchivedWmi>("wmis", "code", r.wmis, [&](const auto& x) { return text(x.code); })) ||
        (p = sorted<ArchivedWmiSchema>("wmi_schemas", "wmi_id", r.wmi_schemas, [](const auto& x) { return x.wmi_id; })) ||
        (p = sorted<ArchivedVinSchema>("vin_schemas", "id", r.vin_schemas, [](const auto& x) { return x.id; })) ||
        (p = sorted<ArchivedPattern>("patterns", "vin_schema_id", r.patterns,
                                     [](const auto& x) { return x.vin_schema_id; })) ||
        (p = sorted<ArchivedElement>("elements", "id", r.elements, [](const auto& x) { return x.id; }, true)) ||
        (p = sorted<ArchivedMakeModel>("make_models", "model_id", r.make_models,
                                       [](const auto& x) { return x.model_id; })) ||
        (p = sorted<ArchivedWmiMake>("wmi_makes", "wmi_id", r.wmi_makes, [](const auto& x) { return x.wmi_id; })) ||
        (p = sorted<ArchivedEnginePattern>("engine_patterns", "engine_model_id", r.engine_patterns,
                                           [](const auto& x) { return x.engine_model_id; })) ||
        (p = sorted<ArchivedDefaultValue>("defaults", "vehicle_type_id", r.defaults,
                                          [](const auto& x) { return x.vehicle_type_id; })) ||
        (p = sorted<ArchivedVinException>("vin_exceptions", "vin", r.vin_exceptions,
                                          [&](const auto& x) { return text(x.vin); })) ||
        (p = sorted<ArchivedLookupRow>("lookups", "(table, id)", r.lookups,
                                       [](const auto& x) { return std::pair<uint16_t, int32_t>(x.table, x.id); })) ||
        (p = sorted<ArchivedVSpecSchema>("vspec_schemas", "make_id", r.vspec_schemas,
                                         [](const auto& x) { return x.make_id; })) ||
        (p = sorted<ArchivedVSpecSchemaPattern>("vspec_schema_patterns", "vspec_schema_id", r.vspec_schema_patterns,
                                                [](const auto& x) { return x.vspec_schema_id; })) ||
        (p = sorted<ArchivedVSpecPattern>("vspec_patterns", "vspec_schema_pattern_id", r.vspec_patterns,
                                          [](const auto& x) { return x.vspec_schema_pattern_id; })) ||
        (p = sorted<ArchivedVSpecSchemaModel>("vspec_schema_models", "vspec_schema_id", r.vspec_schema_models,
                                              [](const auto& x) { return x.vspec_schema_id; })) ||
        (p = sorted<ArchivedVSpecSchemaYear>("vspec_schema_years", "vspec_schema_id", r.vspec_schema_years,
                                             [](const auto& x) { return x.vspec_schema_id; }));
    return p;
  }

  // Rows in ascending order of `key` (strictly ascending when `unique`).
  template <class T, class Key>
  std::optional<std::string> sorted(const char* name, const char* key_name, const ArchivedVec& v, Key key,
                                    bool unique = false) const {
    const auto all = view<T>(v);
    for (size_t i = 1; i < all.size(); ++i) {
      // Only neighbours are compared, which suffices for ascending order. Keys 3, 3 pass unless
      // unique is set, and 4, 3 always fail.
      const auto a = key(all[i - 1]), b = key(all[i]);
      if (b < a || (unique && !(a < b)))
        return corrupt(std::string(name) + " row " + std::to_string(i) + " is out of order (the table is sorted by " +
                       key_name + (unique ? ", each once)" : ")"));
    }
    return std::nullopt;
  }

  // The image being checked, unowned.
  std::span<const std::byte> image_;
  // The byte where the root record starts, which is also the end of the body. It is set in run()
  // before any vector is checked.
  size_t root_at_ = 0;
  // The pool's string count, set by string_pool and read by sid.
  size_t strings_ = 0;
};

// Io failures carry errno. The message names the environment variable and the failed step, with
// strerror's text.
[[noreturn]] void io_error(const std::string& path, const std::string& what, int err) {
  throw ArchiveError(ArchiveError::Kind::Io, path,
                     std::string(kArchiveEnv) + ": cannot " + what + " the archive: " + std::strerror(err), err);
}

}  // namespace

std::optional<std::string> archive_problem(std::span<const std::byte> image) { return Checker(image).run(); }

namespace {

// The digest the builder stores over the body (bytes 64 to the end); all
// zero means the archive carries none.
constexpr size_t kDigestAt = 14;
// Each read() asks for at most 1 MiB, and each chunk is hashed as soon as it arrives.
constexpr size_t kReadChunk = size_t{1} << 20;

// Invalid failures name the variable and its value, for example TESSARIK_ARCHIVE=/x: followed by
// the problem.
[[noreturn]] void invalid(const std::string& path, const std::string& problem) {
  throw ArchiveError(ArchiveError::Kind::Invalid, path, std::string(kArchiveEnv) + "=" + path + ": " + problem);
}

// Private memory for the image, released unless the caller keeps it.
struct Pages {
  // MAP_FAILED means nothing is held, so the destructor unmaps only a live mapping.
  void* at = MAP_FAILED;
  size_t size = 0;
  ~Pages() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
};

}  // namespace

std::span<const std::byte> read_archive_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) io_error(path, "open", errno);
  // Closes the descriptor on every exit path, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) io_error(path, "read", errno);
  // A directory is reported as an I/O error with EISDIR, while other non-regular files and empty
  // files are reported as invalid.
  if (S_ISDIR(st.st_mode)) io_error(path, "read", EISDIR);
  const auto size = static_cast<size_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0)
    invalid(path, std::string("not a tessarik archive (") + (size == 0 ? "the file is empty" : "not a regular file") +
                      ")");
  // Read into memory of our own, not mapped: a file replaced or truncated
  // in place while the process runs must not change or fault the rows it
  // decodes with. The body is hashed chunk by chunk as it arrives.
  Pages pages;
  pages.size = size;
  // The anonymous private mapping is writable only while it is being filled; mprotect makes it
  // read-only once all the checks have passed.
  pages.at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages.at == MAP_FAILED) io_error(path, "read", errno);
  ::madvise(pages.at, size, MADV_HUGEPAGE);
  auto* const image = static_cast<std::byte*>(pages.at);
  Sha256 body_hash;
  size_t done = 0;
  while (done < size) {
    // A read interrupted by a signal is retried. Any other error throws, and Pages and Closer then
    // release the memory and the descriptor.
    const ssize_t n = ::read(fd, image + done, std::min(kReadChunk, size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_error(path, "read", errno);
    }
    // End of file before st_size bytes means the file was truncated after fstat. Without this
    // check the loop would never end.
    if (n == 0) invalid(path, "corrupt archive: the file shrank while it was read (" + std::to_string(done) + " of " +
                                  std::to_string(size) + " bytes)");
    // Bytes below kHeaderSize are left out of the hash. For example, if the first read returns
    // fewer bytes than the header, nothing is hashed until a later chunk crosses kHeaderSize.
    const size_t from = std::max(done, kHeaderSize), to = done + static_cast<size_t>(n);
    if (to > from) body_hash.update({image + from, to - from});
    done = to;
  }
  const std::span<const std::byte> bytes(image, size);
  // The digest is compared only for an image that passes the structural checks, since they
  // guarantee the header bytes it reads exist.
  std::optional<std::string> problem = archive_problem(bytes);
  if (!problem) {
    const std::span<const std::byte> stored = bytes.subspan(kDigestAt, 32);
    const auto digest = body_hash.finish();
    // A stored digest of all zero bytes skips the comparison.
    const bool none = std::all_of(stored.begin(), stored.end(), [](std::byte b) { return b == std::byte{0}; });
    if (!none && std::memcmp(stored.data(), digest.data(), digest.size()) != 0)
      problem = "corrupt archive: the SHA-256 of its body does not match the digest in its header";
  }
  // An archive without WMIs decodes nothing: the embedded placeholder is
  // one, and a file like it is refused here as what it is.
  if (!problem && reinterpret_cast<const ArchivedRoot*>(image + size - sizeof(ArchivedRoot))->wmis.count == 0)
    problem = "the archive holds no data (no WMI rows)";
  // Throwing here runs ~Pages, so a rejected file leaves no memory behind.
  if (problem) invalid(path, *problem);
  ::mprotect(pages.at, size, PROT_READ);
  // Kept for the life of the process: the Db that views it is never destroyed.
  pages.at = MAP_FAILED;
  return bytes;
}

std::span<const std::byte> process_image() {
  const char* path = std::getenv(kArchiveEnv);
  // An unset or empty variable selects the embedded image, and only a non-empty value is opened as
  // a file.
  if (path == nullptr || *path == '\0') return embedded_image();
  return read_archive_file(path);
}

}  // namespace tessarik

// tessarik_cover: the cover-VIN list of an archive file.
//
//   tessarik_cover ARCHIVE SECONDS [--check]
//
// Decodes the seeded corpus plus the exception and default sweeps at the
// fixed instant SECONDS (Unix time, no caller year), records what each VIN
// exercises, and prints, one per line in the order chosen, a small set of
// VINs that between them exercise everything the corpus does. Greedy set
// cover: each step takes the VIN that adds the most behaviours not yet
// covered, ties going to the smaller VIN text, so the list is deterministic.
//
// A behaviour is one of: an (element, source) pair of the output, where a
// conversion counts by its conversion id rather than by its value; an error
// code; the model-year outcome (certain, ambiguous resolved to the primary
// or to the alternate year, or no year); a multi-valued element holding
// several values.
//
// --check decodes the chosen VINs again, verifies that together they show
// every behaviour of the corpus, and reports the sizes on standard error.
// The archive builder runs this tool (build_archive.py --cover-tool) and
// stores its output in the archive it was run on.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/db.h"
#include "generate/generate.h"
#include "base/hash.h"
#include "engine/lib.h"
#include "runtime/pool.h"
#include "archive/tables.h"

namespace tessarik {
namespace {

struct AlignedDelete {
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{16}); }
};
using AlignedBytes = std::unique_ptr<std::byte[], AlignedDelete>;

// The archive is read in place, so it must sit at a 16-byte aligned address.
AlignedBytes read_archive(const char* path, size_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) throw std::runtime_error(std::string("cannot read ") + path);
  size = bytes.size();
  AlignedBytes data(static_cast<std::byte*>(::operator new[](std::max<size_t>(size, 1), std::align_val_t{16})));
  std::memcpy(data.get(), bytes.data(), size);
  return data;
}

enum class Kind : uint64_t { ElementSource = 1, ErrorCode = 2, ModelYear = 3, SeveralValues = 4 };
enum class YearOutcome : uint64_t { Certain = 0, Primary = 1, Alternate = 2, None = 3 };

uint64_t behaviour(Kind kind, uint64_t value) { return (static_cast<uint64_t>(kind) << 56) | value; }

// Source labels as small numbers; a conversion's label carries its value
// after the colon, which is not a behaviour of its own.
class Labels {
 public:
  uint32_t id(std::string_view label) {
    if (label.starts_with("Conversion ")) label = label.substr(0, label.find(':'));
    thread_local std::unordered_map<std::string, uint32_t> cache;
    thread_local const Labels* cache_owner = nullptr;
    if (cache_owner != this) {
      cache.clear();
      cache_owner = this;
    }
    if (auto it = cache.find(std::string(label)); it != cache.end()) return it->second;
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = ids_.try_emplace(std::string(label), static_cast<uint32_t>(names_.size()));
    if (added) names_.emplace_back(label);
    cache.emplace(std::string(label), it->second);
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> names_;
};

// What one VIN exercises, sorted and without repeats.
std::vector<uint64_t> behaviours(const Db& db, const Clock& clock, std::string_view vin, Labels& labels) {
  const DecodeResult r = decode_full(db, vin, clock.now, clock.current_year, std::nullopt);
  std::vector<uint64_t> out;
  out.reserve(r.elements.size() + r.error_codes.size() + 2);
  std::array<uint32_t, kMultiValued.size()> values{};
  for (const DecodedElement& e : r.elements) {
    out.push_back(behaviour(Kind::ElementSource,
                            (uint64_t{static_cast<uint32_t>(e.element_id)} << 20) | labels.id(e.source.view())));
    for (size_t m = 0; m < kMultiValued.size(); ++m)
      if (kMultiValued[m] == e.element_id) ++values[m];
  }
  for (size_t m = 0; m < kMultiValued.size(); ++m)
    if (values[m] > 1) out.push_back(behaviour(Kind::SeveralValues, static_cast<uint32_t>(kMultiValued[m])));
  for (int32_t code : r.error_codes) out.push_back(behaviour(Kind::ErrorCode, static_cast<uint32_t>(code)));

  // Without a caller year the chosen pass ran with the planned year, or with
  // the alternate one when the plan was ambiguous.
  YearOutcome year = YearOutcome::None;
  if (r.model_year) {
    const YearPlan plan = plan_years(db, r.vin, r.wmi, clock.current_year);
    year = !plan.ambiguous ? YearOutcome::Certain
                           : (r.model_year == plan.primary ? YearOutcome::Primary : YearOutcome::Alternate);
  }
  out.push_back(behaviour(Kind::ModelYear, static_cast<uint64_t>(year)));

  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct VectorHash {
  size_t operator()(const std::vector<uint64_t>& v) const {
    uint64_t h = 0;
    for (uint64_t b : v) h = FxHasher::add(h, b);
    return static_cast<size_t>(h);
  }
};

struct Candidate {
  std::string vin;              // the smallest VIN with this behaviour set
  std::vector<uint32_t> items;  // dense behaviour numbers
};

struct Corpus {
  std::vector<Candidate> candidates;
  size_t vins = 0;
  size_t behaviours = 0;
  std::vector<uint64_t> all;  // every behaviour, sorted
};

// Decodes the corpus on the worker pool, a slice at a time to bound memory,
// and keeps one candidate per distinct behaviour set.
Corpus collect(const Db& db, const Clock& clock, const std::vector<std::string>& vins, Labels& labels) {
  std::unordered_map<std::vector<uint64_t>, std::string, VectorHash> best;
  auto pool = batch_pool();
  constexpr size_t kSlice = 16384;
  std::vector<std::vector<uint64_t>> found;
  for (size_t at = 0; at < vins.size(); at += kSlice) {
    const size_t n = std::min(kSlice, vins.size() - at);
    found.assign(n, {});
    parallel_for(*pool, n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) found[i] = behaviours(db, clock, vins[at + i], labels);
    });
    for (size_t i = 0; i < n; ++i) {
      auto [it, added] = best.try_emplace(std::move(found[i]), vins[at + i]);
      if (!added && vins[at + i] < it->second) it->second = vins[at + i];
    }
  }

  Corpus corpus;
  corpus.vins = vins.size();
  for (const auto& [set, vin] : best) corpus.all.insert(corpus.all.end(), set.begin(), set.end());
  std::sort(corpus.all.begin(), corpus.all.end());
  corpus.all.erase(std::unique(corpus.all.begin(), corpus.all.end()), corpus.all.end());
  corpus.behaviours = corpus.all.size();
  corpus.candidates.reserve(best.size());
  for (auto& [set, vin] : best) {
    Candidate c{vin, {}};
    c.items.reserve(set.size());
    for (uint64_t b : set)
      c.items.push_back(static_cast<uint32_t>(std::lower_bound(corpus.all.begin(), corpus.all.end(), b) -
                                              corpus.all.begin()));
    corpus.candidates.push_back(std::move(c));
  }
  return corpus;
}

// Greedy set cover with lazy gains: a candidate's stored gain only ever
// overstates its true gain, so the top of the heap, once its gain is
// recomputed and still ahead of the next entry, is the true best.
std::vector<std::string> greedy_cover(const Corpus& corpus) {
  std::vector<bool> covered(corpus.behaviours, false);
  struct Entry {
    size_t gain;
    const Candidate* c;
  };
  // Higher gain first, then the smaller VIN.
  auto after = [](const Entry& a, const Entry& b) {
    if (a.gain != b.gain) return a.gain < b.gain;
    return a.c->vin > b.c->vin;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  for (const Candidate& c : corpus.candidates) heap.push({c.items.size(), &c});

  std::vector<std::string> chosen;
  size_t left = corpus.behaviours;
  while (left > 0 && !heap.empty()) {
    Entry top = heap.top();
    heap.pop();
    size_t gain = 0;
    for (uint32_t b : top.c->items) gain += covered[b] ? 0 : 1;
    top.gain = gain;
    if (gain == 0) continue;
    if (!heap.empty() && after(top, heap.top())) {
      heap.push(top);
      continue;
    }
    for (uint32_t b : top.c->items) covered[b] = true;
    left -= gain;
    chosen.push_back(top.c->vin);
  }
  return chosen;
}

int usage() {
  std::fprintf(stderr, "usage: tessarik_cover ARCHIVE SECONDS [--check]\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  bool check = false;
  if (argc == 4) {
    if (std::strcmp(argv[3], "--check") != 0) return usage();
    check = true;
  }
  int64_t seconds = 0;
  const std::string_view text = argv[2];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) {
    std::fprintf(stderr, "tessarik_cover: SECONDS must be a whole number of seconds, got '%s'\n", argv[2]);
    return 2;
  }

  size_t size = 0;
  AlignedBytes bytes = read_archive(argv[1], size);
  const Db db(std::span<const std::byte>(bytes.get(), size));
  db.require_real();
  const Clock clock = clock_at(seconds);

  std::vector<std::string> corpus_vins = seeded(db, clock, 0);
  const Dimension extra[] = {Dimension::Exception, Dimension::Default};
  for (std::string& v : sweep(db, clock, extra)) corpus_vins.push_back(std::move(v));

  Labels labels;
  const Corpus corpus = collect(db, clock, corpus_vins, labels);
  const std::vector<std::string> cover = greedy_cover(corpus);

  if (check) {
    std::vector<uint64_t> shown;
    for (const std::string& v : cover) {
      const auto b = behaviours(db, clock, v, labels);
      shown.insert(shown.end(), b.begin(), b.end());
    }
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    std::vector<uint64_t> missing;
    std::set_difference(corpus.all.begin(), corpus.all.end(), shown.begin(), shown.end(),
                        std::back_inserter(missing));
    std::fprintf(stderr, "corpus %zu VINs, %zu behaviours; cover %zu VINs\n", corpus.vins, corpus.behaviours,
                 cover.size());
    if (!missing.empty()) {
      std::fprintf(stderr, "tessarik_cover: check failed: %zu behaviours are not exercised by the cover\n",
                   missing.size());
      return 1;
    }
    std::fprintf(stderr, "check passed: the cover exercises every behaviour of the corpus\n");
  }

  std::string out;
  for (const std::string& v : cover) {
    out += v;
    out += '\n';
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tessarik_cover: cannot write the output\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessarik

int main(int argc, char** argv) {
  try {
    return tessarik::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessarik_cover: %s\n", e.what());
    return 1;
  }
}

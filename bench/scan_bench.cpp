// Single-threaded throughput of the pattern scan (decode_core) over a VIN
// corpus, one VIN per line. Prints figures; asserts nothing.
//
//   tessarik_bench_scan [corpus.txt] [rounds]
//
// Each VIN gets one pass at the model year its position 10 names (the most
// recent such year not after 2026) with a fresh PatternScan, as the first
// pass of a decode does. A second loop runs only the key matching of the
// same passes (the schemas' compiled keys, and the matcher for keys they
// cannot decide), which gives the matching's share of the scan.
//
// Times are the thread's CPU time, so that other processes on a shared
// machine do not inflate them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/decode.h"
#include "engine/matcher.h"
#include "engine/scan_index.h"
#include "vin/alphabet.h"
#include "vin/wmi.h"

namespace {

using namespace tessarik;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int32_t kLatestYear = 2026;

struct Input {
  std::string wmi;
  std::string vin_key;
  std::optional<int32_t> year;
};

std::vector<Input> read_corpus(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read the corpus %s\n", path);
    std::exit(2);
  }
  std::vector<Input> inputs;
  for (std::string line; std::getline(in, line);) {
    std::string vin = normalize_vin(line);
    Input input;
    input.wmi = vin_wmi(vin);
    if (vin.size() > 3) input.vin_key = vin.substr(3, 5);
    if (vin.size() > 9) {
      input.vin_key += "|" + vin.substr(9);
      size_t code = kModelYearChars.find(vin[9]);
      if (code != std::string_view::npos) {
        int32_t year = 1980 + static_cast<int32_t>(code);
        while (year + 30 <= kLatestYear) year += 30;
        input.year = year;
      }
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

struct Totals {
  size_t found = 0;
  size_t items = 0;
};

Totals scan_all(const Db& db, const std::vector<Input>& inputs, int64_t now) {
  Totals t;
  Scratch& scratch = Scratch::of(db);
  for (const Input& in : inputs) {
    PatternScan scan;
    CoreResult r = decode_core(db, in.wmi, in.vin_key, in.year, "***X*|Y", now, scan, scratch);
    t.found += r.wmi_found;
    t.items += r.items.size();
  }
  return t;
}

// The matching work of step 3 alone: every covering schema's compiled keys,
// and the key matcher for the keys they cannot settle.
size_t match_all(const Db& db, const std::vector<Input>& inputs, int64_t now) {
  size_t hits = 0;
  const ScanIndex& index = ScanIndex::of(db);
  Scratch& scratch = Scratch::of(db);
  for (const Input& in : inputs) {
    const ArchivedWmi* wmi = nullptr;
    const auto& wmis = db.wmis();
    for (size_t i = db.wmi_lower_bound(in.wmi); i < wmis.size() && db.str(wmis[i].code) == in.wmi;
         ++i) {
      auto published = opt(wmis[i].published_on);
      if (published && *published <= now) {
        wmi = &wmis[i];
        break;
      }
    }
    if (wmi == nullptr) continue;
    const ProbeKey probe_key(in.vin_key);
    std::vector<int32_t> done;
    for (const ArchivedWmiSchema& link : index.links(wmi->id)) {
      if (in.year && (link.year_from > *in.year || *in.year > opt(link.year_to).value_or(2999)))
        continue;
      if (std::find(done.begin(), done.end(), link.vin_schema_id) != done.end()) continue;
      done.push_back(link.vin_schema_id);
      const auto patterns = index.patterns(link.vin_schema_id);
      std::optional<KeyMatcher> matcher;
      std::vector<uint32_t> matched;
      index.keys(link.vin_schema_id).scan(probe_key, matched, [&](uint32_t pos) {
        if (!matcher) matcher.emplace(db, scratch);
        return matcher->matches(patterns[pos], in.vin_key);
      });
      hits += matched.size();
    }
  }
  return hits;
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    double t0 = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : TESSARIK_BENCH_CORPUS;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const Db& db = Db::embedded();
  const std::vector<Input> inputs = read_corpus(path);
  if (inputs.empty()) {
    std::fprintf(stderr, "the corpus %s is empty\n", path);
    return 2;
  }
  const int64_t now = int64_t{1767225600} * 1000000;  // 2026-01-01

  double t0 = cpu_seconds();
  Totals totals = scan_all(db, inputs, now);
  double cold = cpu_seconds() - t0;
  volatile size_t sink = 0;
  double scan = best_seconds(rounds, [&] { sink = sink + scan_all(db, inputs, now).items; });
  double match = best_seconds(rounds, [&] { sink = sink + match_all(db, inputs, now); });

  const double n = static_cast<double>(inputs.size());
  std::printf("corpus            %zu VINs (%zu with a published WMI, %.1f items per pass)\n",
              inputs.size(), totals.found, static_cast<double>(totals.items) / n);
  std::printf("first round       %.0f VINs/s (cold caches and archive pages)\n", n / cold);
  std::printf("scan, best of %d   %.0f VINs/s, %.2f us/VIN\n", rounds, n / scan, scan / n * 1e6);
  std::printf("key matching      %.2f us/VIN, %.0f%% of the scan\n", match / n * 1e6,
              100.0 * match / scan);
  return 0;
}

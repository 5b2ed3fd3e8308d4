// Single-threaded throughput of the whole decode over a VIN corpus, one VIN
// per line, for each result shape: the full record (decode_full), the
// attribute shape (decode_attributes) and its JSON text, in the locality
// order a batch uses. Prints figures; asserts nothing.
//
//   tessarik_bench_decode [corpus.txt] [seconds] [full|attributes|json]
//
// The first round over the corpus runs with cold per-thread caches and is
// reported on its own; the timed rounds that follow reuse them, as a batch
// worker does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/lib.h"
#include "records/records.h"

namespace {

using Seconds = std::chrono::duration<double>;

std::vector<std::string> read_corpus(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read the corpus %s\n", path);
    std::exit(2);
  }
  std::vector<std::string> vins;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) vins.push_back(std::move(line));
  }
  if (vins.empty()) {
    std::fprintf(stderr, "the corpus %s holds no VINs\n", path);
    std::exit(2);
  }
  return vins;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : TESSARIK_BENCH_CORPUS;
  const double budget = argc > 2 ? std::atof(argv[2]) : 3.0;
  const std::string only = argc > 3 ? argv[3] : "";
  std::vector<std::string> vins = read_corpus(path);
  // In the order a batch decodes them: VINs sharing their first eight
  // characters together.
  std::stable_sort(vins.begin(), vins.end(), [](const std::string& a, const std::string& b) {
    return a.compare(0, 8, b, 0, 8) < 0;
  });
  const tessarik::Db& db = tessarik::Db::embedded();
  const tessarik::Clock clock = tessarik::read_clock();
  std::printf("corpus: %zu VINs (%s)\n", vins.size(), path);

  size_t sink = 0;  // keeps the results observable
  auto measure = [&](const char* name, auto one) {
    if (!only.empty() && only != name) return;
    auto round = [&] {
      for (const auto& vin : vins) sink += one(vin);
    };
    auto t0 = std::chrono::steady_clock::now();
    round();
    double cold = Seconds(std::chrono::steady_clock::now() - t0).count();
    size_t rounds = 0;
    auto t1 = std::chrono::steady_clock::now();
    double warm = 0;
    do {
      round();
      ++rounds;
      warm = Seconds(std::chrono::steady_clock::now() - t1).count();
    } while (warm < budget);
    const double n = static_cast<double>(vins.size());
    const double total = n * static_cast<double>(rounds);
    std::printf("%-10s first round (cold caches) %8.2f us/VIN, %3zu warm rounds %8.2f us/VIN\n",
                name, cold * 1e6 / n, rounds, warm * 1e6 / total);
  };
  measure("full", [&](const std::string& vin) {
    return tessarik::decode_full(db, vin, clock.now, clock.current_year, std::nullopt)
        .elements.size();
  });
  measure("attributes", [&](const std::string& vin) {
    return tessarik::decode_attributes(db, vin, clock.now, clock.current_year, std::nullopt)
        .attributes.size();
  });
  measure("json", [&](const std::string& vin) {
    return tessarik::json_view(
               tessarik::decode_attributes(db, vin, clock.now, clock.current_year, std::nullopt))
        .size();
  });
  std::printf("(checksum %zu)\n", sink);
  return 0;
}

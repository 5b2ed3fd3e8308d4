// Single-threaded throughput of the whole decode (decode_full) over a VIN
// corpus, one VIN per line. Prints figures; asserts nothing.
//
//   tessarik_bench_decode [corpus.txt] [seconds]
//
// The first round over the corpus runs with cold per-thread caches and is
// reported on its own; the timed rounds that follow reuse them, as a batch
// worker does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/lib.h"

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
  const std::vector<std::string> vins = read_corpus(path);
  const tessarik::Db& db = tessarik::Db::embedded();
  const tessarik::Clock clock = tessarik::read_clock();

  size_t sink = 0;  // keeps the results observable
  auto round = [&] {
    for (const auto& vin : vins) {
      tessarik::DecodeResult r =
          tessarik::decode_full(db, vin, clock.now, clock.current_year, std::nullopt);
      sink += r.elements.size();
    }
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
  std::printf("corpus: %zu VINs (%s)\n", vins.size(), path);
  std::printf("decode_full, first round (cold caches): %10.0f VINs/s  %8.2f us/VIN\n", n / cold,
              cold * 1e6 / n);
  std::printf("decode_full, %zu warm rounds:           %10.0f VINs/s  %8.2f us/VIN\n", rounds,
              total / warm, warm * 1e6 / total);
  std::printf("(elements decoded: %zu)\n", sink);
  return 0;
}

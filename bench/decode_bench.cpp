// Single-threaded throughput of the whole decode over a VIN corpus, one VIN
// per line, for each result shape: the full record (decode_full), the
// attribute shape (decode_attributes) and the JSON texts of both, in the locality
// order a batch uses. Prints figures; asserts nothing.
//
//   tessarik_bench_decode [corpus.txt] [CPU seconds | Nr] [full|attributes|json|full_json] [input]
//
// "input" keeps the corpus order, as one decode() call after another sees it.
//
// "Nr" runs exactly N warm rounds instead, so that counters taken around the
// whole process (perf stat -e instructions) compare between builds.
//
// The first round over the corpus runs with cold per-thread caches and is
// reported on its own; the timed rounds that follow reuse them, as a batch
// worker does.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/lib.h"
#include "records/records.h"
#include "runtime/batch.h"

namespace {

// CPU time of this thread: on a shared machine it says what a decode costs
// where wall time says how busy the machine was.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
  const std::string limit = argc > 2 ? argv[2] : "3";
  const bool by_rounds = !limit.empty() && limit.back() == 'r';
  const double budget = std::atof(limit.c_str());
  const std::string only = argc > 3 ? argv[3] : "";
  const bool input_order = argc > 4 && std::string(argv[4]) == "input";
  // In the order a batch decodes them (its locality order), unless asked otherwise.
  const std::vector<std::string> read = read_corpus(path);
  std::vector<std::string> vins;
  vins.reserve(read.size());
  if (input_order) vins = read;
  else for (uint32_t i : tessarik::locality_order(read)) vins.push_back(read[i]);
  const tessarik::Db& db = tessarik::Db::embedded();
  const tessarik::Clock clock = tessarik::read_clock();
  std::printf("corpus: %zu VINs (%s), %s order\n", vins.size(), path, input_order ? "input" : "locality");

  size_t sink = 0;  // keeps the results observable
  auto measure = [&](const char* name, auto one) {
    if (!only.empty() && only != name) return;
    auto round = [&] {
      for (const auto& vin : vins) sink += one(vin);
    };
    const double t0 = cpu_seconds();
    round();
    const double cold = cpu_seconds() - t0;
    size_t rounds = 0;
    const double t1 = cpu_seconds();
    double warm = 0;
    do {
      round();
      ++rounds;
      warm = cpu_seconds() - t1;
    } while (by_rounds ? static_cast<double>(rounds) < budget : warm < budget);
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
    return tessarik::attributes_json_view(db, vin, clock.now, clock.current_year, std::nullopt)
        .size();
  });
  measure("full_json", [&](const std::string& vin) {
    return tessarik::json_view(
               tessarik::decode_full(db, vin, clock.now, clock.current_year, std::nullopt))
        .size();
  });
  std::printf("(checksum %zu)\n", sink);
  return 0;
}

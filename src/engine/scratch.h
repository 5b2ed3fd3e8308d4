// One thread's working memory for decoding, passed down the decode: the
// per-thread caches and reusable buffers, in one object. Engine layer.
//
// Holds MATCHER_CACHE (compiled class forms), the class readings and
// conversions already computed, the scan's buffers and the VIN's pattern
// scan, the correction stage's working texts (CORRECTION_BUFFERS) and the
// records layer's JSON buffers.
// Each part is defined by the module that uses it and created on its first
// use. Entries keyed by string ids belong to one archive: a
// thread that moves to another archive (only tests do) starts them over,
// which Scratch::of checks once per decode.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/db.h"
#include "engine/pattern_scan.h"

namespace tessarik {

struct MatcherCache;     // matcher.cpp
struct ErrorCaches;      // errors.cpp
struct ConversionCache;  // conversion.cpp
struct RecordScratch;    // records/record_scratch.h
class ItemLists;         // decode.h
struct ScanBuffers;      // decode.cpp

class Scratch {
 public:
  // This thread's scratch, created on first use and destroyed with the
  // thread, emptied of another archive's entries.
  static Scratch& of(const Db& db);
  // The same object without the archive check, for the parts that do not
  // depend on an archive (the records' buffers).
  static Scratch& of_this_thread();

  MatcherCache& matcher();
  ErrorCaches& errors();
  ConversionCache& conversions();
  RecordScratch& records();
  ItemLists& item_lists();
  ScanBuffers& scan_buffers();

  // The scan's buffer for one schema's hits, and what the current VIN's
  // scan found (cleared per VIN).
  std::vector<uint32_t> hits;
  PatternScan pattern_scan;
  // The element output's display order, and its variable -> attribute
  // position table: an entry counts only when its high half is the current
  // `variable_epoch`, so nothing needs clearing between decodes.
  std::vector<uint32_t> output_order;
  std::vector<uint64_t> variable_at;
  uint32_t variable_epoch = 0;

 private:
  template <class T>
  using Part = std::unique_ptr<T, void (*)(T*)>;
  template <class T>
  static T& part(Part<T>& p) {
    if (!p) p = Part<T>(new T, [](T* t) { delete t; });
    return *p;
  }

  Scratch() = default;

  uint64_t archive_ = 0;  // Db::serial() of the archive the caches hold
  Part<MatcherCache> matcher_{nullptr, nullptr};
  Part<ErrorCaches> errors_{nullptr, nullptr};
  Part<ConversionCache> conversions_{nullptr, nullptr};
  Part<RecordScratch> records_{nullptr, nullptr};
  Part<ItemLists> item_lists_{nullptr, nullptr};
  Part<ScanBuffers> scan_buffers_{nullptr, nullptr};
};

}  // namespace tessarik

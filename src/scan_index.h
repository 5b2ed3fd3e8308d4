// Ranges the pattern scan looks up on every pass, indexed once per archive.
//
// The scan asks, per VIN and pass, for a WMI's schema links and for each
// schema's patterns. Both are equal ranges of large sorted tables (the
// pattern table alone is 67 MB), and bisecting them costs a cache miss per
// probe; here they are one array lookup by id. The index also lists the few
// patterns with formula keys ('#'), so the formula step need not read every
// key of every schema. Results are exactly those of the Db range helpers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "db.h"

namespace tessarik {

class ScanIndex {
 public:
  // The index of `db`, built on first use (once per archive and process).
  static const ScanIndex& of(const Db& db);

  explicit ScanIndex(const Db& db);

  // Same rows as Db::wmi_schemas_for / Db::patterns_for_schema.
  std::span<const ArchivedWmiSchema> links(const Db& db, int32_t wmi_id) const;
  std::span<const ArchivedPattern> patterns(const Db& db, int32_t vin_schema_id) const;

  // Row positions of formula-key patterns within rows [b, e) of the pattern
  // table, ascending (i.e. in stored order).
  std::span<const uint32_t> formulas(uint32_t b, uint32_t e) const;

 private:
  using Range = std::pair<uint32_t, uint32_t>;
  // Ranges by id for ids in [0, size); other ids fall back to bisection.
  std::vector<Range> links_by_wmi_;
  std::vector<Range> patterns_by_schema_;
  std::vector<uint32_t> formula_rows_;
};

}  // namespace tessarik

// What the engine derives from one archive, owned by its Db: the scan's
// indexes and compiled keys, and the element metadata. Engine layer.
#pragma once

#include <memory>
#include <vector>

#include "archive/db.h"
#include "engine/element_meta.h"
#include "engine/element_set.h"
#include "engine/scan_index.h"

namespace tessarik {

class ValidCharTables;  // errors.h

// Built on the archive's first decode, read without locks afterwards (its
// lazily filled parts memoise through atomics), destroyed with the Db; the
// process-wide Db is never destroyed.
struct ArchiveState final : DerivedState {
  explicit ArchiveState(const Db& db);
  ~ArchiveState() override;

  static const ArchiveState& of(const Db& db);

  ScanIndex scan_index;
  // Element id -> its metadata (an entry for every id below the archive's
  // element index size; ids without a row hold the defaults).
  std::vector<ElementMeta> element_meta;
  // The distinct variable names of the output elements.
  uint32_t variable_count = 0;
  // Element id -> 1 + its place among the output elements in display order
  // (group rank, then id), or 0 when it is not an output element; and the
  // number of places.
  std::vector<uint32_t> display_place;
  uint32_t display_places = 0;
  // The elements some unit conversion converts from: every pass asks this of
  // each of its items, and few elements have one.
  ElementSet conversion_sources;
  // The elements whose items a pass reads to derive others (engine model,
  // model, vehicle type, conversions, vehicle-spec keys): a pass that keeps
  // only some elements' items must keep these too.
  ElementSet derivation_inputs;
  // The valid characters per VIN position of each schema and of each WMI
  // code and year, filled on first use.
  std::unique_ptr<const ValidCharTables> valid_chars;
};

}  // namespace tessarik

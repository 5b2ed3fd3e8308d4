// Finding a file source's VIN and caller-year columns. Columnar layer.
#include "columnar/sniff.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "columnar/arrow_io.h"
#include "engine/lib.h"
#include "vin/alphabet.h"
#include "vin/model_year.h"

namespace tessarik {

namespace {

constexpr char kVinLike[] = "VIN-like";

// A value fits only if it is exactly 17 bytes long and every byte, once upper-cased, is a VIN
// character.
bool vin_like(std::string_view v) {
  if (v.size() != 17) return false;
  // Either case: the decode upper-cases the VIN first.
  return std::all_of(v.begin(), v.end(), [](char c) { return is_vin_char(ascii_upper(c)); });
}

// A column is a candidate when at least 90% of its non-null sampled values fit.
bool mostly(size_t fits, size_t non_null) { return non_null > 0 && 10 * fits >= 9 * non_null; }

// Only text columns that cast to UTF-8 are considered, and a failed cast just skips the column. At
// most `limit` rows are counted, with nulls excluded. For example, 100 rows with 20 nulls and 72
// VIN-like values give 720 >= 720, which qualifies. An all-null column never qualifies.
std::vector<size_t> sniff_vin_candidates(const arrow::RecordBatch& sample, size_t limit) {
  std::vector<size_t> out;
  for (int c = 0; c < sample.num_columns(); ++c) {
    if (!is_text_type(*value_type(sample.column(c)->type()))) continue;
    auto cast = cast_to_utf8(sample.column(c));
    if (!cast.ok()) continue;
    const auto& values = **cast;
    const int64_t rows = std::min<int64_t>(values.length(), static_cast<int64_t>(limit));
    size_t n = 0, v = 0;
    for (int64_t i = 0; i < rows; ++i) {
      if (values.IsNull(i)) continue;
      ++n;
      if (vin_like(values.GetView(i))) ++v;
    }
    if (mostly(v, n)) out.push_back(static_cast<size_t>(c));
  }
  return out;
}

// Only integer columns are considered. A value fits when it lies between kFirstModelYear and the
// current year plus kModelYearLookAhead, both inclusive, and the same 90% rule over non-null
// values applies.
std::vector<size_t> sniff_year_candidates(const arrow::RecordBatch& sample, size_t limit) {
  const int64_t newest = int64_t{read_clock().current_year} + kModelYearLookAhead;
  std::vector<size_t> out;
  for (int c = 0; c < sample.num_columns(); ++c) {
    // Floats are never sniffed: a float column is rarely a year column.
    if (!is_integer_type(*value_type(sample.column(c)->type()))) continue;
    auto values = integer_values(sample.column(c));
    if (!values.ok()) continue;
    const size_t rows = std::min(values->size(), limit);
    size_t n = 0, y = 0;
    for (size_t i = 0; i < rows; ++i) {
      const auto& v = (*values)[i];
      if (!v) continue;
      ++n;
      if (*v >= kFirstModelYear && *v <= newest) ++y;
    }
    if (mostly(y, n)) out.push_back(static_cast<size_t>(c));
  }
  return out;
}

// Zero candidates and several candidates are both Invalid errors. The message for several lists
// their names.
size_t one_candidate(const arrow::Schema& schema, const std::vector<size_t>& candidates) {
  if (candidates.empty()) {
    throw ArrowError::invalid(std::string("could not autodetect a ") + kVinLike +
                              " column \xE2\x80\x94 pass the column name explicitly");
  }
  if (candidates.size() > 1) {
    throw ArrowError::invalid(std::string("ambiguous ") + kVinLike +
                              " column candidates: " + names(schema, candidates));
  }
  return candidates[0];
}

}  // namespace

// The VIN column is found by name, or else by sniffing, which must find exactly one candidate and
// fails on an empty file. The year column is found by name, or else sniffed when sample rows
// exist. Several year candidates throw, while none, or an empty file, leaves the year unset.
SourceColumns find_columns(const arrow::Schema& schema, const std::optional<std::string>& vin_column,
                           const std::optional<std::string>& year_column, size_t sample_limit,
                           const std::function<std::shared_ptr<arrow::RecordBatch>()>& sample,
                           const std::string& shown) {
  // Read at most once, and only when a name lookup fails.
  std::optional<std::shared_ptr<arrow::RecordBatch>> rows;
  // Caches the sample, including a null result, so sample() runs at most once across the VIN and
  // year lookups.
  const auto first_rows = [&]() -> const std::shared_ptr<arrow::RecordBatch>& {
    if (!rows) rows = sample();
    return *rows;
  };

  SourceColumns out;
  std::optional<size_t> vin = vin_by_name(schema, vin_column);
  if (!vin) {
    const auto& batch = first_rows();
    if (!batch) {
      throw ArrowError::invalid(shown +
                                ": cannot autodetect the VIN column from an empty file \xE2\x80\x94 "
                                "name the column explicitly");
    }
    vin = one_candidate(schema, sniff_vin_candidates(*batch, sample_limit));
  }
  out.vin = *vin;
  // A year index equal to the VIN index is not rejected here.
  out.year = year_by_name(schema, year_column);
  if (!out.year) {
    if (const auto& batch = first_rows()) {
      const std::vector<size_t> candidates = sniff_year_candidates(*batch, sample_limit);
      if (candidates.size() > 1) {
        throw ArrowError::invalid("ambiguous caller-year column: " + names(schema, candidates));
      }
      if (candidates.size() == 1) out.year = candidates[0];
    }
  }
  return out;
}

}  // namespace tessarik

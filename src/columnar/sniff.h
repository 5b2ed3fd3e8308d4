// Finding the VIN and caller-year columns of a file source (Parquet or CSV):
// by name first, else by sniffing the values of its first rows. Columnar
// layer.
#pragma once

#include <arrow/api.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessarik {

struct SourceColumns {
  size_t vin = 0;
  std::optional<size_t> year;
};

// The VIN column: `vin_column`, else the column named vin in any case, else
// the one column whose sampled values are at least 90% VIN-shaped. The
// caller-year column: `year_column`, else one of the usual year names, else
// the one integer column whose sampled values are at least 90% plausible
// model years, else none. `sample` is called at most once, only when a name
// lookup finds nothing, and returns the file's first rows (null when it has
// none); at most `sample_limit` of them are looked at. `shown` names the
// file in the message about an empty file.
SourceColumns find_columns(const arrow::Schema& schema, const std::optional<std::string>& vin_column,
                           const std::optional<std::string>& year_column, size_t sample_limit,
                           const std::function<std::shared_ptr<arrow::RecordBatch>()>& sample,
                           const std::string& shown);

}  // namespace tessarik

// The Parquet writer of decoded batches. Columnar layer.
#include "columnar/parquet_out.h"

#include <parquet/properties.h>

#include <algorithm>
#include <limits>

namespace tessarik {

arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const arrow::Schema& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    uint64_t row_group_size) {
  const int64_t group = static_cast<int64_t>(
      std::clamp<uint64_t>(row_group_size, 1, std::numeric_limits<int64_t>::max()));
  auto props = parquet::WriterProperties::Builder().max_row_group_length(group)->build();
  // A decoded batch has a column per element: encoding them in parallel (on
  // Arrow's CPU pool; the writing thread is not one of its workers, so
  // waiting on it cannot deadlock) keeps the writer from being the serial part.
  auto arrow_props =
      parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->build();
  return parquet::arrow::FileWriter::Open(schema, arrow::default_memory_pool(), std::move(sink),
                                          props, arrow_props);
}

}  // namespace tessarik

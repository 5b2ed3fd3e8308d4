// The Parquet writer of decoded batches. Columnar layer.
#include "columnar/parquet_out.h"

#include <arrow/util/thread_pool.h>
#include <parquet/properties.h>

#include <algorithm>
#include <limits>

#include "columnar/arrow_io.h"
#include "runtime/pool.h"

namespace tessarik {

arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const arrow::Schema& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    uint64_t row_group_size) {
  const int64_t group = static_cast<int64_t>(
      std::clamp<uint64_t>(row_group_size, 1, std::numeric_limits<int64_t>::max()));
  // zstd at its default level: about half the bytes of an uncompressed
  // file for a few per cent more CPU, and what polars writes by default.
  auto props = parquet::WriterProperties::Builder()
                   .max_row_group_length(group)
                   ->compression(parquet::Compression::ZSTD)
                   ->memory_pool(columnar_pool())
                   ->build();
  // A decoded batch has a column per element: encoding them in parallel (on
  // Arrow's CPU pool, sized like ours; the writing thread is not one of its
  // workers, so waiting on it cannot deadlock) keeps the writer from being
  // the serial part. With one worker, everything runs on the writing thread.
  const size_t workers = pool_size(*batch_pool());
  if (workers > 1 && static_cast<size_t>(arrow::GetCpuThreadPoolCapacity()) != workers) {
    ARROW_RETURN_NOT_OK(arrow::SetCpuThreadPoolCapacity(static_cast<int>(workers)));
  }
  // The schema stored in the file is the output schema (Utf8 text columns)
  // whatever encoding the batches use on the way.
  auto arrow_props =
      parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(workers > 1)->build();
  return parquet::arrow::FileWriter::Open(schema, columnar_pool(), std::move(sink),
                                          props, arrow_props);
}

}  // namespace tessarik

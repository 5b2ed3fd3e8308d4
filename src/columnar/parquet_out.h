// The Parquet writer of decoded batches, one setting for every writer of
// ours (DecodeStream.to_parquet and `tessarik file`), so the same decode
// gives the same file whichever wrote it. Columnar layer.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/writer.h>

#include <cstdint>
#include <memory>

namespace tessarik {

// A writer of `schema` onto `sink`, with row groups of at most
// `row_group_size` rows (at least 1), zstd-compressed; the schema is also
// stored in the file's metadata in Arrow's form. Feed it batches decoded
// with text dictionaries (ArrowDecoder::decode_batch), so that text columns
// reach it as dictionary indices and files are the same from every writer.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const arrow::Schema& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    uint64_t row_group_size);

}  // namespace tessarik

// CSV files as a columnar decode source (the `tessarik file` command's CSV
// input): a byte stream read once, front to back, so standard input and
// pipes work as well as files. Columnar layer.
//
// Compression (gzip, bzip2, zstd) is recognised by the stream's first bytes,
// the delimiter (, ; tab |) by the first lines unless given. The VIN and
// caller-year columns are found as in a Parquet file, by name or by the
// content of the first rows, and only those two columns are converted: the
// VIN as bytes, so that a stray non-UTF-8 byte spoils one row, not the run;
// the caller year from text, where a blank, an NA spelling or anything that
// is no number (including bytes that are not UTF-8) means no year, and the
// last of these are counted. Batches hold at most the batch size in rows. A
// row longer than the reader's block of text (16 MiB, or up to 64 MiB when
// the first rows are that long) cannot be read: that fails with a message
// naming the file.
#pragma once

#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/compression.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/descriptor_io.h"

namespace tessarik {

struct CsvOpts {
  std::optional<std::string> vin_column;
  std::optional<std::string> year_column;
  uint64_t batch_size = 65536;
  uint64_t sample_rows = 100;
  char delimiter = '\0';  // '\0': sniffed
};

// The delimiter of CSV text from its first lines: whichever of , ; tab |
// splits every sampled line into the same number of fields, more than one,
// and the most fields; else the one that splits the header most; else ','.
char sniff_delimiter(std::string_view head);

class CsvSource {
 public:
  // Reads `input` (which it owns from here on) through `buffered`, a
  // buffered stream over it that nothing has consumed from yet; `shown`
  // names it in messages and `size` is its length in bytes when known (a
  // regular file), for the progress estimate. Finds the columns: throws
  // ArrowError. `header`, when given, receives the file's column names as
  // soon as they are read, also when the columns asked for are not there.
  CsvSource(std::shared_ptr<DescriptorInput> input, std::shared_ptr<arrow::io::BufferedInputStream> buffered,
            std::string shown, std::optional<int64_t> size, const CsvOpts& opts,
            std::vector<std::string>* header = nullptr);
  ~CsvSource();
  CsvSource(const CsvSource&) = delete;
  CsvSource& operator=(const CsvSource&) = delete;

  // The schema of the batches next() returns: the VIN column (binary), then
  // the caller-year column (float64) when there is one.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  // The names of the two columns found. When the caller-year column is the
  // VIN column, it is not read twice: the decoder refuses the pair by name.
  const std::string& vin_name() const { return vin_name_; }
  const std::optional<std::string>& year_name() const { return year_name_; }

  // The next batch, or null at the end. Throws ArrowError naming the file.
  std::shared_ptr<arrow::RecordBatch> next();

  // Rows whose caller year was text that is no number, so far.
  uint64_t unreadable_years() const { return unreadable_; }
  // The share of the input behind the batches next() has returned, when the
  // input's size is known; safe from any thread.
  std::optional<double> fraction() const;
  char delimiter() const { return delimiter_; }

 private:
  std::shared_ptr<arrow::Array> year_values(const arrow::Array& column);

  std::string shown_;
  std::optional<int64_t> size_;
  char delimiter_ = ',';
  int32_t block_size_ = 0;
  std::shared_ptr<DescriptorInput> raw_;
  // The decompressor's codec, which the stream below only points to.
  std::unique_ptr<arrow::util::Codec> codec_;
  // The text as the CSV reader reads it (decompressed), and its byte count.
  std::shared_ptr<arrow::io::InputStream> text_;
  std::function<int64_t()> text_read_;
  std::shared_ptr<arrow::csv::StreamingReader> reader_;
  std::shared_ptr<arrow::Schema> schema_;
  std::string vin_name_;
  std::optional<std::string> year_name_;
  bool read_year_ = false;
  std::vector<std::string> null_values_;
  // The block of rows being handed out in batches, from offset_ on, and
  // where it starts and ends as shares of the input.
  std::shared_ptr<arrow::RecordBatch> block_;
  int64_t offset_ = 0;
  int64_t batch_size_ = 1;
  double block_start_ = 0.0;
  double block_end_ = 0.0;
  uint64_t rows_ = 0;
  uint64_t unreadable_ = 0;
  std::atomic<double> fraction_{0.0};
};

}  // namespace tessarik

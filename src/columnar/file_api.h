// The C ABI of the `tessarik file` command, in the columnar library
// (libtessarik_arrow.so) beside the decode stream's (columnar_api.h). Columnar
// layer.
//
// One job reads a CSV or Parquet input (a path, or standard input), decodes
// it and writes CSV (optionally compressed) or Parquet (a path, or standard
// output), counting rows per error code on the way; the package drives it
// through ctypes, which releases the interpreter lock for each call. A job
// runs on one thread; tessarik_file_cancel and tessarik_file_progress may be
// called from any other while it runs.
//
// Failures return a TkStatus and fill *error (freed with
// tessarik_file_free_error): TK_INVALID for a request that cannot be met
// (columns, formats), TK_IO for data and file failures, TK_INTERRUPTED after
// a cancel, TK_FATAL for a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "columnar/columnar_api.h"
#include "runtime/c_abi.h"

extern "C" {

// Bumped whenever a signature or struct below changes.
#define TESSARIK_FILE_ABI 1

enum TkFileFormat : uint8_t {
  TK_FORMAT_DETECT = 0,  // input only: Parquet's magic bytes, else CSV
  TK_FORMAT_CSV = 1,
  TK_FORMAT_PARQUET = 2,
};

enum TkCompression : uint8_t { TK_PLAIN = 0, TK_GZIP = 1, TK_BZ2 = 2, TK_ZSTD = 3 };

enum TkLabels : uint8_t {
  TK_LABEL_VARIABLE = 0,  // variable names (Model Year)
  TK_LABEL_ID = 1,        // attr_<element id>
  TK_LABEL_CODE = 2,      // NHTSA's flat variable codes (ModelYear)
};

struct TkFileOptions {
  TkText input;  // a file or directory path; absent: standard input
  TkText shown;  // how messages name the input
  uint8_t input_format;
  char delimiter;  // CSV input; '\0': sniffed from the first lines
  TkText output;   // a path, created or truncated; absent: standard output
  uint8_t output_format;       // TK_FORMAT_CSV or TK_FORMAT_PARQUET
  uint8_t output_compression;  // CSV output only
  uint8_t labels;
  // columns, vin_column, year_column, batch_size, sample_rows; id_labels
  // is ignored (labels decides).
  TkOptions decode;
};

struct TkFileProgress {
  uint64_t rows;        // rows decoded so far
  double fraction;      // share of the input decoded, or -1 when unknown
  uint64_t total_rows;  // rows of the input, or 0 when unknown (CSV)
};

typedef struct TkFileJob TkFileJob;

__attribute__((visibility("default"))) uint32_t tessarik_file_abi(void);
// Opens the input, finds its VIN and caller-year columns and fixes the
// output schema; nothing is written yet. When that fails over the columns
// asked for (TK_INVALID) and the input's column names were read, *columns
// holds them as a JSON array (free it with tessarik_file_free_bytes); else
// its data is null.
__attribute__((visibility("default"))) int32_t tessarik_file_open(const TkFileOptions* options,
                                                                  TkFileJob** job, TkBytes* columns,
                                                                  TkError* error);
// Decodes the whole input into the output. A job runs once.
__attribute__((visibility("default"))) int32_t tessarik_file_run(TkFileJob* job, TkError* error);
// Asks a running job to stop at its next check (about every 100 ms, unless
// it waits for input that does not come).
__attribute__((visibility("default"))) void tessarik_file_cancel(TkFileJob* job);
__attribute__((visibility("default"))) void tessarik_file_progress(const TkFileJob* job,
                                                                   TkFileProgress* out);
// After a run: a JSON object {"rows": N, "unreadable_years": N,
// "error_codes": {"<code>": rows, ...} or null when the Error Code column is
// not in the output}, where a row with codes "1,7" counts under both and a
// row without any under "none".
__attribute__((visibility("default"))) int32_t tessarik_file_summary(const TkFileJob* job, TkBytes* out,
                                                                     TkError* error);
__attribute__((visibility("default"))) void tessarik_file_free(TkFileJob* job);
__attribute__((visibility("default"))) void tessarik_file_free_bytes(TkBytes* bytes);
__attribute__((visibility("default"))) void tessarik_file_free_error(TkError* error);

}  // extern "C"

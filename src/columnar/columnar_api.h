// The C ABI of the columnar library (libtessarik_arrow.so). Columnar layer.
//
// The Python module loads this library on the first decode_stream() call,
// together with the private copies of the Arrow and Parquet libraries it
// links, and talks to it only through the function table below: Arrow C
// data interface structs and opaque handles go in and out, so the module
// itself never compiles or links against Arrow, and whatever Arrow the
// caller has (any pyarrow, polars, duckdb, or none) is met only there.
//
// Every function that can fail returns one of the TkStatus codes and, when
// it is not TK_OK, fills *error with a message the caller frees with
// free_error. Handles passed as "consumed" are freed by the call whatever
// its outcome.
//
// A broken invariant while a reader decodes a batch does not escape the
// reader: it becomes that batch's stream error, "panic while decoding: ...",
// which is all an Arrow consumer can be told. Our own consumers learn its
// kind: write_parquet returns TK_FATAL for it, and a panic watch taken
// before a reader is exported says whether the read that failed was one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "columnar/arrow_abi.h"
#include "runtime/c_abi.h"

extern "C" {

// Bumped whenever the table or the structs change shape.
#define TESSARIK_COLUMNAR_ABI 4

struct TkColumnSpec {
  TkText name;  // a variable name when name.data is set
  int32_t id;   // else an element id
};

struct TkOptions {
  const TkColumnSpec* columns;
  size_t column_count;
  TkText vin_column;
  TkText year_column;
  uint8_t id_labels;  // "attr_<id>" labels instead of variable names
  uint64_t batch_size;
  uint64_t sample_rows;
};

// A batch reader that decodes as it is pulled, and the output schema.
typedef struct TkReader TkReader;
typedef struct TkSchema TkSchema;
// Whether a reader's latest read ended in a broken invariant; it outlives
// the reader, which an export hands to someone else.
typedef struct TkPanicWatch TkPanicWatch;

struct TkColumnarApi {
  uint32_t abi;

  // Decoders over an Arrow C stream (moved in) or over one record batch
  // given as a schema and a struct array (both moved in); the stream form
  // reports a failed import as "importing an Arrow stream: ...", the batch
  // form as "importing an Arrow array: ...".
  int32_t (*open_stream)(struct ArrowArrayStream* source, const TkOptions* options,
                         TkReader** reader, TkSchema** schema, TkError* error);
  int32_t (*open_array)(struct ArrowSchema* source_schema, struct ArrowArray* source_array,
                        const TkOptions* options, TkReader** reader, TkSchema** schema,
                        TkError* error);
  // A Parquet file or directory, with its first file opened.
  int32_t (*open_parquet)(TkText path, const TkOptions* options, TkReader** reader,
                          TkSchema** schema, TkError* error);

  int32_t (*export_schema)(const TkSchema* schema, struct ArrowSchema* out, TkError* error);
  // Consumes the reader into an Arrow C stream.
  int32_t (*export_stream)(TkReader* reader, struct ArrowArrayStream* out, TkError* error);
  // Consumes the reader, writing every batch to a Parquet file at `path`
  // with row groups of at most `row_group_size` rows. The file replaces
  // `path` only once complete; on failure `path` is left as it was.
  int32_t (*write_parquet)(TkReader* reader, TkText path, uint64_t row_group_size,
                           uint64_t* rows_written, TkError* error);

  // A watch on the reader's panics, taken before the reader is exported.
  int32_t (*watch_panics)(const TkReader* reader, TkPanicWatch** watch, TkError* error);
  // TK_FATAL with the stream error's text when the reader's latest read
  // ended in a broken invariant, else TK_OK.
  int32_t (*panic_status)(const TkPanicWatch* watch, TkError* error);

  void (*free_reader)(TkReader* reader);
  void (*free_schema)(TkSchema* schema);
  void (*free_watch)(TkPanicWatch* watch);
  void (*free_error)(TkError* error);

  // At process exit, while other threads can still run and again before the
  // libraries' statics go: waits (with a bound) for the batches in flight;
  // afterwards a thread other than the caller that ends a batch or starts
  // another runs `park` and sleeps until the process is gone.
  void (*stop_work)(void (*park)(void));
};

// The decode stream's one exported symbol (file_api.h has the file command's).
__attribute__((visibility("default"))) const TkColumnarApi* tessarik_columnar_api(void);

}  // extern "C"

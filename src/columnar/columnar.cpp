// The columnar library's C ABI: the two batch readers behind a decode stream
// (one over an Arrow source, one over Parquet files), their export as an
// Arrow C stream, and the read-decode-write loop that writes a Parquet file.
// Columnar layer.
#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/io/file.h>
#include <arrow/util/align_util.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/abi_error.h"
#include "columnar/abi_entry.h"
#include "columnar/arrow_io.h"
#include "columnar/columnar_api.h"
#include "columnar/descriptor_io.h"
#include "base/unicode.h"
#include "base/fatal.h"
#include "base/files.h"
#include "columnar/ids.h"
#include "columnar/parquet_io.h"
#include "columnar/parquet_out.h"
#include "columnar/test_panic.h"
#include "runtime/pool.h"

namespace tessarik {
class DecodeReader;
class PanicRecord;
}  // namespace tessarik

struct TkReader {
  std::shared_ptr<tessarik::DecodeReader> reader;
};

struct TkSchema {
  std::shared_ptr<arrow::Schema> schema;
};

struct TkPanicWatch {
  std::shared_ptr<tessarik::PanicRecord> record;
};

namespace tessarik {

// The broken invariant a reader's latest read ended in, if it did. Arrow's
// error kinds cannot say so, so the reader keeps it beside the stream error
// it returns, for the consumers that can report it as what it is.
class PanicRecord {
 public:
  void set(std::optional<std::string> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = std::move(message);
  }
  std::optional<std::string> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;
};

// The process's exit against the batches in flight. Streams are read and
// written on threads the interpreter does not wait for (a daemon thread's
// pa.table or to_parquet). Such a thread must not be inside Arrow or Parquet
// when the exit destroys those libraries' statics, and must not come back
// from a batch to take the interpreter lock once the interpreter is
// finalizing: CPython then ends the thread by unwinding its stack, which
// aborts the process when a consumer's frame on that stack (pyarrow's
// reader destructor, which releases the lock around our release callback)
// may not throw. So the exit closes the gate while daemon threads can still
// run (stop_work, from the interpreter's exit functions, lock released): it
// waits for the batches in flight, with a bound, and then a moment more for
// whoever was handed a batch or came back from one to be done with it.
// From then on a thread other than the exiting one that ends a batch or
// asks for another parks: it gives up the interpreter lock if it holds it
// and sleeps until the process is gone. A Parquet write stops at its next
// batch and removes its temporary file first. Opening, exporting and
// releasing a reader count as batches. Never destroyed: threads may use it
// during exit.
class ExitGate {
 public:
  static ExitGate& get() {
    static const bool made = [] {
      instance_ = new ExitGate;
      // A child of fork has none of the parent's other threads, so none of
      // their batches to wait for at its exit.
      pthread_atfork(nullptr, nullptr, [] { instance_ = new ExitGate; });
      return true;
    }();
    (void)made;
    return *instance_;
  }

  // One batch of a reader, or one call of the library (a whole Parquet
  // write is one: it checks stopping() between its batches). Nested batches
  // count as the outermost.
  class Batch {
   public:
    Batch() {
      if (depth_++ == 0) get().enter();
    }
    ~Batch() {
      if (--depth_ == 0) get().leave();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
  };

  // Whether this thread's work should stop: the exit began on another one.
  bool stopping() const {
    if (!closing_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_here();
  }

  // Waits for the batches in flight, then until no batch has ended for
  // `grace`: a consumer handed a batch goes on working with it in its own
  // library (importing it, say) until it asks for the next, where it stops.
  // The thread that closes the gate first stays free to use it; `park` is
  // what a parked thread runs first. Closing again only waits again.
  void close(std::chrono::milliseconds bound, std::chrono::milliseconds grace, void (*park)()) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closing_.load(std::memory_order_relaxed)) {
      closer_ = std::this_thread::get_id();
      park_ = park;
      closing_.store(true, std::memory_order_release);
    }
    idle_.wait_until(lock, deadline, [&] { return active_ == 0; });
    while (active_ == 0) {
      const auto quiet_from = last_leave_ + grace;
      if (quiet_from <= std::chrono::steady_clock::now() || quiet_from > deadline) break;
      idle_.wait_until(lock, quiet_from);
    }
  }

 private:
  // Whether the gate is closed to this thread; with mutex_ held.
  bool closed_here() const {
    return closing_.load(std::memory_order_relaxed) && std::this_thread::get_id() != closer_;
  }
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_here()) park(lock);
    ++active_;
  }
  void leave() {
    std::unique_lock<std::mutex> lock(mutex_);
    last_leave_ = std::chrono::steady_clock::now();
    if (--active_ == 0) idle_.notify_all();
    if (closed_here()) park(lock);
  }
  [[noreturn]] void park(std::unique_lock<std::mutex>& lock) {
    void (*first)() = park_;
    lock.unlock();
    if (first != nullptr) first();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::atomic<bool> closing_{false};
  std::thread::id closer_;
  void (*park_)() = nullptr;
  size_t active_ = 0;
  std::chrono::steady_clock::time_point last_leave_;
  static inline ExitGate* instance_ = nullptr;
  static thread_local int depth_;
};

thread_local int ExitGate::depth_ = 0;

// How long the exit waits for the batches in flight (one takes well under
// a second; past the bound the exit goes on regardless), and for consumers
// to be done with the batch they were handed last.
constexpr std::chrono::milliseconds kExitWait{5000};
constexpr std::chrono::milliseconds kExitGrace{250};

// Test hooks: when TESSARIK_TEST_HOLD_BATCH (or TESSARIK_TEST_HOLD_RELEASE)
// is set to a number of milliseconds, every batch a decode stream reads (or
// the release of its reader) first waits that long, inside the batch, so
// that the tests can end the interpreter while a thread is certainly in
// one. Read once per process.
long hold_ms(const char* variable) {
  const char* v = std::getenv(variable);
  return v == nullptr ? 0L : std::strtol(v, nullptr, 10);
}
void hold_for(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void test_hold_point() {
  static const long hold = hold_ms("TESSARIK_TEST_HOLD_BATCH");
  hold_for(hold);
}
void test_release_hold_point() {
  static const long hold = hold_ms("TESSARIK_TEST_HOLD_RELEASE");
  hold_for(hold);
}

// A reader of decoded batches that a broken invariant never escapes.
class DecodeReader : public arrow::RecordBatchReader {
 public:
  const std::shared_ptr<PanicRecord>& panics() const { return panics_; }

  // From now on text columns may come out dictionary-encoded, over one
  // dictionary per column for the rest of the stream: for the Parquet
  // writer, which then writes the indices without hashing a value.
  void use_text_dictionaries() { dictionaries_.resize(projection_size()); }

 protected:
  virtual size_t projection_size() const = 0;
  std::span<TextDictionary> dictionaries() { return dictionaries_; }

  // Runs one read step. A broken invariant inside it becomes the error of
  // that batch, "panic while decoding: ...", and is kept in the record.
  template <class F>
  arrow::Status guarded(F&& step) noexcept {
    std::string message;
    try {
      const ExitGate::Batch batch;
      test_hold_point();
      panics_->set(std::nullopt);
      return step();
    } catch (const Interrupted&) {
      // Whoever interrupted the read holds the reason and reports it.
      return arrow::Status::Cancelled("interrupted");
    } catch (const std::bad_alloc&) {
      message = "memory allocation failed";
    } catch (const std::exception& e) {
      message = e.what();
    }
    const arrow::Status status = to_status(ArrowError::io("panic while decoding: " + message));
    try {
      panics_->set(status.message());
    } catch (...) {
      // Without memory for the record the stream error still reports it.
    }
    return status;
  }

 private:
  std::shared_ptr<PanicRecord> panics_ = std::make_shared<PanicRecord>();
  std::vector<TextDictionary> dictionaries_;
};

namespace {

// Decodes the batches of an Arrow source; it has no end state of its own.
class DecodingReader final : public DecodeReader {
 public:
  DecodingReader(ArrowDecoder decoder, std::shared_ptr<arrow::RecordBatchReader> source)
      : decoder_(std::move(decoder)), source_(std::move(source)) {}
  // Released by whoever holds the exported stream, on any thread.
  ~DecodingReader() override {
    const ExitGate::Batch batch;
    test_release_hold_point();
    source_.reset();
  }

  std::shared_ptr<arrow::Schema> schema() const override { return decoder_.schema(); }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    return guarded([&]() -> arrow::Status {
      std::shared_ptr<arrow::RecordBatch> input;
      ARROW_RETURN_NOT_OK(source_->ReadNext(&input));
      if (!input) {
        *out = nullptr;
        return arrow::Status::OK();
      }
      test_panic_point();
      try {
        const arrow::ArrayVector& columns = input->columns();
        *out = decoder_.decode_batch(columns, dictionaries());
      } catch (const ArrowError& e) {
        return to_status(e);
      }
      return arrow::Status::OK();
    });
  }

 protected:
  size_t projection_size() const override { return decoder_.ids().size(); }

 private:
  ArrowDecoder decoder_;
  std::shared_ptr<arrow::RecordBatchReader> source_;
};

// Decodes the files of a Parquet source one after the other; the first
// error finishes it.
class ParquetReader final : public DecodeReader {
 public:
  explicit ParquetReader(std::unique_ptr<ParquetChunkIter> iter)
      : iter_(std::move(iter)), schema_(iter_->schema()) {}
  ~ParquetReader() override {
    const ExitGate::Batch batch;
    test_release_hold_point();
    iter_.reset();
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    *out = nullptr;
    if (finished_) return arrow::Status::OK();
    return guarded([&]() -> arrow::Status {
      try {
        while (true) {
          if (!iter_->has_file() &&
              iter_->advance_file() == ParquetChunkIter::Advance::NoFilesLeft) {
            return arrow::Status::OK();
          }
          auto batch = iter_->read_batch();
          if (!batch.ok()) {
            finished_ = true;
            return to_status(ArrowError::io("reading row group: " + batch.status().ToString()));
          }
          if (!*batch) continue;  // that file is done
          test_panic_point();
          const arrow::ArrayVector& columns = (*batch)->columns();
          *out = iter_->decoder().decode_batch(columns, dictionaries());
          return arrow::Status::OK();
        }
      } catch (const ArrowError& e) {
        finished_ = true;
        return to_status(e);
      }
    });
  }

 protected:
  // Every file resolves the same projection.
  size_t projection_size() const override { return iter_->projection().size(); }

 private:
  std::unique_ptr<ParquetChunkIter> iter_;
  std::shared_ptr<arrow::Schema> schema_;
  bool finished_ = false;
};

// Runs one C entry point of a stream as a batch of the exit gate, so that
// interpreter exit waits for it.
template <class F>
int32_t gated(TkError* error, F&& body) noexcept {
  return entry(error, [&] {
    const ExitGate::Batch batch;
    body();
  });
}

ArrowOpts arrow_opts(const TkOptions& options) {
  return {column_specs(options), text(options.vin_column), text(options.year_column),
          options.id_labels != 0};
}

void open_decoding(std::shared_ptr<arrow::RecordBatchReader> source, const TkOptions& options,
                   TkReader** reader, TkSchema** schema) {
  ArrowDecoder decoder = ArrowDecoder::make(Db::embedded(), *source->schema(), arrow_opts(options));
  auto out_schema = std::make_unique<TkSchema>(TkSchema{decoder.schema()});
  auto out_reader = std::make_unique<TkReader>(
      TkReader{std::make_shared<DecodingReader>(std::move(decoder), std::move(source))});
  *schema = out_schema.release();
  *reader = out_reader.release();
}

int32_t open_stream(ArrowArrayStream* source, const TkOptions* options, TkReader** reader,
                    TkSchema** schema, TkError* error) {
  return gated(error, [&] {
    auto imported = arrow::ImportRecordBatchReader(source);
    if (!imported.ok()) {
      throw ArrowError::invalid("importing an Arrow stream: " + imported.status().ToString());
    }
    open_decoding(*std::move(imported), *options, reader, schema);
  });
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> import_batch(ArrowSchema* c_schema,
                                                                ArrowArray* c_array) {
  auto type = arrow::ImportType(c_schema);
  if (!type.ok()) {
    if (c_array->release != nullptr) c_array->release(c_array);
    return type.status();
  }
  ARROW_ASSIGN_OR_RAISE(auto array, arrow::ImportArray(c_array, *type));
  ARROW_ASSIGN_OR_RAISE(array, arrow::util::EnsureAlignment(std::move(array),
                                                            arrow::util::kValueAlignment,
                                                            columnar_pool()));
  if (array->type_id() == arrow::Type::STRUCT) return arrow::RecordBatch::FromStructArray(array);
  // A plain array is a one-column table whose column is called "vin".
  auto one = arrow::schema({arrow::field("vin", array->type(), true)});
  return arrow::RecordBatch::Make(std::move(one), array->length(), {array});
}

int32_t open_array(ArrowSchema* source_schema, ArrowArray* source_array, const TkOptions* options,
                   TkReader** reader, TkSchema** schema, TkError* error) {
  return gated(error, [&] {
    auto batch = import_batch(source_schema, source_array);
    if (!batch.ok()) {
      throw ArrowError::invalid("importing an Arrow array: " + batch.status().ToString());
    }
    auto one = arrow::RecordBatchReader::Make({*batch}, (*batch)->schema());
    if (!one.ok()) throw ArrowError::invalid("importing an Arrow array: " + one.status().ToString());
    open_decoding(*std::move(one), *options, reader, schema);
  });
}

int32_t open_parquet(TkText path, const TkOptions* options, TkReader** reader, TkSchema** schema,
                     TkError* error) {
  return gated(error, [&] {
    ParquetOpts opts{column_specs(*options),   text(options->vin_column),
                     text(options->year_column), options->batch_size,
                     options->sample_rows,       options->id_labels != 0};
    auto iter = std::make_unique<ParquetChunkIter>(Db::embedded(), std::string(path.data, path.length),
                                                   std::move(opts));
    auto out_schema = std::make_unique<TkSchema>(TkSchema{iter->schema()});
    auto out_reader =
        std::make_unique<TkReader>(TkReader{std::make_shared<ParquetReader>(std::move(iter))});
    *schema = out_schema.release();
    *reader = out_reader.release();
  });
}

int32_t export_schema(const TkSchema* schema, ArrowSchema* out, TkError* error) {
  return gated(error, [&] {
    const arrow::Status st = arrow::ExportSchema(*schema->schema, out);
    if (!st.ok()) throw ArrowError::invalid("exporting the output schema: " + st.ToString());
  });
}

int32_t export_stream(TkReader* reader, ArrowArrayStream* out, TkError* error) {
  std::unique_ptr<TkReader> owned(reader);
  return gated(error, [&] {
    const arrow::Status st = arrow::ExportRecordBatchReader(std::move(owned->reader), out);
    if (!st.ok()) throw arrow_error(st);
  });
}

int32_t write_parquet(TkReader* reader, TkText path, uint64_t row_group_size,
                      uint64_t* rows_written, TkError* error) {
  std::unique_ptr<TkReader> owned(reader);
  return gated(error, [&] {
    const std::string dst(path.data, path.length);
    const std::string shown = utf8_lossy(dst);
    const auto io_error = [&](const std::system_error& e) {
      return ArrowError::io(shown + ": " + std::system_category().message(e.code().value()));
    };
    // Until commit() the destination keeps whatever it held: a failed or
    // cancelled write leaves no partial file behind.
    std::optional<StagedOutput> out;
    try {
      out.emplace(dst);
    } catch (const std::system_error& e) {
      throw io_error(e);
    }
    const auto sink = std::make_shared<DescriptorStream>(out->take_fd());

    DecodeReader& batches = *owned->reader;
    batches.use_text_dictionaries();
    auto writer = open_parquet_writer(*batches.schema(), sink, row_group_size);
    if (!writer.ok()) throw ArrowError::io(shown + ": " + writer.status().ToString());

    uint64_t rows = 0;
    while (true) {
      if (ExitGate::get().stopping()) throw ArrowError::io("writing " + shown + ": the process is exiting");
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status st = batches.ReadNext(&batch);
      if (!st.ok()) {
        // Our own consumer: a broken invariant stays one, not an I/O error.
        if (std::optional<std::string> panic = batches.panics()->get()) fatal(*panic);
        throw arrow_error(st);
      }
      if (!batch) break;
      interruption_point();
      const arrow::Status written = (*writer)->WriteRecordBatch(*batch);
      if (!written.ok()) throw ArrowError::io("writing row group: " + written.ToString());
      rows += static_cast<uint64_t>(batch->num_rows());
    }
    arrow::Status st = (*writer)->Close();
    if (st.ok()) st = sink->Close();
    if (!st.ok()) throw ArrowError::io("finalizing " + shown + ": " + st.ToString());
    try {
      out->commit();
    } catch (const std::system_error& e) {
      throw ArrowError::io("finalizing " + shown + ": " + std::system_category().message(e.code().value()));
    }
    *rows_written = rows;
  });
}

int32_t watch_panics(const TkReader* reader, TkPanicWatch** watch, TkError* error) {
  return gated(error, [&] { *watch = new TkPanicWatch{reader->reader->panics()}; });
}

int32_t panic_status(const TkPanicWatch* watch, TkError* error) {
  return gated(error, [&] {
    if (std::optional<std::string> panic = watch->record->get()) fatal(*panic);
  });
}

void stop_work(void (*park)()) { ExitGate::get().close(kExitWait, kExitGrace, park); }

void free_reader(TkReader* reader) {
  const ExitGate::Batch batch;
  std::unique_ptr<TkReader> owned(reader);
}
void free_schema(TkSchema* schema) { std::unique_ptr<TkSchema> owned(schema); }
void free_watch(TkPanicWatch* watch) { std::unique_ptr<TkPanicWatch> owned(watch); }
void free_error(TkError* error) {
  std::free(error->message);
  error->message = nullptr;
  error->length = 0;
}

constexpr TkColumnarApi kApi = {
    TESSARIK_COLUMNAR_ABI, open_stream,  open_array,   open_parquet, export_schema,
    export_stream,         write_parquet, watch_panics, panic_status, free_reader,
    free_schema,           free_watch,    free_error,   stop_work,
};

}  // namespace

}  // namespace tessarik

extern "C" const TkColumnarApi* tessarik_columnar_api(void) { return &tessarik::kApi; }

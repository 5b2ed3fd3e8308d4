// Arrow batches in, typed Arrow columns out: schema resolution and the
// decoder of one batch. Columnar layer.
#include "columnar/arrow_io.h"

#include "base/quoted.h"
#include "base/unicode.h"

#include <arrow/array/concatenate.h>
#include <arrow/compute/cast.h>
#include <arrow/util/float16.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "engine/lib.h"
#include "runtime/pool.h"

namespace tessarik {

namespace {

// Output column holding each row's decoded model year. with_columns rejects an input column of the
// same name.
constexpr char kDecodedModelYear[] = "decoded_model_year";

// True for an empty view. Fails at the first sequence decode_utf8 rejects, so overlongs and
// surrogates also fail.
bool is_utf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    const Utf8Char ch = decode_utf8(s, at);
    if (!ch.valid) return false;
    at += ch.length;
  }
  return true;
}

// Decoded lossily so that names quoted in error messages are valid UTF-8.
std::string field_name(const arrow::Schema& schema, size_t i) {
  return utf8_lossy(schema.field(static_cast<int>(i))->name());
}

// Case-sensitive match where the first field wins. It never returns nullopt: an absent name throws
// an invalid error.
std::optional<size_t> exact_field(const arrow::Schema& schema, const std::string& name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return static_cast<size_t>(i);
  }
  throw ArrowError::invalid("no column named " + quoted_form(name));
}

template <class T>
T ok_or_throw(arrow::Result<T> r) {
  // Failed results become ArrowError through arrow_error, keeping the invalid/io split.
  if (!r.ok()) throw arrow_error(r.status());
  return std::move(r).ValueUnsafe();
}

void ok_or_throw(const arrow::Status& s) {
  if (!s.ok()) throw arrow_error(s);
}

// Loops because a dictionary's value type can itself be a dictionary; each Safe cast peels off one
// level.
arrow::Result<std::shared_ptr<arrow::Array>> decode_dictionary(std::shared_ptr<arrow::Array> array) {
  while (array->type_id() == arrow::Type::DICTIONARY) {
    auto values = static_cast<const arrow::DictionaryType&>(*array->type()).value_type();
    ARROW_ASSIGN_OR_RAISE(array, arrow::compute::Cast(*array, values,
                                                      arrow::compute::CastOptions::Safe()));
  }
  return array;
}

// Binary values that are not UTF-8 become null instead of failing the cast.
template <class BinaryArrayT>
arrow::Result<std::shared_ptr<arrow::StringArray>> utf8_from_binary(const arrow::Array& array) {
  const auto& a = static_cast<const BinaryArrayT&>(array);
  int64_t bytes = 0;
  // First pass sums the bytes of non-null values, so that both reservations let the second pass
  // use the unchecked appends.
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!a.IsNull(i)) bytes += static_cast<int64_t>(a.GetView(i).size());
  }
  arrow::StringBuilder builder(columnar_pool());
  ARROW_RETURN_NOT_OK(builder.Reserve(a.length()));
  ARROW_RETURN_NOT_OK(builder.ReserveData(bytes));
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) {
      builder.UnsafeAppendNull();
      continue;
    }
    const std::string_view v = a.GetView(i);
    if (is_utf8(v)) {
      builder.UnsafeAppend(v);
    } else {
      // Invalid text becomes null rather than failing the column. Nulls in the input stay null.
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::StringArray> out;
  ARROW_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

// Calls `fn(i, value)` for every non-null slot of a numeric array, with the
// value as int64 (integers; `ok` false above the int64 range) or double.
template <class Fn>
arrow::Status visit_numbers(const arrow::Array& array, Fn&& fn) {
  // Visits only non-null slots. The value handed to fn is optional<int64_t> for integer types and
  // double for float types, so fn must accept both.
  const auto each = [&](auto value_at) {
    for (int64_t i = 0; i < array.length(); ++i) {
      if (!array.IsNull(i)) fn(i, value_at(i));
    }
  };
  using arrow::Type;
  switch (array.type_id()) {
#define TESSARIK_INTEGER(ID, ARRAY)                                                     \
  case Type::ID: {                                                                      \
    const auto& a = static_cast<const arrow::ARRAY&>(array);                            \
    each([&](int64_t i) { return std::optional<int64_t>(static_cast<int64_t>(a.Value(i))); }); \
    return arrow::Status::OK();                                                         \
  }
    // All of these widen to int64 exactly.
    TESSARIK_INTEGER(INT8, Int8Array)
    TESSARIK_INTEGER(INT16, Int16Array)
    TESSARIK_INTEGER(INT32, Int32Array)
    TESSARIK_INTEGER(INT64, Int64Array)
    TESSARIK_INTEGER(UINT8, UInt8Array)
    TESSARIK_INTEGER(UINT16, UInt16Array)
    TESSARIK_INTEGER(UINT32, UInt32Array)
#undef TESSARIK_INTEGER
    case Type::UINT64: {
      const auto& a = static_cast<const arrow::UInt64Array&>(array);
      each([&](int64_t i) {
        const uint64_t v = a.Value(i);
        // Values above INT64_MAX, e.g. 2^63, become an empty optional, which the callers turn into
        // null.
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::optional<int64_t>()
                   : std::optional<int64_t>(static_cast<int64_t>(v));
      });
      return arrow::Status::OK();
    }
    case Type::HALF_FLOAT: {
      const auto& a = static_cast<const arrow::HalfFloatArray&>(array);
      // Half floats are widened to double through Arrow's Float16.
      each([&](int64_t i) { return arrow::util::Float16::FromBits(a.Value(i)).ToDouble(); });
      return arrow::Status::OK();
    }
    case Type::FLOAT: {
      const auto& a = static_cast<const arrow::FloatArray&>(array);
      each([&](int64_t i) { return static_cast<double>(a.Value(i)); });
      return arrow::Status::OK();
    }
    case Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(array);
      each([&](int64_t i) { return a.Value(i); });
      return arrow::Status::OK();
    }
    default:
      // Dictionary arrays also land here, so callers decode them first.
      return arrow::Status::TypeError("not a numeric column: ", array.type()->ToString());
  }
}

// Empty input or a value outside int32 gives null, e.g. 3000000000.
std::optional<int32_t> int32_of(std::optional<int64_t> v) {
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

// Floats truncate toward zero; NaN and values outside the range are null.
std::optional<int32_t> int32_of(double v) {
  // NaN has to be caught first: every comparison with NaN is false, so it would pass the range
  // check.
  if (std::isnan(v)) return std::nullopt;
  // For example, 2023.9 gives 2023 and -0.7 gives 0. Infinities fail the range check.
  const double t = std::trunc(v);
  if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(t);
}

// With column_names, element 26 is labelled "attr_26"; otherwise the label is the id's name.
std::string label_of(const IdMeta& id, bool column_names) {
  return column_names ? "attr_" + std::to_string(id.element_id) : id.name;
}

}  // namespace

// Every columnar builder allocates from Arrow's system pool.
arrow::MemoryPool* columnar_pool() { return arrow::system_memory_pool(); }

// Invalid and IOError keep only their message. Any other code becomes an io error carrying the
// full status text, including the code.
ArrowError arrow_error(const arrow::Status& status) {
  switch (status.code()) {
    case arrow::StatusCode::Invalid:
      return ArrowError::invalid(status.message());
    case arrow::StatusCode::IOError:
      return ArrowError::io(status.message());
    default:
      return ArrowError::io(status.ToString());
  }
}

// Inverse mapping for handing errors back through Arrow interfaces: an invalid kind becomes
// Status::Invalid and everything else becomes IOError.
arrow::Status to_status(const ArrowError& error) {
  return error.kind() == ArrowError::Kind::Invalid ? arrow::Status::Invalid(error.what())
                                                   : arrow::Status::IOError(error.what());
}

// Unwraps nested dictionaries to the type their values decode to.
std::shared_ptr<arrow::DataType> value_type(std::shared_ptr<arrow::DataType> type) {
  while (type->id() == arrow::Type::DICTIONARY) {
    type = static_cast<const arrow::DictionaryType&>(*type).value_type();
  }
  return type;
}

// Binary kinds count as text because cast_to_utf8 accepts them, nulling values that are not UTF-8.
bool is_text_type(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::BINARY:
    case Type::LARGE_BINARY:
    case Type::BINARY_VIEW:
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::STRING_VIEW:
      return true;
    default:
      return false;
  }
}

// Float types are excluded; integer_values relies on this.
bool is_integer_type(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
    case Type::UINT64:
      return true;
    default:
      return false;
  }
}

namespace {

// Exactly the types visit_numbers can read.
bool is_number_type(const arrow::DataType& type) {
  using arrow::Type;
  return is_integer_type(type) || type.id() == Type::HALF_FLOAT || type.id() == Type::FLOAT ||
         type.id() == Type::DOUBLE;
}

}  // namespace

namespace {

// A producer's utf8 column may still hold bytes that are not UTF-8 (Arrow
// does not check on import); those values become null, as in binary columns,
// so that no invalid string reaches the output.
arrow::Result<std::shared_ptr<arrow::StringArray>> valid_utf8(std::shared_ptr<arrow::StringArray> a) {
  // Returns the input array itself unless some non-null value is invalid; only then is it rebuilt.
  const int64_t n = a->length();
  if (n == 0) return a;
  const uint8_t* data = a->raw_data();
  const int64_t begin = a->value_offset(0), end = a->value_offset(n);
  // Fast path: when every byte between the first and last offsets is ASCII, every value is valid.
  // That span includes bytes under null slots, so non-ASCII bytes there only send the check to the
  // per-value loop.
  if (data == nullptr || std::all_of(data + begin, data + end, [](uint8_t b) { return b < 0x80; })) return a;
  for (int64_t i = 0; i < n; ++i) {
    // The rebuild reads the StringArray as binary, turning each invalid value into null.
    if (!a->IsNull(i) && !is_utf8(a->GetView(i))) return utf8_from_binary<arrow::StringArray>(*a);
  }
  return a;
}

}  // namespace

// Dictionaries are decoded first. Large and view strings are cast to plain utf8 and then checked.
// Binary kinds go through utf8_from_binary. Any other type gives a TypeError.
arrow::Result<std::shared_ptr<arrow::StringArray>> cast_to_utf8(std::shared_ptr<arrow::Array> array) {
  ARROW_ASSIGN_OR_RAISE(array, decode_dictionary(std::move(array)));
  using arrow::Type;
  switch (array->type_id()) {
    case Type::STRING:
      return valid_utf8(std::static_pointer_cast<arrow::StringArray>(array));
    case Type::LARGE_STRING:
    case Type::STRING_VIEW: {
      ARROW_ASSIGN_OR_RAISE(auto cast, arrow::compute::Cast(*array, arrow::utf8(),
                                                            arrow::compute::CastOptions::Safe()));
      return valid_utf8(std::static_pointer_cast<arrow::StringArray>(cast));
    }
    case Type::BINARY:
      return utf8_from_binary<arrow::BinaryArray>(*array);
    case Type::LARGE_BINARY:
      return utf8_from_binary<arrow::LargeBinaryArray>(*array);
    case Type::BINARY_VIEW:
      return utf8_from_binary<arrow::BinaryViewArray>(*array);
    default:
      return arrow::Status::TypeError("cannot cast ", array->type()->ToString(), " to utf8");
  }
}

// Two passes: converted values are gathered first, then appended after one reservation. Nulls, NaN
// and out-of-range values all become null. Non-numeric types fail inside visit_numbers.
arrow::Result<std::shared_ptr<arrow::Int32Array>> cast_to_int32(std::shared_ptr<arrow::Array> array) {
  ARROW_ASSIGN_OR_RAISE(array, decode_dictionary(std::move(array)));
  std::vector<std::optional<int32_t>> values(static_cast<size_t>(array->length()));
  ARROW_RETURN_NOT_OK(visit_numbers(*array, [&](int64_t i, auto v) {
    values[static_cast<size_t>(i)] = int32_of(v);
  }));
  arrow::Int32Builder builder(columnar_pool());
  ARROW_RETURN_NOT_OK(builder.Reserve(array->length()));
  for (const auto& v : values) {
    if (v) {
      builder.UnsafeAppend(*v);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Int32Array> out;
  ARROW_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

arrow::Result<std::vector<std::optional<int64_t>>> integer_values(std::shared_ptr<arrow::Array> array) {
  ARROW_ASSIGN_OR_RAISE(array, decode_dictionary(std::move(array)));
  // Floats are rejected here, so the double branch of visit_numbers never runs below. It must
  // still compile, which is why the assignment sits under if constexpr.
  if (!is_integer_type(*array->type())) {
    return arrow::Status::TypeError("not an integer column: ", array->type()->ToString());
  }
  std::vector<std::optional<int64_t>> values(static_cast<size_t>(array->length()));
  ARROW_RETURN_NOT_OK(visit_numbers(*array, [&](int64_t i, auto v) {
    // A UINT64 value above INT64_MAX stays empty, indistinguishable from null.
    if constexpr (std::is_same_v<decltype(v), std::optional<int64_t>>) values[static_cast<size_t>(i)] = v;
  }));
  return values;
}

std::optional<size_t> vin_by_name(const arrow::Schema& schema, const std::optional<std::string>& name) {
  // An explicit name must match exactly and throws when absent. Otherwise any field equal to "vin"
  // ignoring ASCII case is a candidate. No match gives nullopt; two matches, e.g. "VIN" and "vin",
  // throw.
  if (name) return exact_field(schema, *name);
  std::vector<size_t> matches;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (ascii_iequal(schema.field(i)->name(), "vin")) matches.push_back(static_cast<size_t>(i));
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() > 1) {
    throw ArrowError::invalid("ambiguous VIN column: " + names(schema, matches) + " all match by name");
  }
  return matches[0];
}

std::optional<size_t> year_by_name(const arrow::Schema& schema,
                                   const std::optional<std::string>& name) {
  // An explicit name is handled as for the VIN column. Without one, no match leaves the decoder
  // without a caller-year column.
  if (name) return exact_field(schema, *name);
  static constexpr std::string_view kCandidates[] = {"year", "model_year", "model_yr_num",
                                                     "veh_mfg_yr", "sf_model_year"};
  // Every candidate is tried, so two plausible year columns are ambiguous
  // rather than resolved by an order the caller cannot see.
  std::vector<size_t> matches;
  // The candidates differ even ignoring case, so each field index can enter matches at most once.
  for (std::string_view candidate : kCandidates) {
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (ascii_iequal(schema.field(i)->name(), candidate)) {
        matches.push_back(static_cast<size_t>(i));
      }
    }
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() > 1) throw ArrowError::invalid("ambiguous caller-year column: " + names(schema, matches));
  return matches[0];
}

// Comma-separated lossy field names, e.g. "VIN, vin".
std::string names(const arrow::Schema& schema, std::span<const size_t> indices) {
  std::string out;
  for (size_t k = 0; k < indices.size(); ++k) {
    if (k > 0) out += ", ";
    out += field_name(schema, indices[k]);
  }
  return out;
}

ArrowDecoder ArrowDecoder::make(const Db& db, const arrow::Schema& input, const ArrowOpts& opts) {
  // Projection columns are resolved before the VIN and year columns are detected, so their errors
  // are reported first.
  std::vector<IdMeta> ids = resolve_columns(db, opts.columns);
  const std::optional<size_t> vin = vin_by_name(input, opts.vin_column);
  if (!vin) {
    throw ArrowError::invalid(
        "could not autodetect a VIN-like column \xE2\x80\x94 pass the column name explicitly");
  }
  const std::optional<size_t> year = year_by_name(input, opts.year_column);
  return with_columns(db, input, *vin, year, std::move(ids), opts.column_names);
}

ArrowDecoder ArrowDecoder::with_columns(const Db& db, const arrow::Schema& input, size_t vin_index,
                                        std::optional<size_t> year_index, std::vector<IdMeta> ids,
                                        bool column_names) {
  // Validates the indices and column types, then builds the output schema in order: VIN, the
  // optional caller year, decoded_model_year, then one field per projected id. decode_batch fills
  // its columns in that same order.
  const size_t n = static_cast<size_t>(input.num_fields());
  const std::string count = std::to_string(n);
  if (vin_index >= n) {
    throw ArrowError::invalid("VIN column index " + std::to_string(vin_index) +
                              " is past the end of a " + count + "-column schema");
  }
  const auto& vin_field = input.field(static_cast<int>(vin_index));
  // value_type lets dictionary-encoded text pass.
  if (!is_text_type(*value_type(vin_field->type()))) {
    throw ArrowError::invalid("VIN column " + quoted_form(field_name(input, vin_index)) + " holds " +
                              vin_field->type()->ToString() + ", not text");
  }
  if (year_index) {
    if (*year_index == vin_index) {
      throw ArrowError::invalid("column " + quoted_form(field_name(input, vin_index)) +
                                " was named as both the VIN and the caller-year column");
    }
    if (*year_index >= n) {
      throw ArrowError::invalid("caller-year column index " + std::to_string(*year_index) +
                                " is past the end of a " + count + "-column schema");
    }
    const auto& year_field = input.field(static_cast<int>(*year_index));
    // Any numeric type is accepted; decode_batch converts it through cast_to_int32.
    if (!is_number_type(*value_type(year_field->type()))) {
      throw ArrowError::invalid("caller-year column " + quoted_form(field_name(input, *year_index)) +
                                " holds " + year_field->type()->ToString() +
                                ", not a number; cast it to an integer or float column first");
    }
  }

  arrow::FieldVector fields;
  std::vector<std::string> used;
  // The VIN field is utf8 whatever the input text type, because decode_batch outputs the cast
  // array. The caller year is likewise always int32.
  fields.push_back(arrow::field(vin_field->name(), arrow::utf8(), true));
  used.push_back(vin_field->name());
  if (year_index) {
    const std::string& name = input.field(static_cast<int>(*year_index))->name();
    fields.push_back(arrow::field(name, arrow::int32(), true));
    used.push_back(name);
  }
  // Checks each label against all earlier ones. Without column_names, two projected ids with the
  // same name therefore also collide.
  const auto taken = [&](const std::string& label) {
    return std::find(used.begin(), used.end(), label) != used.end();
  };
  if (taken(kDecodedModelYear)) {
    throw ArrowError::invalid(std::string("input already has a column named ") + kDecodedModelYear +
                              "; remove or rename it");
  }
  fields.push_back(arrow::field(kDecodedModelYear, arrow::int32(), true));
  used.emplace_back(kDecodedModelYear);
  for (const IdMeta& id : ids) {
    std::string label = label_of(id, column_names);
    if (taken(label)) {
      throw ArrowError::invalid("projected column " + quoted_form(label) +
                                " collides with a passthrough column of the same name; rename "
                                "the input column or drop that element from the projection");
    }
    // Int elements become int64 and Decimal elements float64. All other kinds are utf8, which
    // decode_batch may later replace with a dictionary type.
    std::shared_ptr<arrow::DataType> type = id.kind == ValueKind::Int       ? arrow::int64()
                                            : id.kind == ValueKind::Decimal ? arrow::float64()
                                                                            : arrow::utf8();
    // Each projected field records its element id and variable name as metadata.
    auto metadata = arrow::key_value_metadata({"element_id", "variable"},
                                              {std::to_string(id.element_id), id.name});
    fields.push_back(arrow::field(label, std::move(type), true, std::move(metadata)));
    used.push_back(std::move(label));
  }

  ArrowDecoder decoder(db);
  decoder.year_index_ = year_index;
  decoder.ids_ = std::move(ids);
  decoder.schema_ = arrow::schema(std::move(fields));
  decoder.vin_index_ = vin_index;
  // Must follow the move into decoder.ids_, because the local ids is empty after it.
  decoder.column_of_ = column_of_elements(decoder.ids_);
  return decoder;
}

namespace {

// One column of a batch decoded in several chunks. Dictionary chunks share
// the dictionary of the last one (it only grew, so their indices still
// hold); when a dictionary filled up on the way, the column is plain text.
std::shared_ptr<arrow::Array> join_chunks(arrow::ArrayVector chunks) {
  // When only some chunks are dictionary-encoded, all of them are decoded to plain values so that
  // Concatenate sees one type.
  const bool dictionary = std::all_of(chunks.begin(), chunks.end(), [](const auto& a) {
    return a->type_id() == arrow::Type::DICTIONARY;
  });
  if (dictionary) {
    // Each chunk's array data is copied and given the last dictionary, leaving the original chunk
    // untouched.
    const auto& last = static_cast<const arrow::DictionaryArray&>(*chunks.back()).dictionary();
    for (auto& chunk : chunks) {
      auto data = chunk->data()->Copy();
      data->dictionary = last->data();
      chunk = arrow::MakeArray(std::move(data));
    }
  } else {
    for (auto& chunk : chunks) chunk = ok_or_throw(decode_dictionary(std::move(chunk)));
  }
  return ok_or_throw(arrow::Concatenate(chunks));
}

}  // namespace

std::shared_ptr<arrow::RecordBatch> ArrowDecoder::decode_batch(
    std::span<const std::shared_ptr<arrow::Array>> columns, std::span<TextDictionary> dictionaries) const {
  const size_t n = columns.size();
  // Only the columns this decoder reads must exist; extra columns are ignored.
  if (n <= vin_index_ || (year_index_ && n <= *year_index_)) {
    throw ArrowError::invalid("batch has " + std::to_string(n) +
                              " columns, too few for the schema this decoder was built for");
  }
  auto vin_cast = cast_to_utf8(columns[vin_index_]);
  // Cast failures are reported as io errors carrying the Arrow status text.
  if (!vin_cast.ok()) throw ArrowError::io("casting VIN column: " + vin_cast.status().ToString());
  const std::shared_ptr<arrow::StringArray> vin_array = *std::move(vin_cast);
  const size_t rows = static_cast<size_t>(vin_array->length());
  std::vector<std::string> vins(rows);
  for (size_t i = 0; i < rows; ++i) {
    // Checked at rows 0, 4096, 8192 and so on.
    if (i % 4096 == 0) interruption_point();  // a huge batch takes a while
    // Null VINs decode as empty strings.
    if (!vin_array->IsNull(static_cast<int64_t>(i))) vins[i] = vin_array->GetView(static_cast<int64_t>(i));
  }

  std::shared_ptr<arrow::Int32Array> year_array;
  std::vector<std::optional<int32_t>> caller_years;
  if (year_index_) {
    auto year_cast = cast_to_int32(columns[*year_index_]);
    if (!year_cast.ok()) {
      throw ArrowError::io("casting caller-year column to int: " + year_cast.status().ToString());
    }
    year_array = *std::move(year_cast);
    // Sized by the year array, not by rows. The chunk loop hands over an empty span once a chunk
    // starts past its end.
    caller_years.resize(static_cast<size_t>(year_array->length()));
    for (size_t i = 0; i < caller_years.size(); ++i) {
      if (!year_array->IsNull(static_cast<int64_t>(i))) {
        caller_years[i] = year_array->Value(static_cast<int64_t>(i));
      }
    }
  }

  // One clock reading for the whole batch: equal VINs decode equally.
  const Clock clock = read_clock();
  const Db& db = *db_;
  std::vector<std::optional<int32_t>> decoded_years(rows);
  arrow::ArrayVector projected;
  {
    auto pool = batch_pool();
    // The rows go through the cells at most kChunkRows at a time, so a
    // source that hands over one huge batch does not need cells of its size.
    // Rows are decoded in locality order within a chunk, and smaller chunks
    // measurably lose that benefit; 65536 is the default Parquet batch.
    constexpr size_t kChunkRows = 65536;
    // For example, 100000 rows give one chunk of 65536 rows and then one of 34464.
    const size_t chunk = std::min(rows, kChunkRows);
    // The cell planes are kept across calls and reallocated only when a chunk needs more capacity
    // than they hold.
    if (!cells_ || cells_->capacity() < chunk) cells_ = std::make_unique<CellPlanes>(ids_, chunk);
    std::vector<arrow::ArrayVector> chunks(ids_.size());
    // With zero rows the loop still runs once, so every projected id gets one empty array. The
    // step of at least 1 keeps that pass from repeating.
    for (size_t start = 0; start < rows || (rows == 0 && start == 0); start += std::max<size_t>(chunk, 1)) {
      const size_t n = std::min(chunk, rows - start);
      const std::span<const std::optional<int32_t>> years =
          start < caller_years.size()
              ? std::span<const std::optional<int32_t>>(caller_years).subspan(start)
              : std::span<const std::optional<int32_t>>();
      // Computed texts of the chunk; the arrays copy them.
      TextStore store;
      // The planes are cleared for this chunk's n rows before they are filled.
      cells_->reset(n);
      decode_batch_ids(*pool, db,
                       RowPhase{std::span<const std::string>(vins).subspan(start, n), years, clock,
                                ids_, column_of_, std::span(decoded_years).subspan(start, n),
                                cells_.get()},
                       store);
      // Each chunk's arrays are taken before the next reset overwrites the planes.
      arrow::ArrayVector arrays = cell_columns(*pool, ids_, *cells_, dictionaries);
      for (size_t j = 0; j < ids_.size(); ++j) chunks[j].push_back(std::move(arrays[j]));
    }
    projected.reserve(ids_.size());
    // A single chunk is used as it is; several are joined by join_chunks.
    for (auto& c : chunks) projected.push_back(c.size() == 1 ? std::move(c[0]) : join_chunks(std::move(c)));
  }

  arrow::ArrayVector out;
  out.reserve(3 + ids_.size());
  // The cast utf8 array, matching the utf8 VIN field of the schema.
  out.push_back(vin_array);
  if (year_array) out.push_back(year_array);
  {
    // Rows whose year was not decoded become null.
    arrow::Int32Builder builder(columnar_pool());
    ok_or_throw(builder.Reserve(static_cast<int64_t>(rows)));
    for (const auto& y : decoded_years) {
      if (y) {
        builder.UnsafeAppend(*y);
      } else {
        builder.UnsafeAppendNull();
      }
    }
    out.push_back(ok_or_throw(builder.Finish()));
  }
  // Dictionary-encoded text columns change their fields' types, nothing else.
  std::shared_ptr<arrow::Schema> schema = schema_;
  // Projected columns start at index 2, or at 3 when there is a caller-year column.
  const size_t first = out.size();
  for (size_t j = 0; j < projected.size(); ++j) {
    const int i = static_cast<int>(first + j);
    // Only a type that differs, such as a dictionary-encoded text column, replaces its field.
    // WithType keeps the field's name and metadata.
    if (!projected[j]->type()->Equals(*schema->field(i)->type())) {
      schema = ok_or_throw(schema->SetField(i, schema->field(i)->WithType(projected[j]->type())));
    }
  }
  for (auto& array : projected) out.push_back(std::move(array));
  // The row count is the VIN array's length, which every column was built to match.
  return arrow::RecordBatch::Make(std::move(schema), static_cast<int64_t>(rows), std::move(out));
}

}  // namespace tessarik

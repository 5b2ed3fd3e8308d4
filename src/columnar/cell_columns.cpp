// Arrow arrays from the row phase's cells; the per-column text
// dictionaries. Columnar layer.
#include "columnar/cell_columns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "columnar/arrow_io.h"

namespace tessarik {

namespace {

// A dictionary page holds 4 bytes of length plus the bytes of each value;
// the Parquet writer gives up dictionary encoding past 1 MiB.
constexpr size_t kDictionaryPageBytes = 512 * 1024;
// Caps the number of distinct values. A dictionary counts as full at whichever of this and the
// page-byte limit it reaches first.
constexpr size_t kDictionaryValues = 1 << 16;

// The length is shifted into the top 16 bits before the multiply, so one address seen with two
// different lengths gives two keys. Callers drop the low 16 bits of the product and mask the rest
// to the table size.
uint64_t address_hash(const char* data, uint32_t length) {
  return (std::bit_cast<uint64_t>(data) ^ (uint64_t{length} << 48)) * 0x9E3779B97F4A7C15ull;
}

// Failure throws the converted Arrow error, so callers never get a null buffer.
std::shared_ptr<arrow::Buffer> allocate(int64_t bytes) {
  auto buffer = arrow::AllocateBuffer(bytes, columnar_pool());
  if (!buffer.ok()) throw arrow_error(buffer.status());
  return std::shared_ptr<arrow::Buffer>(*std::move(buffer));
}

// States ordered at or after Value hold a value. dictionary_column treats exactly Value as an
// archive text and any later state as text that must be copied.
bool holds_value(uint8_t state) { return state >= static_cast<uint8_t>(CellState::Value); }

// The validity bitmap of a column; sets `nulls`.
std::shared_ptr<arrow::Buffer> validity(const uint8_t* states, size_t rows, int64_t& nulls) {
  // Arrow's bitmap is least-significant bit first. With 10 rows there are 2 bytes, and the second
  // byte holds bits for rows 8 and 9 only, with its upper six bits left zero.
  auto buffer = allocate(static_cast<int64_t>((rows + 7) / 8));
  uint8_t* bits = buffer->mutable_data();
  size_t set = 0;
  for (size_t r = 0; r < rows; r += 8) {
    uint8_t byte = 0;
    const size_t n = std::min<size_t>(8, rows - r);
    for (size_t k = 0; k < n; ++k) {
      const bool value = holds_value(states[r + k]);
      byte |= static_cast<uint8_t>(value) << k;
      set += value;
    }
    bits[r / 8] = byte;
  }
  nulls = static_cast<int64_t>(rows - set);
  return buffer;
}

// Text, and any kind the switch does not list, falls through to Utf8.
std::shared_ptr<arrow::DataType> arrow_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::Int:
      return arrow::int64();
    case ValueKind::Decimal:
      return arrow::float64();
    case ValueKind::Text:
      break;
  }
  return arrow::utf8();
}

// An Int64 or Float64 column: the slots' bits, zero where null.
std::shared_ptr<arrow::ArrayData> number_column(const CellPlanes& cells, size_t j, ValueKind kind) {
  const size_t rows = cells.rows();
  const uint8_t* states = cells.states(j);
  const uint64_t* slots = cells.slots(j);
  int64_t nulls = 0;
  auto valid = validity(states, rows, nulls);
  auto values = allocate(static_cast<int64_t>(rows * 8));
  auto* out = reinterpret_cast<uint64_t*>(values->mutable_data());
  // Null rows write 0 rather than whatever their slot holds.
  for (size_t r = 0; r < rows; ++r) out[r] = holds_value(states[r]) ? slots[r] : 0;
  return arrow::ArrayData::Make(arrow_type(kind), static_cast<int64_t>(rows), {valid, values}, nulls);
}

std::shared_ptr<arrow::ArrayData> utf8_column(const CellPlanes& cells, size_t j) {
  const size_t rows = cells.rows();
  const uint8_t* states = cells.states(j);
  const uint32_t* lengths = cells.lengths(j);
  int64_t nulls = 0;
  auto valid = validity(states, rows, nulls);
  uint64_t bytes = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (holds_value(states[r])) bytes += lengths[r];
  }
  // Utf8 offsets are 32-bit, so the total is measured before anything is copied. That lets the
  // data buffer be allocated once at its exact size, and a chunk past 2147483646 bytes is
  // rejected.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() - 1)) {
    throw arrow_error(arrow::Status::CapacityError("array cannot contain more than 2147483646 bytes, have ",
                                                   bytes));
  }
  // One offset per row plus a closing one. For lengths 2, null and 3 the offsets are 0, 2, 2, 5.
  auto offsets = allocate(static_cast<int64_t>((rows + 1) * 4));
  auto data = allocate(static_cast<int64_t>(bytes));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint8_t* at = data->mutable_data();
  int32_t end = 0;
  for (size_t r = 0; r < rows; ++r) {
    offset[r] = end;
    if (holds_value(states[r])) {
      const std::string_view text = cells.text(j, r);
      std::memcpy(at + end, text.data(), text.size());
      end += static_cast<int32_t>(text.size());
    }
  }
  offset[rows] = end;
  return arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(rows), {valid, offsets, data}, nulls);
}

// Dictionary indices of a text column, or null when its dictionary fills up.
std::shared_ptr<arrow::ArrayData> dictionary_column(const CellPlanes& cells, size_t j,
                                                    TextDictionary& dictionary) {
  const size_t rows = cells.rows();
  const uint8_t* states = cells.states(j);
  auto indices = allocate(static_cast<int64_t>(rows * 4));
  auto* index = reinterpret_cast<int32_t*>(indices->mutable_data());
  // Null rows keep index 0 and are masked by the bitmap. Returning early when the dictionary fills
  // leaves the values this column already added in the dictionary, and the caller rebuilds the
  // column as plain Utf8. The bitmap is built only after the loop, so an abandoned column never
  // allocates one.
  for (size_t r = 0; r < rows; ++r) {
    index[r] = 0;
    if (!holds_value(states[r])) continue;
    const std::optional<int32_t> i =
        dictionary.index(cells.text(j, r), states[r] == static_cast<uint8_t>(CellState::Value));
    if (!i) return nullptr;
    index[r] = *i;
  }
  int64_t nulls = 0;
  auto valid = validity(states, rows, nulls);
  auto data = arrow::ArrayData::Make(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                     static_cast<int64_t>(rows), {valid, indices}, nulls);
  // The dictionary array holds every value added so far in the stream, so earlier batches' indices
  // still point at the same entries.
  data->dictionary = dictionary.values()->data();
  return data;
}

}  // namespace

std::optional<int32_t> TextDictionary::index(std::string_view text, bool lives) {
  const auto length = static_cast<uint32_t>(text.size());
  const size_t mask = by_address_.size() - 1;
  // The address table is probed only for archive texts. An empty slot (negative index) ends the
  // probe as a miss, and the emptiness check keeps the mask from being used before the table
  // exists.
  if (lives && !by_address_.empty()) {
    for (size_t h = address_hash(text.data(), length) >> 16;; ++h) {
      const Slot& slot = by_address_[h & mask];
      if (slot.index < 0) break;
      if (slot.data == text.data() && slot.length == length) return slot.index;
    }
  }
  // First sight of this address: the same text may already be known from
  // another one (a computed copy, or an equal text elsewhere).
  int32_t index;
  if (auto known = by_content_.find(text); known != by_content_.end()) {
    index = known->second;
  } else {
    // The limit is checked only for new texts, so a known text still gets its index after the
    // dictionary is full. For example, with 524280 page bytes, a new 10-byte value needs 524294
    // and marks the dictionary full.
    if (full_ || values_.size() >= kDictionaryValues ||
        page_bytes_ + 4 + text.size() > kDictionaryPageBytes) {
      full_ = true;
      return std::nullopt;
    }
    // A text that does not live for the process is copied, so the views held in values_ and
    // by_content_ stay valid after the cell's storage is reused.
    const std::string_view kept = lives ? text : copies_.copy(text);
    index = static_cast<int32_t>(values_.size());
    values_.push_back(kept);
    by_content_.emplace(kept, index);
    page_bytes_ += 4 + text.size();
  }
  // Only archive texts are remembered by address, because only their addresses stay stable.
  if (lives) remember_address(text, index);
  return index;
}

void TextDictionary::remember_address(std::string_view text, int32_t index) {
  // The table grows before it would pass half full: to 64 slots at first, then doubled. An empty
  // table becomes 64 slots, the 33rd address makes it 128, and each old entry is re-inserted into
  // the larger table.
  if (2 * (addresses_ + 1) > by_address_.size()) {
    const size_t size = std::max<size_t>(64, 2 * by_address_.size());
    std::vector<Slot> old = std::exchange(by_address_, std::vector<Slot>(size));
    addresses_ = 0;
    for (const Slot& s : old) {
      if (s.index >= 0) remember_address({s.data, s.length}, s.index);
    }
  }
  const size_t mask = by_address_.size() - 1;
  // Linear probing always finds an empty slot, because the table is kept at most half full.
  for (size_t h = address_hash(text.data(), static_cast<uint32_t>(text.size())) >> 16;; ++h) {
    Slot& slot = by_address_[h & mask];
    if (slot.index < 0) {
      slot = {text.data(), static_cast<uint32_t>(text.size()), index};
      ++addresses_;
      return;
    }
  }
}

std::shared_ptr<arrow::Array> TextDictionary::values() {
  // values_ only grows, so a cached array of the same length holds the same values.
  if (array_ && static_cast<size_t>(array_->length()) == values_.size()) return array_;
  arrow::StringBuilder builder(columnar_pool());
  size_t bytes = 0;
  for (std::string_view v : values_) bytes += v.size();
  // UnsafeAppend needs both the slot count and the data bytes reserved in advance.
  arrow::Status st = builder.Reserve(static_cast<int64_t>(values_.size()));
  if (st.ok()) st = builder.ReserveData(static_cast<int64_t>(bytes));
  if (!st.ok()) throw arrow_error(st);
  for (std::string_view v : values_) builder.UnsafeAppend(v);
  auto array = builder.Finish();
  if (!array.ok()) throw arrow_error(array.status());
  array_ = *std::move(array);
  return array_;
}

arrow::ArrayVector cell_columns(WorkerPool& pool, std::span<const IdMeta> ids, const CellPlanes& cells,
                                std::span<TextDictionary> dictionaries) {
  const size_t rows = cells.rows();
  arrow::ArrayVector out(ids.size());
  // Columns without a value share one zeroed buffer: validity, offsets,
  // values and data alike.
  std::shared_ptr<arrow::Buffer> zeros;
  // Columns with no values are filled in serially before the parallel pass. They are all-null, and
  // one zeroed buffer of (rows+1)*8 bytes covers the bitmap, the (rows+1)*4 bytes of offsets, the
  // rows*8 bytes of numbers, and empty text data.
  for (size_t j = 0; j < ids.size(); ++j) {
    if (cells.has_values(j)) continue;
    if (!zeros) {
      zeros = allocate(static_cast<int64_t>((rows + 1) * 8));
      std::memset(zeros->mutable_data(), 0, static_cast<size_t>(zeros->size()));
    }
    const auto n = static_cast<int64_t>(rows);
    auto type = arrow_type(ids[j].kind);
    out[j] = arrow::MakeArray(ids[j].kind == ValueKind::Text
                                  ? arrow::ArrayData::Make(std::move(type), n, {zeros, zeros, zeros}, n)
                                  : arrow::ArrayData::Make(std::move(type), n, {zeros, zeros}, n));
  }
  // Each column index is handled by one thread and has its own dictionary, so threads write
  // disjoint entries of out.
  parallel_for(pool, ids.size(), [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      if (!cells.has_values(j)) continue;
      std::shared_ptr<arrow::ArrayData> data;
      if (ids[j].kind != ValueKind::Text) {
        data = number_column(cells, j, ids[j].kind);
      } else {
        // Past the end of dictionaries, or once a dictionary is full, text goes straight to Utf8.
        // A null result from dictionary_column, when the dictionary fills partway through the
        // column, falls back to Utf8 too.
        if (j < dictionaries.size() && !dictionaries[j].full()) {
          data = dictionary_column(cells, j, dictionaries[j]);
        }
        if (!data) data = utf8_column(cells, j);
      }
      out[j] = arrow::MakeArray(std::move(data));
    }
  });
  return out;
}

}  // namespace tessarik

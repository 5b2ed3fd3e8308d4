// The row phase: cell parsers and one batch decoded into typed cells on the
// pool. Columnar layer.
#include "columnar/row_phase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/ascii.h"
#include "base/fatal.h"
#include "engine/lib.h"
#include "runtime/batch.h"

namespace tessarik {

std::optional<int64_t> parse_int_cell(std::string_view s) {
  size_t p = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (p == s.size()) return std::nullopt;
  for (size_t i = p; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  int64_t v = 0;
  auto r = std::from_chars(first, last, v);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return v;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal_cell(std::string_view s) {
  const bool neg = !s.empty() && s[0] == '-';
  const size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const std::string_view body = s.substr(start);
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(body, "nan")) {
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // digits [. digits] with at least one digit, then an optional exponent.
  size_t p = start;
  const size_t int_begin = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  const size_t int_end = p;
  size_t frac_begin = p, frac_end = p;
  if (p < s.size() && s[p] == '.') {
    frac_begin = ++p;
    while (p < s.size() && is_digit(s[p])) ++p;
    frac_end = p;
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  int64_t exponent = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool exp_neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) exp_neg = s[p++] == '-';
    const size_t digits = p;
    while (p < s.size() && is_digit(s[p])) {
      exponent = std::min<int64_t>(exponent * 10 + (s[p] - '0'), int64_t{1} << 40);
      ++p;
    }
    if (p == digits) return std::nullopt;
    if (exp_neg) exponent = -exponent;
  }
  if (p != s.size()) return std::nullopt;

  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  double v = 0;
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == last) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range means the nearest double is infinite or zero: the decimal
  // exponent of the leading digit tells which.
  int64_t lead = 0;
  bool found = false;
  for (size_t i = int_begin; i < int_end && !found; ++i) {
    if (s[i] != '0') {
      lead = static_cast<int64_t>(int_end - 1 - i);
      found = true;
    }
  }
  for (size_t i = frac_begin; i < frac_end && !found; ++i) {
    if (s[i] != '0') {
      lead = -static_cast<int64_t>(i - frac_begin + 1);
      found = true;
    }
  }
  const double magnitude = lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -magnitude : magnitude;
}

CellPlanes::CellPlanes(std::span<const IdMeta> ids, size_t capacity)
    : width_(ids.size()), capacity_(capacity), text_index_(ids.size(), 0), has_values_(ids.size(), 0) {
  size_t texts = 0;
  for (size_t j = 0; j < ids.size(); ++j) {
    if (ids[j].kind == ValueKind::Text) text_index_[j] = texts++;
  }
  states_ = std::make_unique_for_overwrite<uint8_t[]>(width_ * capacity_);
  slots_ = std::make_unique_for_overwrite<uint64_t[]>(width_ * capacity_);
  lengths_ = std::make_unique_for_overwrite<uint32_t[]>(texts * capacity_);
}

void CellPlanes::reset(size_t rows) {
  if (rows > capacity_) fatal("a chunk of " + std::to_string(rows) + " rows in cell planes of " +
                              std::to_string(capacity_));
  rows_ = rows;
  for (size_t j = 0; j < width_; ++j) std::memset(states(j), 0, rows);
  std::fill(has_values_.begin(), has_values_.end(), 0);
}

void CellPlanes::add_has_values(std::span<const uint8_t> columns) {
  for (size_t j = 0; j < columns.size() && j < width_; ++j) has_values_[j] |= columns[j];
}

std::vector<int32_t> column_of_elements(std::span<const IdMeta> ids) {
  std::vector<int32_t> column_of;
  for (size_t j = 0; j < ids.size(); ++j) {
    const int32_t id = ids[j].element_id;
    if (id < 0) continue;
    if (static_cast<size_t>(id) >= column_of.size()) column_of.resize(static_cast<size_t>(id) + 1, -1);
    column_of[static_cast<size_t>(id)] = static_cast<int32_t>(j);
  }
  return column_of;
}

namespace {

// The state a value leaves in its cell, writing the slot (and length) when
// it holds one.
CellState set_cell(CellPlanes& cells, size_t column, size_t row, ValueKind kind, const Text& value,
                   TextStore& store) {
  const std::string_view v = value.view();
  if (v.empty()) return CellState::Null;
  switch (kind) {
    case ValueKind::Text: {
      if (v.size() > std::numeric_limits<uint32_t>::max()) fatal("decoded value longer than 4 GiB");
      // Archive texts live for the process; only computed ones are copied.
      const std::string_view kept = value.is_owned() ? store.copy(v) : v;
      cells.slots(column)[row] = std::bit_cast<uint64_t>(kept.data());
      cells.lengths(column)[row] = static_cast<uint32_t>(kept.size());
      return value.is_owned() ? CellState::OwnedText : CellState::Value;
    }
    case ValueKind::Int:
      if (auto n = parse_int_cell(v)) {
        cells.slots(column)[row] = static_cast<uint64_t>(*n);
        return CellState::Value;
      }
      return CellState::Null;
    case ValueKind::Decimal:
      if (auto d = parse_decimal_cell(v)) {
        cells.slots(column)[row] = std::bit_cast<uint64_t>(*d);
        return CellState::Value;
      }
      return CellState::Null;
  }
  return CellState::Null;
}

}  // namespace

void decode_batch_ids(WorkerPool& pool, const Db& db, const RowPhase& phase, TextStore& store) {
  CellPlanes& cells = *phase.cells;
  const size_t rows = std::min({phase.vins.size(), phase.decoded_years.size(), cells.rows()});
  const std::vector<uint32_t> order = locality_order(phase.vins);
  const std::span<const int32_t> column_of = phase.column_of;
  std::mutex merge_mutex;
  parallel_for(pool, order.size(), [&](size_t begin, size_t end) {
    TextStore local;
    std::vector<uint8_t> has_values(cells.width(), 0);
    // The columns this row has set so far: the cells' own state bytes lie a
    // plane apart per column, and reading them back costs a cache miss each.
    std::vector<uint64_t> seen((cells.width() + 63) / 64);
    for (size_t k = begin; k < end; ++k) {
      const size_t i = order[k];
      if (i >= rows) continue;
      std::optional<int32_t> year;
      if (i < phase.caller_years.size()) year = phase.caller_years[i];
      // Rows come in locality order, so each cell lands on a cold line of
      // its column's plane. The columns the last row set are likely this
      // row's too: their lines are fetched while the row decodes.
      for (size_t w = 0; w < seen.size(); ++w) {
        for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
          const size_t j = w * 64 + static_cast<size_t>(std::countr_zero(bits));
          __builtin_prefetch(cells.slots(j) + i, 1);
          __builtin_prefetch(cells.states(j) + i, 1);
          if (phase.ids[j].kind == ValueKind::Text) __builtin_prefetch(cells.lengths(j) + i, 1);
        }
      }
      std::fill(seen.begin(), seen.end(), 0);
      phase.decoded_years[i] = decode_values(
          db, phase.vins[i], phase.clock.now, phase.clock.current_year, year,
          [&](int32_t element_id) {
            const auto id = static_cast<uint32_t>(element_id);
            return id < column_of.size() && column_of[id] >= 0;
          },
          [&](const DecodingItem& item, Text&& value) {
            const auto j = static_cast<size_t>(column_of[static_cast<uint32_t>(item.element_id)]);
            // The first value of an element wins (multi-valued ones keep their first).
            const uint64_t bit = uint64_t{1} << (j % 64);
            if (seen[j / 64] & bit) return;
            seen[j / 64] |= bit;
            const CellState set = set_cell(cells, j, i, phase.ids[j].kind, value, local);
            cells.states(j)[i] = static_cast<uint8_t>(set);
            if (set != CellState::Null) has_values[j] = 1;
          });
    }
    std::lock_guard<std::mutex> lock(merge_mutex);
    store.absorb(std::move(local));
    cells.add_has_values(has_values);
  });
}

}  // namespace tessarik

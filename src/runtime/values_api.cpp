// The C ABI of values_api.h over ValuesLayout and the batch driver.
// Runtime layer.
#include "runtime/values_api.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/abi_error.h"
#include "archive/db.h"
#include "base/fatal.h"
#include "engine/lib.h"
#include "runtime/batch.h"
#include "records/records.h"
#include "records/values_object.h"

struct TkValuesLayout {
  tessarik::ValuesLayout layout;
};

namespace {

using tessarik::ValuesLayout;

// Runs `body`, turning what it throws into a status and an error: a bad
// argument is the caller's, everything else is mapped as at every C entry
// point.
template <class F>
int32_t guarded(TkError* error, F&& body) noexcept {
  // Clears the error first, so a successful call leaves it empty.
  if (error != nullptr) *error = TkError{nullptr, 0};
  try {
    body();
    return TK_OK;
  } catch (const std::invalid_argument& e) {
    return tessarik::abi_fail(error, TK_INVALID, e.what());
  } catch (...) {
    return tessarik::abi_fail_current(error);
  }
}

std::optional<int32_t> caller_year(int64_t year) {
  // The INT64_MIN sentinel means this VIN has no caller year.
  if (year == TESSARIK_VALUES_NO_YEAR) return std::nullopt;
  if (year < std::numeric_limits<int32_t>::min() || year > std::numeric_limits<int32_t>::max()) {
    // Years that do not fit in 32 bits reach the caller as TK_INVALID through guarded.
    throw std::invalid_argument("model year " + std::to_string(year) + " is out of range");
  }
  return static_cast<int32_t>(year);
}

}  // namespace

extern "C" {

uint32_t tessarik_values_abi(void) { return TESSARIK_VALUES_ABI; }

int32_t tessarik_values_layout(const TkText* keys, size_t key_count, const int32_t* element_ids,
                               const int32_t* value_keys, const int32_t* id_keys,
                               const uint8_t* multi, size_t element_count, size_t vin_key,
                               TkValuesLayout** layout, TkError* error) {
  return guarded(error, [&] {
    *layout = nullptr;
    std::vector<std::string> names;
    names.reserve(key_count);
    // Copies each key, so the caller's texts need not outlive the layout.
    for (size_t i = 0; i < key_count; ++i) names.emplace_back(keys[i].data, keys[i].length);
    std::vector<ValuesLayout::Target> targets(element_count);
    for (size_t i = 0; i < element_count; ++i) {
      // Reads the four parallel arrays at the same index; any nonzero multi byte means
      // multi-valued.
      targets[i] = {element_ids[i], value_keys[i], id_keys[i], multi[i] != 0};
    }
    *layout = new TkValuesLayout{ValuesLayout(std::move(names), targets, vin_key)};
  });
}

int32_t tessarik_values_batch(const TkValuesLayout* layout, const char* vins,
                              const uint64_t* vin_ends, const int64_t* years, size_t count,
                              TkBytes* out, TkError* error) {
  return guarded(error, [&] {
    *out = TkBytes{nullptr, 0};
    std::vector<std::string> texts(count);
    std::vector<std::optional<int32_t>> caller_years;
    uint64_t start = 0;
    for (size_t i = 0; i < count; ++i) {
      // vin_ends holds cumulative offsets. For example, {17, 34} gives bytes [0, 17) and [17, 34);
      // an end below the previous one is rejected.
      if (vin_ends[i] < start) throw std::invalid_argument("VIN ends must not decrease");
      texts[i].assign(vins + start, vin_ends[i] - start);
      start = vin_ends[i];
    }
    // With no years array, caller_years stays empty rather than holding one empty entry per VIN.
    if (years != nullptr) {
      caller_years.reserve(count);
      for (size_t i = 0; i < count; ++i) caller_years.push_back(caller_year(years[i]));
    }

    const tessarik::Db& db = tessarik::Db::embedded();
    // The clock is read once, so every VIN of the batch is decoded against the same time and
    // current year.
    const tessarik::Clock clock = tessarik::read_clock();
    const tessarik::JsonTexts objects = tessarik::batch_json(
        texts, caller_years, [&](std::string_view vin, std::optional<int32_t> year) {
          return layout->layout.decode_json_view(db, vin, clock.now, clock.current_year, year);
        });

    // "[" objects joined by "," "]".
    size_t length = 2 + (count > 0 ? count - 1 : 0);
    for (size_t i = 0; i < count; ++i) length += objects[i].size();
    // Allocated with malloc so that tessarik_values_free_bytes can release it with free. The text
    // has no trailing NUL.
    char* buffer = static_cast<char*>(std::malloc(length));
    if (buffer == nullptr) throw std::bad_alloc();
    char* at = buffer;
    *at++ = '[';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) *at++ = ',';
      std::memcpy(at, objects[i].data(), objects[i].size());
      at += objects[i].size();
    }
    *at++ = ']';
    *out = TkBytes{buffer, length};
  });
}

void tessarik_values_free_layout(TkValuesLayout* layout) { delete layout; }

void tessarik_values_free_bytes(TkBytes* bytes) {
  if (bytes == nullptr) return;
  // Resets the struct after freeing, so a second free of the same struct is harmless.
  std::free(bytes->data);
  *bytes = TkBytes{nullptr, 0};
}

void tessarik_values_free_error(TkError* error) {
  if (error == nullptr) return;
  // The message is released with free, and the struct is reset as in tessarik_values_free_bytes.
  std::free(error->message);
  *error = TkError{nullptr, 0};
}

}  // extern "C"

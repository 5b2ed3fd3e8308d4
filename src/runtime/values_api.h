// The C ABI through which `tessarik serve` writes the results of a batch
// request (NHTSA's flat objects) without the Python module in between.
// Runtime layer.
//
// The module's functions build Python objects for every element; a web
// response only needs their JSON text. The web service loads these symbols
// from the core library with ctypes, which releases the interpreter lock for
// the call, so the decode and the writing run on the worker pool while the
// server goes on serving. Status codes and errors are the columnar
// library's: a failed call fills *error, which the caller frees with
// tessarik_values_free_error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/c_abi.h"

extern "C" {

// Bumped whenever a signature below changes.
#define TESSARIK_VALUES_ABI 1

// Year entry meaning "no caller year".
#define TESSARIK_VALUES_NO_YEAR INT64_MIN

typedef struct TkValuesLayout TkValuesLayout;

__attribute__((visibility("default"))) uint32_t tessarik_values_abi(void);

// The keys of every object in output order and, for element_count elements,
// the key positions their value and their attribute id fill (-1 for none)
// and whether they are multi-valued; vin_key is the key the VIN is echoed in.
__attribute__((visibility("default"))) int32_t tessarik_values_layout(
    const TkText* keys, size_t key_count, const int32_t* element_ids, const int32_t* value_keys,
    const int32_t* id_keys, const uint8_t* multi, size_t element_count, size_t vin_key,
    TkValuesLayout** layout, TkError* error);

// The JSON array of the objects of `count` VINs, in order. VIN i is the
// UTF-8 text vins[vin_ends[i-1] .. vin_ends[i]) (from 0 for the first);
// years is null (no caller years) or holds one entry per VIN.
__attribute__((visibility("default"))) int32_t tessarik_values_batch(
    const TkValuesLayout* layout, const char* vins, const uint64_t* vin_ends, const int64_t* years,
    size_t count, TkBytes* out, TkError* error);

__attribute__((visibility("default"))) void tessarik_values_free_layout(TkValuesLayout* layout);
__attribute__((visibility("default"))) void tessarik_values_free_bytes(TkBytes* bytes);
__attribute__((visibility("default"))) void tessarik_values_free_error(TkError* error);

}  // extern "C"

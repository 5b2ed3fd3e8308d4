// The module-level functions and types defined outside module.cpp, which
// registers them in the module's fixed attribute order.
// Module layer (the CPython bindings of _tessarik).
#pragma once

#include "pyutil.h"

#include "engine/lib.h"
#include "runtime/batch.h"

namespace tessarik::py {

// Single-VIN functions and the dict builders (decode_fns.cpp).
PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decode_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
extern const char kDecodeDoc[];
extern const char kDecodeJsonDoc[];

// `given_vin` is the str the caller passed for the VIN, or null.
Ref result_to_dict(const DecodeResult& result, PyObject* given_vin);
Ref elem_to_dict(const DecodedElement& element);
Ref flat_to_dict(const FlatResult& result, PyObject* given_vin);
// Records a batch built on the workers are cold by the time their dicts are
// made: asking for them a few records ahead overlaps the waits for memory
// with the work. prefetch_record() loads a record's arrays, prefetch_texts()
// (once those have arrived) the texts they point to.
void prefetch_record(const FlatResult& result);
void prefetch_texts(const FlatResult& result);

// Batch and catalogue functions (batch_fns.cpp).
PyObject* decode_batch(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
PyObject* decode_batch_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* elements(PyObject* module, PyObject* unused);
PyObject* multi_valued(PyObject* module, PyObject* unused);
extern const char kDecodeBatchDoc[];
extern const char kDecodeBatchJsonDoc[];
extern const char kElementsDoc[];
extern const char kMultiValuedDoc[];

// Corpus functions (generate_fns.cpp).
PyObject* generate(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sweep(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pairwise(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* seeded(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kGenerateDoc[];
extern const char kSweepDoc[];
extern const char kPairwiseDoc[];
extern const char kSeededDoc[];

// decode_stream and the DecodeStream class (stream.cpp).
PyObject* decode_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kDecodeStreamDoc[];
// Creates the DecodeStream type once per process and adds it to `module`.
int add_decode_stream_type(PyObject* module);

}  // namespace tessarik::py

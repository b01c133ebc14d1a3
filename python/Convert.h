#pragma once

// Python.h must come first; it sets feature macros for the system headers.
// clang-format off
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// clang-format on

#include "tulvex/Options.h"
#include "tulvex/Slice.h"

namespace brenmoor::tulvex::python {

/// Makes the datetime C interface usable; false with a Python error set.
bool initConvert();

/// New reference to the Python form of a validated value, nested values
/// included; null with a Python error set (ValueError for types without a
/// Python form, UnicodeDecodeError for text that is not UTF-8). Tags are
/// skipped. Walks without recursion, so any nesting depth is fine.
PyObject* toPython(Slice value);

/// The Python form of a value that is not an Array or an Object; as toPython.
PyObject* scalarToPython(Slice value);

/// Finds the value a Python object stands for when it is a view of one:
/// true and `*value` set for a view, false for anything else. Never fails.
using ViewSliceFunction = bool (*)(PyObject* object, Slice* value);

/// New bytes object holding `object` as one value, written by the Builder with
/// `options`; null with a Python error set (TypeError for objects without a
/// form, OverflowError for integers beyond 64 bits, ValueError otherwise).
/// Views found through `viewSlice` are copied as they are.
PyObject* fromPython(PyObject* object, Options const* options, ViewSliceFunction viewSlice);

/// Sets the Python error for a library exception that is not a validation
/// defect: ValueError with the exception's text.
void setLibraryError(Exception const& e);

} // namespace brenmoor::tulvex::python

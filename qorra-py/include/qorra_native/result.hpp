// The error channel of the binding layer.
//
// A Python exception is the error value itself: a converter or call that
// fails leaves it set in the interpreter and returns `py_error()`. Values are
// plain; use only with the interpreter lock held.
#pragma once

#include <expected>

namespace qorra_native {

// Marks a failure whose details are the Python exception currently set.
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

}  // namespace qorra_native

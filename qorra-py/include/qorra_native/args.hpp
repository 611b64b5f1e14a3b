// Argument parsing and conversion at the Python boundary.
//
// A call is first matched against its Signature (positional and keyword
// arguments to parameter slots, with the interpreter-style TypeErrors for
// counts and names); the values are converted later, one by one, by the
// callee. A conversion TypeError names the parameter ("argument 'query': ...");
// OverflowError and encoding errors of the interpreter pass through unchanged.
//
// Everything here needs the interpreter lock. An Args borrows the caller's
// objects and must not outlive the call; texts it hands out (string_view)
// point into those objects and live as long.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_core/py_ref.hpp"
#include "qorra_native/result.hpp"
#include "qorra_native/signature.hpp"

namespace qorra_native {

// The arguments of one call, matched to their parameters.
class Args {
 public:
  explicit Args(const Signature& sig) : sig_(&sig) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Vectorcall form: `nargs` positional values, then one value per name in
  // `kwnames` (a tuple of str, or null). False with TypeError set on a count
  // or name error.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple/dict form (tp_new).
  bool parse(PyObject* args_tuple, PyObject* kwargs_dict);

  const Signature& signature() const { return *sig_; }
  std::size_t size() const { return sig_->params.size(); }
  const char* name(std::size_t i) const { return sig_->params[i].name.c_str(); }

  // The raw value of parameter i (borrowed), or null when it was omitted.
  PyObject* object(std::size_t i) const { return slots_[i]; }
  // Omitted or None.
  bool is_none(std::size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }
  // The keyword arguments that matched no parameter (only with **kwargs), a
  // dict, or null when there were none.
  PyObject* kwargs() const { return kwargs_.get(); }

  // Text parameter: a str or str subclass, as UTF-8.
  PyResult<std::string_view> str(std::size_t i) const;
  PyResult<std::optional<std::string_view>> opt_str(std::size_t i) const;
  // Unsigned 64-bit parameter: an int or any object with __index__.
  PyResult<std::uint64_t> u64(std::size_t i) const;
  PyResult<std::optional<std::uint64_t>> opt_u64(std::size_t i) const;
  PyResult<std::uint64_t> u64_or(std::size_t i, std::uint64_t fallback) const;
  // Boolean parameter: exactly True or False.
  PyResult<bool> boolean(std::size_t i) const;
  PyResult<std::optional<bool>> opt_bool(std::size_t i) const;
  PyResult<bool> bool_or(std::size_t i, bool fallback) const;
  // A sequence (not a str) whose items are all str.
  PyResult<std::vector<std::string>> str_list(std::size_t i) const;

 private:
  bool too_many_positional(Py_ssize_t nargs) const;
  bool take_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs);
  bool check_missing() const;
  template <class T>
  PyResult<T> named(std::size_t i, PyResult<T> r) const;

  const Signature* sig_;
  std::array<PyObject*, kMaxParams> slots_{};
  qorra_core::PyRef kwargs_;
};

// Converters without a parameter name (their TypeErrors say only what was
// wrong with the value). Each returns py_error() with an exception set.

// "'{type}' object cannot be cast as 'str'" for a non-str.
PyResult<std::string_view> to_str(PyObject* obj);
// The interpreter's TypeError for a value without __index__, its
// OverflowError for a negative or too large one.
PyResult<std::uint64_t> to_u64(PyObject* obj);
// "'{type}' object cannot be cast as 'bool'" for anything but True/False.
PyResult<bool> to_bool(PyObject* obj);

// Keyword readers for **kwargs methods: absent or None gives nullopt;
// `kwargs` may be null. Their TypeErrors do not name the keyword.
PyResult<std::optional<std::string_view>> kwarg_str(PyObject* kwargs, const char* key);
PyResult<std::optional<bool>> kwarg_bool(PyObject* kwargs, const char* key);
PyResult<std::optional<std::uint64_t>> kwarg_u64(PyObject* kwargs, const char* key);

// The qualified name of an object's type ('int', 'PosixPath').
std::string type_qualname(PyObject* obj);
// Raises TypeError "'{type of obj}' object cannot be cast as '{target}'".
void raise_cast_error(PyObject* obj, std::string_view target);
// Rewrites a pending TypeError as "argument '{name}': {message}"; any other
// pending exception is left as it is.
void name_argument_error(const char* name);

// Texts and numbers as new Python objects (null with an exception set).
qorra_core::PyRef to_py(std::string_view text);
qorra_core::PyRef to_py_u64(std::uint64_t value);
qorra_core::PyRef to_py_i64(std::int64_t value);

}  // namespace qorra_native

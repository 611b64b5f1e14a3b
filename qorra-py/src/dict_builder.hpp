// Python results built from plain values: a dictionary written as its list of
// keys, and lists converted item by item.
//
//   return DictBuilder()
//       .add("target", report.target)
//       .add("direct_callers", report.direct_callers)
//       .add("affected_items", [&] { return py_list(report.items, item_to_py); })
//       .finish();
//
// The first failure (the interpreter could not make a value or insert it) is
// kept: later keys are neither converted nor inserted, and `finish` returns
// null with that exception set. A value given as a callable is only called
// while nothing has failed, so nested containers are not built after an
// error. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"

namespace qorra_native {

// A plain value as a new Python object (null with an exception set).
inline qorra_core::PyRef py_value(qorra_core::PyRef value) { return value; }
inline qorra_core::PyRef py_value(std::string_view text) { return to_py(text); }
inline qorra_core::PyRef py_value(const std::string& text) { return to_py(text); }
inline qorra_core::PyRef py_value(const char* text) { return to_py(text); }
inline qorra_core::PyRef py_value(double value) { return qorra_core::PyRef::steal(PyFloat_FromDouble(value)); }
inline qorra_core::PyRef py_value(std::nullopt_t) { return qorra_core::PyRef::borrow(Py_None); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
qorra_core::PyRef py_value(T value) {
  if constexpr (std::is_signed_v<T>) {
    return to_py_i64(static_cast<std::int64_t>(value));
  } else {
    return to_py_u64(static_cast<std::uint64_t>(value));
  }
}
template <class T>
qorra_core::PyRef py_value(const std::optional<T>& value) {
  return value ? py_value(*value) : qorra_core::PyRef::borrow(Py_None);
}
// A pair as a tuple of two.
template <class A, class B>
qorra_core::PyRef py_value(const std::pair<A, B>& pair) {
  qorra_core::PyRef first = py_value(pair.first);
  if (!first) return {};
  qorra_core::PyRef second = py_value(pair.second);
  if (!second) return {};
  return qorra_core::PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
}

// A new list holding `convert(item)` for each item, in order; null at the first failure.
template <class Range, class Convert>
qorra_core::PyRef py_list(const Range& items, Convert&& convert) {
  qorra_core::PyRef list = qorra_core::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    qorra_core::PyRef converted = convert(item);
    if (!converted) return {};
    PyList_SET_ITEM(list.get(), i++, converted.release());
  }
  return list;
}
// A list of plain values (texts, numbers, nested vectors of them).
template <class T>
qorra_core::PyRef py_value(const std::vector<T>& items) {
  return py_list(items, [](const T& item) { return py_value(item); });
}

class DictBuilder {
 public:
  DictBuilder() : dict_(qorra_core::PyRef::steal(PyDict_New())) {}

  // Inserts `key` with the converted value, or with what the callable returns.
  template <class V>
  DictBuilder& add(const char* key, V&& value) {
    if (!dict_) return *this;
    qorra_core::PyRef item;
    if constexpr (std::is_invocable_r_v<qorra_core::PyRef, V&>) {
      item = value();
    } else {
      item = py_value(std::forward<V>(value));
    }
    if (!item || PyDict_SetItemString(dict_.get(), key, item.get()) != 0) dict_.reset();
    return *this;
  }

  // The dictionary, or null with the first failure's exception set.
  qorra_core::PyRef finish() { return std::move(dict_); }

 private:
  qorra_core::PyRef dict_;
};

}  // namespace qorra_native

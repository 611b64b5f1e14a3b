// Python results built from plain values: a dictionary written as its list of
// keys, and lists converted item by item. Every dictionary and list that a
// method of Atlas or Firewall builds key by key is made here; documents the
// engine writes as JSON reach Python through json_document_to_py instead
// (convert.hpp).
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
// error. Keys are inserted in the order of the calls. Needs the interpreter
// lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <iterator>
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
// The True or False singleton (never a number).
inline qorra_core::PyRef py_value(bool value) { return qorra_core::PyRef::borrow(value ? Py_True : Py_False); }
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

// A key made once and kept for the life of the process (like the classes), for
// dictionaries built once per item of a long list, where making the key anew
// for every dictionary would dominate. Define it at namespace scope.
class InternedKey {
 public:
  explicit constexpr InternedKey(const char* text) : text_(text) {}
  // Borrowed; null with an exception set only if the text cannot be made.
  PyObject* get() {
    if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
    return obj_;
  }

 private:
  const char* text_;
  PyObject* obj_ = nullptr;
};

class DictBuilder {
 public:
  DictBuilder() : dict_(qorra_core::PyRef::steal(PyDict_New())) {}

  // Inserts `key` with the converted value, or with what the callable returns.
  template <class V>
  DictBuilder& add(const char* key, V&& value) {
    if (!dict_) return *this;
    qorra_core::PyRef item = make(std::forward<V>(value));
    if (!item || PyDict_SetItemString(dict_.get(), key, item.get()) != 0) dict_.reset();
    return *this;
  }
  template <class V>
  DictBuilder& add(InternedKey& key, V&& value) {
    if (!dict_) return *this;
    PyObject* k = key.get();
    if (k == nullptr) {
      dict_.reset();
      return *this;
    }
    qorra_core::PyRef item = make(std::forward<V>(value));
    if (!item || PyDict_SetItem(dict_.get(), k, item.get()) != 0) dict_.reset();
    return *this;
  }

  // The dictionary, or null with the first failure's exception set.
  qorra_core::PyRef finish() { return std::move(dict_); }

 private:
  template <class V>
  static qorra_core::PyRef make(V&& value) {
    if constexpr (std::is_invocable_r_v<qorra_core::PyRef, V&>) {
      return value();
    } else {
      return py_value(std::forward<V>(value));
    }
  }

  qorra_core::PyRef dict_;
};

}  // namespace qorra_native
